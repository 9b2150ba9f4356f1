// The stage a processing task is in, as the task record, its events and the
// frontend carry it ("preparing", "decoding", ...).
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

namespace kv {

enum class TaskStage {
  Preparing,        // the worker has taken the task
  Decoding,         // the media decoder runs
  LoadingModel,     // the recognition model is being loaded
  DetectingSpeech,  // voice activity detection
  Diarizing,        // speaker diarization
  Transcribing,     // recognition of the speech ranges
  Finalizing,       // the transcript is being assembled and stored
};

// The stored and sent text: "preparing", "decoding", "loading_model",
// "detecting_speech", "diarizing", "transcribing", "finalizing".
std::string_view task_stage_text(TaskStage stage);
std::optional<TaskStage> parse_task_stage(std::string_view text);

inline std::ostream& operator<<(std::ostream& os, TaskStage stage) {
  return os << task_stage_text(stage);
}

}  // namespace kv
