/*
 * Binds the frontend's command names to coroutines that work on one shared HistoryRepository.
 * register_history_commands states for each command where its parameters come from: a named JSON
 * argument, the shared state or the app handle. The handlers keep nothing between calls and pass
 * repository errors on unchanged. Deletion and playback first ask the repository for the stored
 * path, then hand it to the source-audio functions, which do the file work.
 */
#include "history/history_commands.h"

#include "dispatcher/command_table.h"
#include "history/history_error.h"
#include "history/name_validation.h"
#include "history/repository.h"
#include "history/source_audio.h"
#include "base/log.h"

namespace kv::ipc {
// Edits arrive as {"id", "text"} objects or ["id", "text"] pairs.
template <>
struct ArgDecoder<history::SegmentTextEdit> {
  // Specialised ahead of register_history_commands because C++ wants a specialisation declared
  // before the first use that would instantiate the primary template.
  static Result<history::SegmentTextEdit, std::string> decode(const Json& v) {
    return history::read_segment_text_edit(v);
  }
};
}  // namespace kv::ipc

namespace kv::history {

namespace {

constexpr const char* kTarget = "kestrovale_lib::history::history_commands";

Task<Result<TranscriptionResult>> get_transcription_result(std::string task_id,
                                                           HistoryRepository& state) {
  KV_INFO(kTarget, "[history][command] get_transcription_result {}", log::cut(task_id));
  auto found = co_await state.get_result(task_id);
  // Two layers to unwrap: `found` is false when the repository failed, while `*found` is empty
  // when the lookup worked but no result has the id. Only the second case becomes ResultNotFound.
  if (!found) co_return std::move(found).error();
  if (!*found) co_return history_errors::result_not_found(std::move(task_id));
  co_return std::move(**found);
}

Task<Result<std::vector<std::string>>> rename_transcription_speaker(
    std::string task_id, std::vector<std::string> segment_ids, std::string name, bool apply_to_all,
    HistoryRepository& state) {
  auto valid = validate_speaker_name(std::move(name));
  if (!valid) co_return std::move(valid).error();
  // task_id is copied, not moved, because the log line below still needs it. The name stored is
  // the trimmed one from the validator.
  auto changed = co_await state.rename_speaker(task_id, std::move(segment_ids), std::move(*valid),
                                               apply_to_all);
  if (!changed) co_return std::move(changed).error();
  // Counts the ids the repository changed, not the ids received: with apply_to_all, one selected
  // segment can rename many. The new name stays out of the line.
  KV_INFO(kTarget, "[history][command] speaker_renamed task_id={} segments={} apply_to_all={}",
          log::cut(task_id), changed->size(), apply_to_all);
  co_return std::move(*changed);
}

Task<Status> rename_history_record(std::string task_id, std::string file_name,
                                   HistoryRepository& state) {
  auto valid = validate_file_name(std::move(file_name));
  if (!valid) co_return std::move(valid).error();
  // Written before the repository is asked, so the line also appears for a rename that then fails.
  // It must stay ahead of the next statement, which moves both texts away.
  KV_INFO(kTarget, "[history][command] rename_history_record {} {}", log::cut(task_id),
          log::cut(*valid));
  co_return co_await state.rename_result(std::move(task_id), std::move(*valid));
}

Task<Result<UsageStats>> get_usage_stats(HistoryRepository& state) {
  co_return co_await state.load_usage_stats();
}

Task<Result<std::vector<HistoryRecord>>> list_history(HistoryRepository& state) {
  auto records = co_await state.list_results();
  // A failure skips the log line and travels back inside the same `records` object.
  if (records) KV_INFO(kTarget, "[history][command] list_history returned {}", records->size());
  co_return records;
}

Task<Result<std::vector<std::string>>> search_history(std::string query, HistoryRepository& state) {
  co_return co_await state.search_results(std::move(query));
}

Task<Status> update_transcription_segment_texts(std::string task_id,
                                                std::vector<SegmentTextEdit> edits,
                                                HistoryRepository& state) {
  // Taken before the move below, after which the size of `edits` can no longer be relied on.
  const std::size_t count = edits.size();
  auto done = co_await state.update_segment_texts(task_id, std::move(edits));
  if (!done) co_return done;
  KV_INFO(kTarget, "[history][command] segment_texts_updated task_id={} segments={}",
          log::cut(task_id), count);
  co_return Status{};
}

Task<Status> delete_history_record(std::string task_id, ipc::AppHandle app,
                                   HistoryRepository& state) {
  KV_INFO(kTarget, "[history][command] delete_history_record {}", log::cut(task_id));
  // The path has to be read first: once delete_result has run, the record that holds it is gone.
  auto path = co_await state.get_result_file_path(task_id);
  if (!path) co_return std::move(path).error();
  // The audio is touched only after the record's deletion succeeded, so a failed deletion leaves
  // both in place.
  if (auto deleted = co_await state.delete_result(task_id); !deleted) co_return deleted;
  // Empty for an unknown id. The command then still succeeds, as delete_result treats such an id
  // as no error, and no file is looked for.
  if (*path) forget_source_audio(app, **path);
  co_return Status{};
}

Task<Result<std::string>> allow_source_playback(std::string task_id, ipc::AppHandle app,
                                                HistoryRepository& state) {
  auto path = co_await state.get_result_file_path(task_id);
  if (!path) co_return std::move(path).error();
  // Unlike deletion, playback cannot go on without a record, so an empty path is an error here.
  if (!*path) co_return history_errors::result_not_found(std::move(task_id));
  co_return co_await authorize_source_playback(std::move(app), std::move(task_id),
                                                     std::move(**path));
}

}  // namespace

// Descriptors follow the order of the handler's parameters: delete_history_record takes (task_id,
// app, state), so it lists "taskId", app_param(), state. The quoted keys are the camelCase names
// the frontend sends; changing one breaks its callers.
void register_history_commands(ipc::CommandTable& t) {
  auto state = ipc::state<HistoryRepository>("state");
  t.async("get_transcription_result", &get_transcription_result, ipc::arg<std::string>("taskId"),
          state);
  t.async("rename_transcription_speaker", &rename_transcription_speaker,
          ipc::arg<std::string>("taskId"), ipc::arg<std::vector<std::string>>("segmentIds"),
          ipc::arg<std::string>("name"), ipc::arg<bool>("applyToAll"), state);
  t.async("rename_history_record", &rename_history_record, ipc::arg<std::string>("taskId"),
          ipc::arg<std::string>("fileName"), state);
  t.async("get_usage_stats", &get_usage_stats, state);
  t.async("list_history", &list_history, state);
  t.async("search_history", &search_history, ipc::arg<std::string>("query"), state);
  t.async("update_transcription_segment_texts", &update_transcription_segment_texts,
          ipc::arg<std::string>("taskId"), ipc::arg<std::vector<SegmentTextEdit>>("edits"), state);
  t.async("delete_history_record", &delete_history_record, ipc::arg<std::string>("taskId"),
          ipc::app_param(), state);
  t.async("allow_source_playback", &allow_source_playback, ipc::arg<std::string>("taskId"),
          ipc::app_param(), state);
}

}  // namespace kv::history
