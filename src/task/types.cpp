/*
 * Creates transcription tasks, moves them between states and turns them into JSON. new_task
 * validates the input and yields a Queued task; start_task makes it Processing, the one status
 * update_task_progress accepts; fail_task ends an attempt, and reset_task_for_retry returns the
 * same record to Queued. The transitions that can refuse check the status before writing, so a
 * refused task is left unchanged. task_snapshot copies out the public fields, and the to_json
 * overloads write them with the lowercase texts, while refusals use the capitalised names.
 */
#include "task/types.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/uuid.h"
#include "transcribe_core/punctuation_engine/char_props.h"

namespace kv::task {

using Json = nlohmann::ordered_json;

// The return after the switch covers a value outside the enumerators, which a cast could produce.
// With no default label, a compiler that checks switches can still report an added state that has
// no case.
std::string_view task_status_text(TaskStatus s) {
  switch (s) {
    case TaskStatus::Queued:
      return "queued";
    case TaskStatus::Processing:
      return "processing";
    case TaskStatus::Failed:
      return "failed";
  }
  return "queued";
}

std::string_view task_status_name(TaskStatus s) {
  switch (s) {
    case TaskStatus::Queued:
      return "Queued";
    case TaskStatus::Processing:
      return "Processing";
    case TaskStatus::Failed:
      return "Failed";
  }
  return "Queued";
}

std::string_view task_stage_text(TaskStage s) {
  switch (s) {
    case TaskStage::Preparing:
      return "preparing";
    case TaskStage::Decoding:
      return "decoding";
    case TaskStage::LoadingModel:
      return "loading_model";
    case TaskStage::DetectingSpeech:
      return "detecting_speech";
    case TaskStage::Diarizing:
      return "diarizing";
    case TaskStage::Transcribing:
      return "transcribing";
    case TaskStage::Finalizing:
      return "finalizing";
  }
  return "preparing";
}

std::string_view task_stage_name(TaskStage s) {
  switch (s) {
    case TaskStage::Preparing:
      return "Preparing";
    case TaskStage::Decoding:
      return "Decoding";
    case TaskStage::LoadingModel:
      return "LoadingModel";
    case TaskStage::DetectingSpeech:
      return "DetectingSpeech";
    case TaskStage::Diarizing:
      return "Diarizing";
    case TaskStage::Transcribing:
      return "Transcribing";
    case TaskStage::Finalizing:
      return "Finalizing";
  }
  return "Preparing";
}

// Any source but Mcp is written as gui, so a new enumerator would silently take that text.
std::string_view task_source_text(TaskSource s) { return s == TaskSource::Mcp ? "mcp" : "gui"; }
std::string_view task_source_name(TaskSource s) { return s == TaskSource::Mcp ? "Mcp" : "Gui"; }

std::string_view task_event_type_text(TaskEvent::Type t) {
  switch (t) {
    case TaskEvent::Type::Submitted:
      return "submitted";
    case TaskEvent::Type::Started:
      return "started";
    case TaskEvent::Type::Progress:
      return "progress";
    case TaskEvent::Type::Failed:
      return "failed";
    case TaskEvent::Type::Retried:
      return "retried";
    case TaskEvent::Type::Discarded:
      return "discarded";
    case TaskEvent::Type::Completed:
      return "completed";
  }
  return "submitted";
}

TaskError new_task_error(std::string_view code, std::string message) {
  return TaskError{std::string(code), std::move(message)};
}

// Clamps before the cast: a clock reading of -1 converted directly would become
// 18446744073709551615.
std::uint64_t task_now_ms() {
  const std::int64_t now = clock::now_ms();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

namespace {

// Returns a view into path, which must outlive it. Trailing slashes go first, so "/a/b/" yields
// "b"; "/" keeps its one character in the loop and then yields an empty view.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Reads the current status, so it must run before a transition writes a new one. The fixed part
// brings its own spaces: id 7 and " cannot start from " give "task 7 cannot start from
// Processing".
std::string refusal(const TranscriptionTask& t, const char* fixed) {
  return "task " + t.id + fixed + std::string(task_status_name(t.status));
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view path) {
  std::string_view name = last_component(path);
  if (name.empty() || name == "/" || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A name like ".mp4" has no extension, but "a." has one: the empty text, which is not the same
  // as none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_video_extension(std::string_view file_name) {
  static constexpr std::array<std::string_view, 14> kVideo = {"ts",  "mp4",  "m4v",  "mkv", "mov",
                                                              "avi", "flv",  "3gp",  "mts", "mpg",
                                                              "vob", "webm", "m2ts", "mpeg"};
  auto ext = file_extension(file_name);
  if (!ext || !is_valid_utf8(*ext)) return false;
  const std::string lower = ascii_lower(*ext);
  return std::find(kVideo.begin(), kVideo.end(), lower) != kVideo.end();
}

Result<TranscriptionTask, std::string> new_task(TaskInput input, TaskSource source) {
  const std::string_view trimmed = text::trim(input.file_path);
  if (trimmed.empty()) return Err(std::string(kFilePathRequiredText));
  TranscriptionTask t;
  t.file_path = std::string(trimmed);
  if (input.file_name && !text::is_blank(*input.file_name)) {
    t.file_name = std::move(*input.file_name);
  } else {
    // The last normal component, as a path library sees it ("/a/b/" -> "b",
    // "/a/.." -> none).
    std::string_view last = last_component(t.file_path);
    const bool usable =
        !last.empty() && last != "/" && last != "." && last != ".." && is_valid_utf8(last);
    // Falls back to the whole path: for "/a/.." the last component is unusable, so file_name
    // becomes "/a/..".
    t.file_name = usable ? std::string(last) : t.file_path;
  }
  // Goes by the display name, which must be set first: "/m/a.mp4" shown as "talk.mp3" becomes
  // Audio unless the input states a kind.
  t.file_kind = input.file_kind
                    ? *input.file_kind
                    : (is_video_extension(t.file_name) ? FileKind::Video : FileKind::Audio);
  t.id = uuid_v7();
  t.file_size = input.file_size;
  t.speaker_diarization_enabled = input.speaker_diarization_enabled;
  t.transcription_language = input.transcription_language;
  t.source = source;
  t.status = TaskStatus::Queued;
  t.progress = 0;
  t.message = "等待开始";
  t.created_at_ms = task_now_ms();
  return t;
}

Refusal start_task(TranscriptionTask& t) {
  if (t.status != TaskStatus::Queued) return refusal(t, " cannot start from ");
  t.status = TaskStatus::Processing;
  t.stage = TaskStage::Preparing;
  t.progress = std::max<std::uint8_t>(t.progress, 1);
  t.message = "准备转录";
  t.started_at_ms = task_now_ms();
  return std::nullopt;
}

Refusal update_task_progress(TranscriptionTask& t, std::uint8_t progress, TaskStage stage,
                             std::string message) {
  if (t.status != TaskStatus::Processing) return refusal(t, " cannot update progress from ");
  // Progress never falls within an attempt and stops at 99: with 40 stored, a report of 25 keeps
  // 40 and one of 120 stores 99. Stage and message are replaced even when the number does not
  // move.
  t.progress = std::max<std::uint8_t>(t.progress, std::min<std::uint8_t>(progress, 99));
  t.stage = stage;
  t.message = std::move(message);
  return std::nullopt;
}

// Accepts a task in any status, so there is no refusal to handle. Progress stays where the attempt
// stopped.
void fail_task(TranscriptionTask& t, TaskError error) {
  t.status = TaskStatus::Failed;
  t.stage.reset();
  t.message = "转录失败";
  t.error = std::move(error);
  t.failed_at_ms = task_now_ms();
}

Refusal reset_task_for_retry(TranscriptionTask& t) {
  if (t.status != TaskStatus::Failed) return refusal(t, " cannot retry from ");
  t.status = TaskStatus::Queued;
  t.stage.reset();
  // Needed because update_task_progress keeps the larger value: after a failure at 80, the next
  // attempt would otherwise show 80 from its start.
  t.progress = 0;
  t.message = "等待重试";
  t.error.reset();
  t.failed_at_ms.reset();
  return std::nullopt;
}

// The values must follow the declaration order of TaskSnapshot. Swapping neighbours of one type,
// such as file_path and file_name, would still compile and mislabel the data.
TaskSnapshot task_snapshot(const TranscriptionTask& t) {
  return TaskSnapshot{t.id,
                      t.file_path,
                      t.file_name,
                      t.file_kind,
                      t.file_size,
                      t.speaker_diarization_enabled,
                      t.source,
                      t.status,
                      t.progress,
                      t.stage,
                      t.message,
                      t.error,
                      t.created_at_ms,
                      t.started_at_ms,
                      t.failed_at_ms};
}

namespace {
template <class T>
Json optional_value(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

void to_json(Json& j, const TaskError& e) {
  j = Json::object();
  j["code"] = e.code;
  j["message"] = e.message;
}

// ordered_json keeps insertion order, so moving an assignment moves its key in the output.
void to_json(Json& j, const TaskSnapshot& t) {
  j = Json::object();
  j["id"] = t.id;
  j["file_path"] = t.file_path;
  j["file_name"] = t.file_name;
  j["file_kind"] = history::file_kind_text(t.file_kind);
  j["file_size"] = optional_value(t.file_size);
  j["speaker_diarization_enabled"] = t.speaker_diarization_enabled;
  j["source"] = task_source_text(t.source);
  j["status"] = task_status_text(t.status);
  j["progress"] = static_cast<unsigned>(t.progress);
  j["stage"] = t.stage ? Json(task_stage_text(*t.stage)) : Json(nullptr);
  j["message"] = optional_value(t.message);
  j["error"] = t.error ? Json(*t.error) : Json(nullptr);
  j["created_at_ms"] = t.created_at_ms;
  j["started_at_ms"] = optional_value(t.started_at_ms);
  j["failed_at_ms"] = optional_value(t.failed_at_ms);
}

void to_json(Json& j, const TaskEvent& e) {
  j = Json::object();
  j["type"] = task_event_type_text(e.type);
  // The alternative held by the payload picks the key, not the event type. A snapshot goes through
  // the overload above.
  if (const auto* snapshot = std::get_if<TaskSnapshot>(&e.payload))
    j["task"] = *snapshot;
  else
    j["task_id"] = std::get<std::string>(e.payload);
}

void to_json(Json& j, const SubmitTasksResult& r) {
  j = Json::object();
  j["task_ids"] = r.task_ids;
}

}  // namespace kv::task
