// Shared pieces of the engine tests: the process runtime, a deterministic
// embedder, recording reporters and synthetic "speakers" made of pulsed tones.
#pragma once

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/runtime.h"
#include "transcribe_core/audio.h"
#include "transcribe_core/progress.h"
#include "transcribe_core/speaker_diarization/speaker_embedder.h"

namespace kv::diarization::testing {

// One runtime for the whole test binary (the blocking pool runs the model
// and the clustering).
inline Runtime& test_runtime() {
  static Runtime* rt = [] {
    auto* r = new Runtime(RuntimeOptions{});
    r->make_current();
    return r;
  }();
  return *rt;
}

// Per mel bin the mean absolute feature over the frames, plus 1e-3: a tone
// pulsed on and off gives a peak at its own bins. Counts its runs and can fail
// from a given run on.
class FakeEmbedder : public SpeakerEmbedder {
 public:
  CoreResult<EmbeddingRows> run(const BatchTensor& batch) const override {
    std::lock_guard lock(mu_);
    ++runs_;
    batch_sizes_.push_back(batch.batch);
    if (fail_from_run_ && runs_ >= *fail_from_run_)
      return TranscribeCoreError("scripted model failure");
    std::vector<float> flat;
    for (std::size_t b = 0; b < batch.batch; ++b) {
      for (std::size_t k = 0; k < batch.bins; ++k) {
        float sum = 0;
        for (std::size_t t = 0; t < batch.frames; ++t) {
          sum += std::abs(batch.values[(b * batch.frames + t) * batch.bins + k]);
        }
        flat.push_back(sum / float(batch.frames) + 1e-3f);
      }
    }
    auto rows = normalize_embedding_rows(flat, batch.bins);
    if (!rows) return rows.error();
    return EmbeddingRows{std::move(*rows), std::chrono::nanoseconds(0)};
  }
  int runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::size_t> batch_sizes() const {
    std::lock_guard lock(mu_);
    return batch_sizes_;
  }
  std::optional<int> fail_from_run_;

 private:
  mutable std::mutex mu_;
  mutable int runs_ = 0;
  mutable std::vector<std::size_t> batch_sizes_;
};

// Records every report; fails the report with index `fail_at` (0-based).
class RecordingReporter : public ProgressReporter {
 public:
  Task<CoreStatus> report(StageProgress p) override {
    std::lock_guard lock(mu_);
    reports.push_back(p);
    if (fail_at && reports.size() == *fail_at + 1)
      co_return TranscribeCoreError("stopped by reporter", true);
    co_return CoreStatus{};
  }
  std::vector<StageProgress> reports;
  std::optional<std::size_t> fail_at;

 private:
  std::mutex mu_;
};

// Samples of a "speaker": a tone at `hz` pulsed 120 ms on, 80 ms off, over a
// quiet noise floor (so only the tone's own bins change from frame to frame).
inline void append_tone_speaker(std::vector<float>& out, double hz, std::size_t ms) {
  const std::size_t n = ms * 16;
  const std::size_t start = out.size();
  std::uint32_t lcg = 12345u + static_cast<std::uint32_t>(start);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t t = start + i;
    lcg = lcg * 1664525u + 1013904223u;
    const float noise = 0.01f * (static_cast<float>(lcg >> 8) / 16777216.0f - 0.5f);
    const bool on = (t / 16) % 200 < 120;
    const float tone =
        on ? 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * double(t) / 16000.0)) : 0.0f;
    out.push_back(tone + noise);
  }
}

}  // namespace kv::diarization::testing
