// Converting 10 minutes of 48 kHz stereo to 16 kHz mono: convert_audio against
// libsoxr (the same channel mean, then soxr's one-shot converter at its default
// high quality) on the same input, on one thread. Prints the real-time factors
// and the ratio; also the streaming path with 10 ms pushes.
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "transcribe_core/audio.h"
#include "transcribe_core/streaming_resampler.h"

namespace {

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::size_t frames = 48000 * 600;
  std::vector<float> stereo(frames * 2);
  std::uint32_t lcg = 12345;
  for (std::size_t f = 0; f < frames; ++f) {
    lcg = lcg * 1664525u + 1013904223u;
    const float noise = (static_cast<float>(lcg >> 8) / 16777216.0f - 0.5f) * 0.05f;
    const float t = static_cast<float>(f) / 48000.0f;
    stereo[2 * f] = 0.4f * std::sin(2.0f * 3.14159265f * 440.0f * t) + noise;
    stereo[2 * f + 1] = 0.3f * std::sin(2.0f * 3.14159265f * 1250.0f * t) - noise;
  }
  auto buf = kv::new_audio_buffer(stereo, 48000, 2);
  if (!buf) return 1;
  const double audio_ms = 600000.0;

  std::size_t ours_frames = 0;
  const double ours = best_ms(3, [&] {
    auto out = kv::convert_audio(*buf, 16000, 1);
    ours_frames = out->get().frames();
  });

  std::size_t stream_frames = 0;
  const double streamed = best_ms(3, [&] {
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) mono[f] = (stereo[2 * f] + stereo[2 * f + 1]) / 2.0f;
    auto rs = kv::new_streaming_resampler(48000, 16000, 1, 0);
    std::size_t got = 0;
    for (std::size_t pos = 0; pos < frames; pos += 480) {
      const std::size_t n = std::min<std::size_t>(480, frames - pos);
      (void)rs->push(std::span<const float>(mono).subspan(pos, n));
      got += rs->take_output().size();
    }
    got += std::move(*rs).finish()->size();
    stream_frames = got;
  });

  std::size_t soxr_frames = 0;
  const double sox = best_ms(3, [&] {
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) mono[f] = (stereo[2 * f] + stereo[2 * f + 1]) / 2.0f;
    std::vector<float> out(frames / 3 + 1024);
    std::size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_oneshot(48000, 16000, 1, mono.data(), frames, nullptr, out.data(), out.size(), &done, &io,
                 &q, &rt);
    soxr_frames = done;
  });

  std::printf("audio_seconds=600 input=48000Hz stereo output=16000Hz mono\n");
  std::printf("convert_audio_ms=%.1f frames=%zu realtime_factor=%.0f\n", ours, ours_frames,
              audio_ms / ours);
  std::printf("streaming_10ms_pushes_ms=%.1f frames=%zu realtime_factor=%.0f\n", streamed,
              stream_frames, audio_ms / streamed);
  std::printf("soxr_hq_ms=%.1f frames=%zu realtime_factor=%.0f\n", sox, soxr_frames,
              audio_ms / sox);
  std::printf("ratio_ours_over_soxr=%.2f (goal: at most 2)\n", ours / sox);
  return 0;
}
