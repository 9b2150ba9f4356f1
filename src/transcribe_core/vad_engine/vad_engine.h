// The voice-activity detector as the rest of the system sees it: `VadEngine`
// (one per loaded detector model, shared) and `VadStream` (one streaming
// detection, owned by one caller). Whole files go through
// `detect_speech_with_progress`; live recording pushes audio into a stream as it
// arrives and finishes the stream at stop. All operations are coroutines on the
// asynchronous runtime; model runs go to its blocking pool.
//
//   auto engine = co_await DefaultVadEngineFactory().create(vad_model_files(dir));
//   if (!engine) return engine.error();
//   auto ranges = co_await (*engine)->detect_speech_with_progress(audio16k, reporter);
//
// Audio must already be in `audio_spec()` (16 kHz mono): the driver does not
// look at the buffer's rate or channels. Errors are TranscribeCoreError values
// whose message is the failing step's text; none sets `no_speech`.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "runtime/runtime.h"
#include "transcribe_core/audio.h"
#include "transcribe_core/core_error.h"
#include "transcribe_core/progress.h"
#include "transcribe_core/resources.h"
#include "transcribe_core/speech_range.h"

namespace kv {

class VadStream {
 public:
  virtual ~VadStream() = default;
  // The ranges completed by this push (often none). `samples` (16 kHz mono, any
  // length, may be empty) must stay valid until the call ends.
  virtual Task<CoreResult<std::vector<SpeechRange>>> push_audio(std::span<const float> samples) = 0;
  // The ranges completed by the flush, including the one still open at the end.
  virtual Task<CoreResult<std::vector<SpeechRange>>> finish_stream() = 0;
};

class VadEngine {
 public:
  virtual ~VadEngine() = default;
  virtual AudioSpec audio_spec() const = 0;
  virtual CoreResult<std::unique_ptr<VadStream>> create_stream() const = 0;

  // Feeds the buffer to a new stream in pieces of 60 s (960000 samples),
  // reporting {done, total, SpeechDetection} in samples after each piece; a
  // failing report stops the detection and is returned unchanged. `audio` must
  // stay valid until the call ends.
  Task<CoreResult<std::vector<SpeechRange>>> detect_speech_with_progress(
      const AudioBuffer& audio, ProgressReporter& reporter) const;
  Task<CoreResult<std::vector<SpeechRange>>> detect_speech(const AudioBuffer& audio) const;
};

class VadEngineFactory {
 public:
  virtual ~VadEngineFactory() = default;
  virtual Task<CoreResult<std::shared_ptr<VadEngine>>> create(VadModelFiles files) = 0;
};

// Loads the FSMN detector (config.yaml, am.mvn, the model file).
class DefaultVadEngineFactory final : public VadEngineFactory {
 public:
  Task<CoreResult<std::shared_ptr<VadEngine>>> create(VadModelFiles files) override;
};

// Samples per piece of the whole-buffer driver (60 s at 16 kHz).
inline constexpr std::size_t kVadDetectPieceSamples = 960000;

}  // namespace kv
