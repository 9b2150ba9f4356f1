/*
 * Runs the tools behind tools/call. handle_mcp_tool_call counts the call, takes the name and
 * arguments out of the params and awaits the coroutine of the tool named. Each tool reads its
 * arguments through ArgsReader, asks the task service or the history, and wraps the outcome with
 * tool_reply; file system work goes through spawn_blocking. A tool's failure is therefore a
 * successful JSON-RPC reply marked isError, while missing params and unknown names become JSON-RPC
 * errors. The ids returned by transcribe_files are what get_transcript, save_transcript and
 * cancel_transcription take.
 */
#include "mcp/tools.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/path_text.h"
#include "dispatcher/arg_decode.h"
#include "history/repository.h"
#include "mcp/protocol.h"
#include "mcp/transcript_output.h"
#include "runtime/runtime.h"
#include "settings/settings_json.h"
#include "task/task_errors.h"
#include "task/task_service.h"
#include "transcribe_core/punctuation_engine/char_props.h"

namespace kv::mcp {
namespace {

using nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(kv::text::trim(s)); }

// Reads the arguments record member by member: a missing required member,
// a wrong type or a refused value is the reader's description.
class ArgsReader {
 public:
  // Keeps a reference, so `args` must outlive the reader. In the tools it is a by-value coroutine
  // parameter and lives in the same frame. Arguments that are not an object set the error here,
  // and every later read is then skipped.
  ArgsReader(const json& args, std::string_view record) : args_(args) {
    if (!args.is_object()) error_ = ipc::invalid_type(args, "struct " + std::string(record));
  }
  template <class T>
  ArgsReader& required(const char* key, T& out) {
    // The first error sticks: later calls in the chain do nothing, so the reply names the earliest
    // problem in the order the tool reads its members, not in the order the client sent them.
    if (error_) return *this;
    auto it = args_.find(key);
    if (it == args_.end()) {
      error_ = std::string("missing field `") + key + "`";
      return *this;
    }
    return decode(*it, out);
  }
  // Absent: `out` keeps its default. Present: it must read as T (null included).
  template <class T>
  ArgsReader& optional(const char* key, T& out) {
    if (error_) return *this;
    auto it = args_.find(key);
    if (it == args_.end()) return *this;
    return decode(*it, out);
  }
  // Works like optional(), but the value goes through the settings' own language reader, whose
  // error is a record with a message instead of a plain string.
  ArgsReader& language(const char* key, TranscribeLanguage& out) {
    if (error_) return *this;
    auto it = args_.find(key);
    if (it == args_.end()) return *this;
    auto r = transcribe_language_from_json(*it);
    if (!r)
      error_ = r.error().message;
    else
      out = *r;
    return *this;
  }
  // To be checked after the chain and before the outputs are used: on an error, some of them may
  // be filled and others still hold their defaults.
  const std::optional<std::string>& error() const { return error_; }

 private:
  template <class T>
  ArgsReader& decode(const json& v, T& out) {
    auto r = ipc::ArgDecoder<T>::decode(v);
    if (!r)
      error_ = std::move(r).error();
    else
      out = std::move(*r);
    return *this;
  }
  const json& args_;
  std::optional<std::string> error_;
};

// Even a failure is wrapped as a JSON-RPC success; `is_error` only sets the flag inside the
// result.
std::string tool_reply(const json& id, std::string text, bool is_error) {
  return jsonrpc_success(id, mcp_tool_result(std::move(text), is_error));
}
std::string invalid_arguments(const json& id, const std::string& why) {
  return tool_reply(id, "Invalid arguments: " + why, true);
}

// The parameters are taken by value so that they live in the coroutine frame across each co_await.
// The call is all or nothing up to submission: one bad path refuses the whole list before a task
// exists.
Task<std::string> transcribe_files(McpServerState state, json id, json args) {
  std::vector<std::string> file_paths;
  bool diarization = false;
  TranscribeLanguage language = TranscribeLanguage::Auto;
  ArgsReader r(args, "SubmitTaskRequest");
  r.required("file_paths", file_paths)
      .optional("speaker_diarization_enabled", diarization)
      .language("language", language);
  if (r.error()) co_return invalid_arguments(id, *r.error());

  // Blank entries are dropped and the rest trimmed: [" /a.wav ", ""] becomes ["/a.wav"]. The reply
  // lists these paths, not the ones sent.
  std::vector<std::string> paths;
  for (const auto& p : file_paths)
    if (auto t = trimmed(p); !t.empty()) paths.push_back(std::move(t));
  if (paths.empty()) co_return tool_reply(id, "file_paths must contain at least one path", true);

  std::vector<task::TaskInput> inputs;
  for (const auto& path : paths) {
    // stat can block on a slow disk, so it runs off the coroutine's thread. The files are checked
    // one after another, and the first failure ends the call.
    auto job = [path] { return check_input_file_path(path); };
    auto size = co_await state.runtime->spawn_blocking(std::move(job));
    if (!size) co_return tool_reply(id, std::move(size).error(), true);
    task::TaskInput input;
    input.file_path = path;
    input.file_size = *size;
    input.speaker_diarization_enabled = diarization;
    input.transcription_language = language;
    inputs.push_back(std::move(input));
  }
  auto ids = co_await state.tasks->submit_tasks(std::move(inputs), task::TaskSource::Mcp);
  if (!ids) co_return tool_reply(id, ids.error().message(), true);
  json out = json::array();
  // Ids are matched to paths by position, so `inputs` must keep the order of `paths`. The double
  // bound stops at the shorter list.
  for (std::size_t i = 0; i < ids->size() && i < paths.size(); ++i)
    out.push_back(json{{"file_path", paths[i]}, {"task_id", (*ids)[i]}});
  co_return tool_reply(id, dump_json(out), false);
}

std::string transcript_reply(const json& id, const history::TranscriptionResult& result) {
  std::string text = format_transcript_text(result);
  const std::size_t chars = count_chars(text);
  // A text of exactly the limit is still returned inline. A longer one is answered with directions
  // to save_transcript and is not marked as an error, since the transcript does exist.
  if (chars <= kInlineTranscriptChars) return tool_reply(id, std::move(text), false);
  return tool_reply(id,
                    fmt::format("Transcript has {} characters, too long to return inline. Call "
                                "save_transcript with this task_id and an absolute output_path "
                                "ending in .txt or .md, then read that file.",
                                chars),
                    false);
}

// Polls until the task has a stored result, is refused or the deadline passes. A pending task at
// the deadline gets its current status text, so the client can simply call again.
Task<std::string> get_transcript(McpServerState state, json id, json args) {
  std::string task_id;
  std::uint64_t wait_seconds = kMaxWaitSeconds;
  ArgsReader r(args, "GetResultRequest");
  r.required("task_id", task_id).optional("wait_seconds", wait_seconds);
  if (r.error()) co_return invalid_arguments(id, *r.error());

  using Clock = std::chrono::steady_clock;
  // The wait is capped before it becomes a duration, so a huge number from the client cannot
  // overflow the deadline. The steady clock keeps the wait unaffected by changes to the system
  // time.
  const auto deadline =
      Clock::now() + std::chrono::seconds(std::min(wait_seconds, kMaxWaitSeconds));
  while (true) {
    // The lookup comes before the deadline test, so there is at least one: wait_seconds 0 gives an
    // immediate answer.
    auto lookup = co_await state.tasks->find_task_or_result(task_id);
    if (auto* refused = std::get_if<task::TaskLookup::Refused>(&lookup.answer))
      co_return tool_reply(id, std::move(refused->text), true);
    if (auto* stored = std::get_if<task::TaskLookup::Stored>(&lookup.answer))
      co_return transcript_reply(id, stored->result);
    // Refers into `lookup`, so it is good only for this pass of the loop.
    auto& pending = std::get<task::TaskLookup::Pending>(lookup.answer).reply;
    const auto now = Clock::now();
    if (now >= deadline) co_return tool_reply(id, std::move(pending.text), pending.is_error);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast cuts fractions off, so 0.4 ms left would become a sleep of 0; raising it to 1 ms
    // keeps the loop from spinning just before the deadline.
    if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
    // Sleeps at most a second between lookups: with 2300 ms left it sleeps 1000, with 300 left
    // only 300.
    co_await state.runtime->sleep_for(std::min(left, std::chrono::milliseconds(1000)));
  }
}

// A last line without a line feed counts as well: "a\nb" and "a\nb\n" both give 2, and an empty
// text gives 0.
std::size_t count_lines(std::string_view text) {
  const std::size_t lf = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return lf + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

Task<std::string> save_transcript(McpServerState state, json id, json args) {
  std::string task_id, output_path;
  ArgsReader r(args, "SaveResultRequest");
  r.required("task_id", task_id).required("output_path", output_path);
  if (r.error()) co_return invalid_arguments(id, *r.error());
  output_path = trimmed(output_path);
  // Before anything reads it: the system would create the file the text before the NUL names.
  if (holds_nul(output_path))
    co_return tool_reply(id, "output_path holds a NUL byte: " + escaped_path(output_path), true);

  // Looks once and does not wait: a task still pending gets its status text and no file is
  // written.
  auto lookup = co_await state.tasks->find_task_or_result(task_id);
  if (auto* refused = std::get_if<task::TaskLookup::Refused>(&lookup.answer))
    co_return tool_reply(id, std::move(refused->text), true);
  if (auto* pending = std::get_if<task::TaskLookup::Pending>(&lookup.answer))
    co_return tool_reply(id, std::move(pending->reply.text), pending->reply.is_error);
  auto result = std::move(std::get<task::TaskLookup::Stored>(lookup.answer).result);

  // Capturing by reference is sound because both variables live in this frame, and the coroutine
  // stays suspended here until the job has finished.
  auto job = [&output_path, &result] { return save_transcript_file(output_path, result); };
  auto written = co_await state.runtime->spawn_blocking(std::move(job));
  if (!written) co_return tool_reply(id, std::move(written).error(), true);
  // Both counts in the reply are taken from the text that save_transcript_file returned.
  const std::size_t chars = count_chars(*written);
  KV_INFO(kProtocolTarget, "[mcp][protocol] result saved task_id={} chars={}",
          log::cut(trimmed(task_id)), chars);
  co_return tool_reply(id,
                       fmt::format("Saved {} characters ({} lines) to {}", chars,
                                   count_lines(*written), output_path),
                       false);
}

// Reads the whole history list, narrows it by the query, cuts out one page and only then looks up
// the details of that page's items.
Task<std::string> list_transcripts(McpServerState state, json id, json args) {
  std::optional<std::string> query;
  std::uint64_t limit = 10, offset = 0;
  ArgsReader r(args, "ListResultsRequest");
  r.optional("query", query).optional("limit", limit).optional("offset", offset);
  if (r.error()) co_return invalid_arguments(id, *r.error());

  auto records = co_await state.history->list_results();
  if (!records) co_return tool_reply(id, records.error().message(), true);
  std::vector<history::HistoryRecord> kept = std::move(*records);
  // A query of nothing but whitespace counts as no query and lists everything.
  const std::string q = query ? trimmed(*query) : std::string();
  if (!q.empty()) {
    auto ids = co_await state.history->search_results(q);
    if (!ids) co_return tool_reply(id, ids.error().message(), true);
    // The search supplies only the set of ids. erase_if keeps the remaining records in the order
    // list_results gave them, so a query does not reorder the list.
    const std::set<std::string> matching(ids->begin(), ids->end());
    std::erase_if(kept, [&](const auto& rec) { return !matching.count(rec.task_id); });
  }
  // The count passed along is the number left after the filter, taken before paging.
  json page = mcp_list_transcripts_result(kept, kept.size(), offset, limit);
  // Iterates by reference so that the added members land in `page`. There is one summary lookup
  // per item, and a single failure replaces the whole page with an error.
  for (auto& item : page["items"]) {
    auto summary = co_await state.history->result_summary(item["task_id"].get<std::string>());
    if (!summary) co_return tool_reply(id, summary.error().message(), true);
    // Rounds up to whole seconds: 61000 ms gives 61, 61001 ms gives 62, and 1 ms gives 1 instead
    // of 0.
    item["duration_seconds"] = (summary->duration_ms + 999) / 1000;
    item["speaker_count"] = summary->speaker_count;
    item["speakers_renamed"] = summary->speakers_renamed;
  }
  co_return tool_reply(id, dump_json(page), false);
}

Task<std::string> cancel_transcription(McpServerState state, json id, json args) {
  std::string task_id;
  ArgsReader r(args, "TaskIdRequest");
  r.required("task_id", task_id);
  if (r.error()) co_return invalid_arguments(id, *r.error());
  task_id = trimmed(task_id);
  if (task_id.empty()) co_return tool_reply(id, "task_id is required", true);
  auto discarded = co_await state.tasks->discard_task(task_id);
  if (discarded) co_return tool_reply(id, "Task " + task_id + " cancelled", false);
  // Only this error gets a text of its own, telling the client that there was nothing left to
  // cancel; others keep the service's message.
  if (discarded.error().is(task_errors::kTaskNotFound))
    co_return tool_reply(id, "task " + task_id + " is not queued or processing", true);
  co_return tool_reply(id, discarded.error().message(), true);
}

}  // namespace

// Builds the tool result shape of MCP: a content array, here with a single text block, next to the
// isError flag.
json mcp_tool_result(std::string text, bool is_error) {
  json content = json::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  json result = json::object();
  result["content"] = json::array({std::move(content)});
  result["isError"] = is_error;
  return result;
}

Result<std::uint64_t, std::string> check_input_file_path(const std::string& path) {
  // Must come before stat: c_str() ends at the first NUL, so the check would otherwise look at a
  // shorter path than the one given.
  if (holds_nul(path)) return Err("file path holds a NUL byte: " + escaped_path(path));
  if (path.empty() || path.front() != '/') return Err("file path must be absolute: " + path);
  // stat follows symbolic links, so a link to a regular file passes with its target's size. A
  // directory and a missing file get the same message.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Err("file not found or not accessible: " + path);
  return static_cast<std::uint64_t>(st.st_size);
}

Task<std::string> handle_mcp_tool_call(McpServerState state, json id, std::optional<json> params) {
  // Raises the shared counter for as long as this frame exists, so each co_return lowers it again.
  // It holds its own handle on the counter, and a state built by the default constructor has none,
  // hence the null tests.
  struct Counted {
    std::shared_ptr<std::atomic<std::size_t>> n;
    explicit Counted(std::shared_ptr<std::atomic<std::size_t>> c) : n(std::move(c)) {
      if (n) ++*n;
    }
    ~Counted() {
      if (n) --*n;
    }
  } counted(state.tool_calls);
  if (!params) co_return jsonrpc_error(id, -32602, "Missing params");
  std::string name;
  // Absent arguments stand for an empty object, so list_transcripts runs on its defaults. An
  // explicit null replaces it and is refused by ArgsReader.
  json args = json::object();
  if (params->is_object()) {
    if (auto it = params->find("name"); it != params->end() && it->is_string())
      name = it->get<std::string>();
    if (auto it = params->find("arguments"); it != params->end()) args = *it;
  }
  // Awaiting the tool, instead of returning its task, keeps `counted` alive until the tool is
  // done.
  if (name == "transcribe_files") co_return co_await transcribe_files(state, id, std::move(args));
  if (name == "get_transcript") co_return co_await get_transcript(state, id, std::move(args));
  if (name == "save_transcript") co_return co_await save_transcript(state, id, std::move(args));
  if (name == "list_transcripts") co_return co_await list_transcripts(state, id, std::move(args));
  if (name == "cancel_transcription")
    co_return co_await cancel_transcription(state, id, std::move(args));
  // A missing name, or one that is not a string, is still empty here and ends in this reply too.
  // Names are matched by exact bytes.
  co_return jsonrpc_error(id, -32602, "Unknown tool: " + name);
}

}  // namespace kv::mcp
