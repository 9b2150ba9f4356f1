// The speech stages of one task run: speech detection, diarization when a
// speaker engine is given, the speaker pieces of every range, recognition of
// each piece, and the lines that hold words.
//
//   auto lines = co_await kv::run_speech_stages(handle->pipeline(), audio, options, reporter);
//   if (!lines) return task_state_check(lines.error(), tracker);
//
// A coroutine on the runtime; the model runs go to the blocking pool inside the
// stages. Progress goes to `reporter` as StageProgress of kinds 0 to 3 (the
// task pipeline turns them into task progress); a failed report stops the run
// with the reporter's error. Logs under kSpeechStagesTarget.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "model/recognition_pipeline.h"
#include "runtime/task.h"
#include "task/task_errors.h"
#include "transcribe_core/asr/asr_engine.h"
#include "transcribe_core/audio.h"
#include "transcribe_core/core_error.h"
#include "transcribe_core/progress.h"
#include "transcribe_core/punctuation_engine/punctuation_engine.h"
#include "transcribe_core/speaker_diarization/speaker_diarization.h"
#include "transcribe_core/speech_ranges.h"
#include "transcribe_core/timeline/lines.h"
#include "transcribe_core/vad_engine/vad_engine.h"

namespace kv {

inline constexpr const char* kSpeechStagesTarget = "kestrovale_lib::transcribe_core";

// The transcript lines of `audio` in time order, with the engines of a
// transcriber handle; the run diarizes when `engines.speaker` is set. Failures: "audio buffer is
// empty", "no speech segments detected" (marked no_speech) when no range of
// options.min_range_ms is left, "all speech segments produced empty results"
// when no line holds a letter or digit, else the failing stage's own error.
// `audio`, `options` and `reporter` are borrowed until the call ends.
Task<CoreResult<std::vector<TimedLine>>> run_speech_stages(
    const model::RecognitionPipeline& engines, const AudioBuffer& audio,
    const RecognizeOptions& options, ProgressReporter& reporter);

// The pieces to recognise: each resolved range split by speaker, or whole
// (with the speaker that overlaps it most, none without segments) when it has
// no speaker piece, as a range folded into its predecessor.
std::vector<AlignedRange> speech_pieces(const std::vector<SpeechRange>& resolved,
                                        std::span<const SpeakerSegment> segments);

// The task progress of a stage report: kind 0 from 18 to 20, 1 from 20 to 57,
// 2 from 57 to 58, 3 from 58 (20 without diarization) to 98, by done / total
// (total 0 counts as 1, done at most total), the product formed at 128 bits.
std::uint8_t stage_progress_percent(const StageProgress& progress, bool diarization_enabled);

// The task error for `failure`: NoSpeech when it carries the mark, otherwise by
// the last stage the tracker saw (none yet: InferenceFailed), with the failure's
// message as detail.
CodedError task_state_check(const TranscribeCoreError& failure, const StageTracker& tracker);

}  // namespace kv
