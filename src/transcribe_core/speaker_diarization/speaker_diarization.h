// The speaker stage as the rest of the pipeline sees it: label the speech of
// one decoded recording by speaker.
//
//   auto segments = co_await engine->diarize_with_progress(audio, ranges, reporter);
//
// Engines are shared, thread-safe objects. A diarization borrows the audio, the
// ranges and the reporter until it completes, reports progress as it goes, and
// stops with the reporter's error, unchanged, when a report fails.
#pragma once

#include <span>
#include <vector>

#include "transcribe_core/audio.h"
#include "transcribe_core/core_error.h"
#include "transcribe_core/progress.h"
#include "transcribe_core/speaker_segment.h"
#include "transcribe_core/speech_range.h"

namespace kv {

class SpeakerDiarizationEngine {
 public:
  virtual ~SpeakerDiarizationEngine() = default;

  // The audio format `diarize` expects.
  virtual AudioSpec audio_spec() const = 0;
  // diarize_with_progress with a reporter that accepts everything.
  virtual Task<CoreResult<std::vector<SpeakerSegment>>> diarize(
      const AudioBuffer& audio, std::span<const SpeechRange> ranges) const = 0;
  // The speaker segments of the speech, in time order.
  virtual Task<CoreResult<std::vector<SpeakerSegment>>> diarize_with_progress(
      const AudioBuffer& audio, std::span<const SpeechRange> ranges,
      ProgressReporter& reporter) const = 0;
};

}  // namespace kv
