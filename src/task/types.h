// The transcription task: the record the task table holds, what a door hands
// to task creation, the five transitions every other part changes a task
// with, the public snapshot and the task event. The transitions never lock,
// log or emit: they are called under the table's write lock (task_store.h).
//
//   auto task = task::new_task({.file_path = " /m/a.mp4 "}, TaskSource::Gui);  // "a.mp4", video
//   if (auto refused = task::start_task(t)) ...;   // "task <id> cannot start from Processing"
//   nlohmann::ordered_json j = TaskEvent::submitted(task::task_snapshot(t));
//
// JSON forms: keys in declaration order, absent values written as null.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "history/records.h"
#include "settings/settings_types.h"
#include "task/task_source.h"

namespace kv::task {

using history::FileKind;

enum class TaskStatus { Queued, Processing, Failed };
enum class TaskStage {
  Preparing,
  Decoding,
  LoadingModel,
  DetectingSpeech,
  Diarizing,
  Transcribing,
  Finalizing
};

// Serialised forms ("queued", "loading_model", "gui", ...) and variant names
// ("Queued", "Gui", ...) for diagnostic texts.
std::string_view task_status_text(TaskStatus s);
std::string_view task_status_name(TaskStatus s);
std::string_view task_stage_text(TaskStage s);
std::string_view task_stage_name(TaskStage s);
std::string_view task_source_text(TaskSource s);
std::string_view task_source_name(TaskSource s);

// The error a failed task shows: the failing error's code and message.
struct TaskError {
  std::string code;
  std::string message;
  bool operator==(const TaskError&) const = default;
};
TaskError new_task_error(std::string_view code, std::string message);

struct TranscriptionTask {
  std::string id;  // UUID v7, the table's key
  std::string file_path;
  std::string file_name;
  FileKind file_kind = FileKind::Audio;
  std::optional<std::uint64_t> file_size;
  bool speaker_diarization_enabled = false;
  TaskSource source = TaskSource::Gui;
  TaskStatus status = TaskStatus::Queued;
  std::uint8_t progress = 0;  // 0..99
  std::optional<TaskStage> stage;
  std::optional<std::string> message;
  std::optional<TaskError> error;
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> failed_at_ms;
  TranscribeLanguage transcription_language = TranscribeLanguage::Auto;  // never serialised
};

// The public view: every field but the language.
struct TaskSnapshot {
  std::string id;
  std::string file_path;
  std::string file_name;
  FileKind file_kind = FileKind::Audio;
  std::optional<std::uint64_t> file_size;
  bool speaker_diarization_enabled = false;
  TaskSource source = TaskSource::Gui;
  TaskStatus status = TaskStatus::Queued;
  std::uint8_t progress = 0;
  std::optional<TaskStage> stage;
  std::optional<std::string> message;
  std::optional<TaskError> error;
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> failed_at_ms;

  bool operator==(const TaskSnapshot&) const = default;
};

struct TaskInput {
  std::string file_path{};
  std::optional<std::string> file_name{};
  std::optional<std::uint64_t> file_size{};
  std::optional<FileKind> file_kind{};  // none: decided by the display name's extension
  bool speaker_diarization_enabled = false;
  TranscribeLanguage transcription_language = TranscribeLanguage::Auto;
};

// The payload of "transcription://task-event": {"type", "task"} or {"type", "task_id"}.
struct TaskEvent {
  enum class Type { Submitted, Started, Progress, Failed, Retried, Discarded, Completed };
  Type type = Type::Submitted;
  std::variant<TaskSnapshot, std::string> payload;  // a snapshot, or the id

  static TaskEvent submitted(TaskSnapshot t) { return {Type::Submitted, std::move(t)}; }
  static TaskEvent started(TaskSnapshot t) { return {Type::Started, std::move(t)}; }
  static TaskEvent progress(TaskSnapshot t) { return {Type::Progress, std::move(t)}; }
  static TaskEvent failed(TaskSnapshot t) { return {Type::Failed, std::move(t)}; }
  static TaskEvent retried(TaskSnapshot t) { return {Type::Retried, std::move(t)}; }
  static TaskEvent discarded(std::string id) { return {Type::Discarded, std::move(id)}; }
  static TaskEvent completed(std::string id) { return {Type::Completed, std::move(id)}; }
};
std::string_view task_event_type_text(TaskEvent::Type t);

struct SubmitTasksResult {
  std::vector<std::string> task_ids;
};

// A refused transition: "task <id> cannot ... from <Status>"; none on success.
using Refusal = std::optional<std::string>;

inline constexpr const char* kFilePathRequiredText = "file_path is required";

// Err("file_path is required") for a path that is blank once trimmed.
Result<TranscriptionTask, std::string> new_task(TaskInput input, TaskSource source);
Refusal start_task(TranscriptionTask& task);
Refusal update_task_progress(TranscriptionTask& task, std::uint8_t progress, TaskStage stage,
                             std::string message);
void fail_task(TranscriptionTask& task, TaskError error);
Refusal reset_task_for_retry(TranscriptionTask& task);
TaskSnapshot task_snapshot(const TranscriptionTask& task);

// The 14 video extensions (ts, mp4, m4v, mkv, mov, avi, flv, 3gp, mts, mpg,
// vob, webm, m2ts, mpeg), ASCII case ignored, on the last component's name.
bool is_video_extension(std::string_view file_name);

// The extension of a path's last component: the text after its last "."; none
// for a name without one, one whose only "." leads, "." and "..".
std::optional<std::string_view> file_extension(std::string_view path);

// The current time for task records: milliseconds since the epoch, 0 before it.
std::uint64_t task_now_ms();

void to_json(nlohmann::ordered_json& j, const TaskError& e);
void to_json(nlohmann::ordered_json& j, const TaskSnapshot& t);
void to_json(nlohmann::ordered_json& j, const TaskEvent& e);
void to_json(nlohmann::ordered_json& j, const SubmitTasksResult& r);

}  // namespace kv::task
