/*
 * Keeps the newest samples of a 16 kHz stream in a bounded buffer and hands out time ranges,
 * discarding everything up to each range's end.
 */
#include "live_recording/audio_window.h"

#include <algorithm>

#include "base/log.h"

namespace kv::live_recording {

namespace {
constexpr const char* kTarget = "kestrovale_lib::live_recording::audio_window";
}

void AudioWindow::append(std::span<const float> samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  if (samples_.size() > capacity_) {
    const std::size_t drop = samples_.size() - capacity_;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
    // start_ is the stream index of samples_.front(), so it moves with every erase at the front.
    start_ += drop;
  }
}

AudioWindow::Cut AudioWindow::cut(std::uint64_t start_ms, std::uint64_t end_ms) {
  const std::uint64_t w = start_;
  std::uint64_t s = stream_origin_ + start_ms * 16;
  std::uint64_t e = stream_origin_ + end_ms * 16;
  e = std::min(e, end());
  // Keeps e - w from wrapping when the whole range has already been dropped; the cut is then
  // empty.
  e = std::max(e, w);
  if (s < w) {
    KV_WARN(kTarget, "[recording][session] segment_clipped dropped_ms={}", (w - s) * 1000 / 16000);
    s = w;
  } else {
    s = std::min(s, e);
  }
  Cut out;
  const auto first = samples_.begin() + static_cast<std::ptrdiff_t>(s - w);
  const auto last = samples_.begin() + static_cast<std::ptrdiff_t>(e - w);
  out.samples.assign(first, last);
  // Samples before s go too, unreturned, so later cuts can't reach back past e.
  samples_.erase(samples_.begin(), last);
  start_ = e;
  out.start_ms = s / 16;
  out.end_ms = e / 16;
  return out;
}

}  // namespace kv::live_recording
