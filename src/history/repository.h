// The one door to the history tables: stored transcripts, their segments and
// the usage counters. The task worker, the history commands, live recording,
// the MCP server and AI content share one instance for the life of the
// process, through a shared handle that any thread may use at once.
//
//   std::shared_ptr<HistoryRepository> repo =
//       std::make_shared<SqliteHistoryRepository>(pool);   // history/sqlite_history_repository.h
//   Status saved = co_await repo->save_result(std::move(result));
//   auto found = co_await repo->get_result(task_id);   // none: no such result
//
// Every failure is a HistoryError (history/history_error.h); a database
// failure is RepositoryFailed, logged once where it is made. Names are not
// validated here: callers pass names that passed history/name_validation.h,
// and the tables' CHECKs stay the last guard. Texts are taken by value, so a
// caller's temporaries may end before the operation does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "history/records.h"
#include "runtime/task.h"

namespace kv::history {

class HistoryRepository {
 public:
  virtual ~HistoryRepository() = default;

  // Stores the result and all its segments in one transaction, or nothing. A
  // task id that is already stored fails and leaves the stored one as it was.
  virtual Task<Status> save_result(TranscriptionResult result) = 0;
  // None when no result has the id. A stored speaker outside 1..15 fails.
  virtual Task<Result<std::optional<TranscriptionResult>>> get_result(std::string task_id) = 0;
  virtual Task<Result<std::optional<std::string>>> get_result_file_path(std::string task_id) = 0;
  // Every result, newest completion first, each with its preview.
  virtual Task<Result<std::vector<HistoryRecord>>> list_results() = 0;
  // Ids of the results whose file name or any segment text holds the trimmed
  // query, ignoring the case of ASCII letters only; in the database's order.
  virtual Task<Result<std::vector<std::string>>> search_results(std::string query) = 0;
  // 0, 0, false for an id without segments.
  virtual Task<Result<ResultSummary>> result_summary(std::string task_id) = 0;
  // ResultNotFound when no result has the id.
  virtual Task<Status> rename_result(std::string task_id, std::string file_name) = 0;
  // Renames the selected segments (all of one speaker under one old name),
  // or with `apply_to_all` every segment of that speaker under that old name.
  // SpeakerNotFound when the selection is empty, names a segment twice or
  // one that is not this result's, or mixes speakers or names. Answers the
  // ids that changed, in SQLite's order.
  virtual Task<Result<std::vector<std::string>>> rename_speaker(
      std::string task_id, std::vector<std::string> segment_ids, std::string speaker_name,
      bool apply_to_all) = 0;
  // All edits in one transaction, or none: an edit naming a segment this
  // result does not have gives ResultNotFound. Texts are stored as given.
  virtual Task<Status> update_segment_texts(std::string task_id,
                                            std::vector<SegmentTextEdit> edits) = 0;
  // Its segments and AI results go with it; an unknown id is no error. The
  // usage counters are never lowered.
  virtual Task<Status> delete_result(std::string task_id) = 0;
  // Adds one piece of work and its duration; a failure is only logged.
  virtual Task<void> record_usage(UsageSource source, std::uint64_t duration_ms) = 0;
  virtual Task<Result<UsageStats>> load_usage_stats() = 0;
};

}  // namespace kv::history
