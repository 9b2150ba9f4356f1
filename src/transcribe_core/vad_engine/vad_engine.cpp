/*
 * Adapts the FSMN stream to the general engine and stream interfaces, and runs whole buffers
 * through it. The factory loads the model on the blocking pool and wraps it in an engine, which
 * lends the same loaded model to each stream it creates. The whole-buffer driver creates one
 * stream, pushes the pieces in order, gathers the ranges they close and flushes last, since frames
 * held back by the stream can only come out there. Stream failures arrive as plain text and leave
 * as TranscribeCoreError.
 */
#include "transcribe_core/vad_engine/vad_engine.h"

#include <chrono>

// GCC 12 warns about coroutine frames that hold vectors (a known false positive).
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include "base/log.h"
#include "transcribe_core/vad_engine/fsmn_vad.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::vad_engine";

class FsmnStream final : public VadStream {
 public:
  explicit FsmnStream(std::shared_ptr<const vad::FsmnVadEngine> engine)
      : stream_(std::move(engine)) {}

  Task<CoreResult<std::vector<SpeechRange>>> push_audio(std::span<const float> samples) override {
    auto r = co_await stream_.run_vad_frames(samples, false);
    if (!r) co_return TranscribeCoreError(std::move(r).error());
    co_return std::move(*r);
  }
  Task<CoreResult<std::vector<SpeechRange>>> finish_stream() override {
    auto r = co_await stream_.run_vad_frames({}, true);
    if (!r) co_return TranscribeCoreError(std::move(r).error());
    co_return std::move(*r);
  }

 private:
  // Held by value, so each stream has its own caches, sample buffer and noise level, and
  // detections that share an engine do not mix.
  vad::FsmnVadStream stream_;
};

class FsmnEngine final : public VadEngine {
 public:
  explicit FsmnEngine(std::shared_ptr<const vad::FsmnVadEngine> engine)
      : engine_(std::move(engine)) {}
  AudioSpec audio_spec() const override { return {16000, 1}; }
  CoreResult<std::unique_ptr<VadStream>> create_stream() const override {
    return std::unique_ptr<VadStream>(std::make_unique<FsmnStream>(engine_));
  }

 private:
  std::shared_ptr<const vad::FsmnVadEngine> engine_;
};

}  // namespace

Task<CoreResult<std::vector<SpeechRange>>> VadEngine::detect_speech_with_progress(
    const AudioBuffer& audio, ProgressReporter& reporter) const {
  const auto started = std::chrono::steady_clock::now();
  auto stream = create_stream();
  if (!stream) co_return std::move(stream).error();
  const std::span<const float> samples(audio.samples());
  const std::uint64_t total = samples.size();
  std::uint64_t done = 0;
  std::vector<SpeechRange> ranges;
  // A buffer of 2000000 samples goes in as 960000, 960000 and 80000. An empty buffer skips the
  // loop and its progress reports, but still gets the flush.
  while (done < total) {
    const std::size_t piece = std::min<std::uint64_t>(kVadDetectPieceSamples, total - done);
    auto pushed = co_await (*stream)->push_audio(samples.subspan(done, piece));
    if (!pushed) co_return std::move(pushed).error();
    ranges.insert(ranges.end(), pushed->begin(), pushed->end());
    done += piece;
    // Reported only after the push has succeeded, so `done` counts processed samples. If the
    // report fails, the ranges gathered so far are dropped and the flush does not run.
    auto reported = co_await reporter.report({done, total, ProgressKind::SpeechDetection});
    if (!reported) co_return std::move(reported).error();
  }
  auto flushed = co_await (*stream)->finish_stream();
  if (!flushed) co_return std::move(flushed).error();
  ranges.insert(ranges.end(), flushed->begin(), flushed->end());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  KV_INFO(kTarget, "[transcribe_core][vad] detection_done segments={} elapsed_ms={}", ranges.size(),
          elapsed);
  co_return ranges;
}

Task<CoreResult<std::vector<SpeechRange>>> VadEngine::detect_speech(
    const AudioBuffer& audio) const {
  // The reporter is passed by reference, so it must outlive the detection. Awaiting here keeps it
  // alive in this coroutine's frame; returning the inner task directly would leave that reference
  // dangling.
  NoopProgressReporter noop;
  co_return co_await detect_speech_with_progress(audio, noop);
}

Task<CoreResult<std::shared_ptr<VadEngine>>> DefaultVadEngineFactory::create(VadModelFiles files) {
  // Reading the files and building the session block: the blocking pool does it.
  auto load = [files = std::move(files)] { return vad::load_vad_engine(files); };
  auto engine = co_await spawn_blocking(std::move(load));
  if (!engine) co_return std::move(engine).error();
  co_return std::shared_ptr<VadEngine>(std::make_shared<FsmnEngine>(std::move(*engine)));
}

}  // namespace kv
