// One task's transcription: decoded audio in, a transcript to store out. The
// worker calls it after decoding and saves what it yields.
//
//   auto result = co_await kv::transcribe_task(std::move(audio), *slot, input, sink);
//   if (!result) fail_task(result.error());   // a transcription or model error
//
// The run fetches the models from the transcriber slot, runs the speech stages
// on the handle it gets and turns each stage report into task progress, which
// it hands to `sink` and waits for. A coroutine on the runtime; the models run
// on the blocking pool. `slot`, `input` and `sink` are borrowed until it ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "history/records.h"
#include "model/transcriber_slot.h"
#include "runtime/task.h"
#include "settings/settings_types.h"
#include "task/media_decoder/media_decoder.h"
#include "task/types.h"
#include "transcribe_core/audio.h"
#include "transcribe_core/progress.h"

namespace kv {

inline constexpr const char* kTranscriptionServiceTarget =
    "kestrovale_lib::task::transcription_service";

// Where a run's progress goes: the worker's sink, which moves the task on.
class TaskProgressSink {
 public:
  virtual ~TaskProgressSink() = default;
  // An error text when the task is gone or no longer processing; the run
  // then stops.
  virtual Task<Result<void, std::string>> report(std::uint8_t progress, task::TaskStage stage,
                                                 std::string message) = 0;
};

// The fields of a task that its transcription reads.
struct TaskTranscriptionInput {
  std::string id;
  std::string file_path;
  std::string file_name;
  history::FileKind file_kind = history::FileKind::Audio;
  std::optional<std::uint64_t> file_size;
  std::uint64_t created_at_ms = 0;
  bool speaker_diarization_enabled = false;
  TranscribeLanguage transcription_language = TranscribeLanguage::Auto;
};

// The speech stages' reports as task progress: each report is recorded as the
// stage that ran last, turned into percent, stage and message and handed to
// the sink; a sink error stops the reporting stage with that text.
class TaskStageReporter final : public ProgressReporter {
 public:
  TaskStageReporter(TaskProgressSink& sink, bool diarization_enabled)
      : sink_(sink), diarization_enabled_(diarization_enabled) {}

  Task<CoreStatus> report(StageProgress progress) override;
  const StageTracker& tracker() const { return tracker_; }

 private:
  TaskProgressSink& sink_;
  StageTracker tracker_;
  bool diarization_enabled_;
};

// The task's transcript, or: the sink's error text as Failed (409900), the
// slot's model error unchanged, the speech stages' failure by the stage that
// ran (409006..409010), Failed "说话人编号超出范围" for a speaker label of 15
// or more. Segment texts are normalised; speakers are stored as label + 1.
Task<Result<history::TranscriptionResult>> transcribe_task(AudioBuffer audio,
                                                           model::TranscriberSlot& slot,
                                                           const TaskTranscriptionInput& input,
                                                           TaskProgressSink& sink);

// The task's media decoded for the transcription: logs the start, checks that
// the file is a regular file (links followed; anything else, or nothing, is
// FileNotFound: a FIFO would block the open for ever), reports 1 and then each
// new decoder percentage as Decoding "解码音频中", decodes on the blocking
// pool and logs the decoded audio. A refused report is DecodeFailed with its
// text; the decoder stops at its next report once this call has ended.
// `decoder` carries the program's shutdown and memory figure.
Task<Result<AudioBuffer>> decode_task_media(const TaskTranscriptionInput& input,
                                            TaskProgressSink& sink,
                                            const MediaDecoderOptions& decoder = {});

// The task progress of a decoder percentage: 1 + floor(min(p, 100) * 14 / 100).
std::uint8_t decode_task_progress(std::uint8_t percent);

// The transcription error of a decoder failure (Cancelled: DecodeFailed "cancelled").
CodedError transcription_error_of(const MediaDecodeError& error);

// A stored segment with a new time-ordered id and no speaker name.
history::TranscriptSegment new_transcript_segment(std::uint64_t start_ms, std::uint64_t end_ms,
                                                  std::optional<std::uint8_t> speaker,
                                                  std::string text);

}  // namespace kv
