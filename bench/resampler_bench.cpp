// Converting 10 minutes of 48 kHz stereo to 16 kHz mono: convert_audio against
// libsoxr (the same channel mean, then soxr's one-shot converter at its default
// high quality) on the same input, on one thread. Prints the real-time factors
// and the ratio; also the streaming path with 10 ms pushes.
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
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

int main(int argc, char** argv) {
  // An optional argument runs one case only (for profiling): convert, stream or soxr.
  const std::string only = argc > 1 ? argv[1] : "";
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };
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
  const double ours = !wanted("convert") ? 0 : best_ms(3, [&] {
    auto out = kv::convert_audio(*buf, 16000, 1);
    ours_frames = out->get().frames();
  });

  std::size_t stream_frames = 0;
  const double streamed = !wanted("stream") ? 0 : best_ms(3, [&] {
    // As live capture does: 10 ms blocks mixed to mono, pushed, output taken.
    std::vector<float> mono(480);
    auto rs = kv::new_streaming_resampler(48000, 16000, 1, 0);
    std::size_t got = 0;
    for (std::size_t pos = 0; pos < frames; pos += 480) {
      const std::size_t n = std::min<std::size_t>(480, frames - pos);
      for (std::size_t f = 0; f < n; ++f) {
        mono[f] = (stereo[2 * (pos + f)] + stereo[2 * (pos + f) + 1]) / 2.0f;
      }
      (void)rs->push(std::span<const float>(mono).subspan(0, n));
      got += rs->take_output().size();
    }
    got += std::move(*rs).finish()->size();
    stream_frames = got;
  });

  // soxr at its best on the same task: the channel mean computed block by
  // block and streamed through one converter (default high quality, one thread).
  std::size_t soxr_frames = 0;
  const double sox = !wanted("soxr") ? 0 : best_ms(3, [&] {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(48000, 16000, 1, &err, &io, &q, &rt);
    if (err) return;
    std::vector<float> out;
    out.reserve(frames / 3 + 1024);
    const std::size_t block = 1 << 14;
    std::vector<float> mono(block);
    std::vector<float> piece(block);
    for (std::size_t pos = 0; pos < frames; pos += block) {
      const std::size_t n = std::min(block, frames - pos);
      for (std::size_t f = 0; f < n; ++f) {
        mono[f] = (stereo[2 * (pos + f)] + stereo[2 * (pos + f) + 1]) / 2.0f;
      }
      std::size_t offset = 0;
      while (true) {
        std::size_t in_done = 0, out_done = 0;
        soxr_process(s, mono.data() + offset, n - offset, &in_done, piece.data(), piece.size(),
                     &out_done);
        offset += in_done;
        out.insert(out.end(), piece.begin(), piece.begin() + out_done);
        if (offset == n && out_done < piece.size()) break;
      }
    }
    while (true) {  // end of input: flush
      std::size_t out_done = 0;
      soxr_process(s, nullptr, 0, nullptr, piece.data(), piece.size(), &out_done);
      out.insert(out.end(), piece.begin(), piece.begin() + out_done);
      if (out_done == 0) break;
    }
    soxr_delete(s);
    soxr_frames = out.size();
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
