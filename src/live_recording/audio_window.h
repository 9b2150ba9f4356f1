// The recorder's window of audio not yet cut: a queue of at most `capacity`
// samples (300 s at 16 kHz) with the absolute index of its first sample, and
// the index at which the current detector stream began. Absolute indices count
// every sample received since the recorder was built, so index / 16 is the
// recording's timeline in ms (paused time excluded).
//
//   AudioWindow w;
//   w.begin_stream();                       // origin = samples so far
//   w.append(chunk);
//   auto cut = w.cut(range.start_ms, range.end_ms);   // times on the stream
//
// Each cut also discards everything before the range, so the window only holds
// audio after the last cut's end. Owned by the recorder thread.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace kv::live_recording {

inline constexpr std::size_t kAudioWindowSamples = 4'800'000;

class AudioWindow {
 public:
  explicit AudioWindow(std::size_t capacity = kAudioWindowSamples) : capacity_(capacity) {}

  // Appends; the oldest samples beyond the capacity are discarded.
  void append(std::span<const float> samples);
  void begin_stream() { stream_origin_ = end(); }

  std::uint64_t window_start() const { return start_; }
  std::uint64_t length() const { return samples_.size(); }
  std::uint64_t end() const { return start_ + samples_.size(); }
  std::uint64_t stream_origin() const { return stream_origin_; }
  // end() / 16, the recorded ms.
  std::uint64_t recorded_ms() const { return end() * 1000 / 16000; }

  struct Cut {
    std::uint64_t start_ms = 0;  // on the recording's timeline
    std::uint64_t end_ms = 0;
    std::vector<float> samples;
  };
  // `start_ms`, `end_ms`: from the current stream's first sample. A start that
  // has left the window is clipped to it with a warning
  // "[recording][session] segment_clipped dropped_ms=".
  Cut cut(std::uint64_t start_ms, std::uint64_t end_ms);

 private:
  std::size_t capacity_;
  std::deque<float> samples_;
  std::uint64_t start_ = 0;
  std::uint64_t stream_origin_ = 0;
};

}  // namespace kv::live_recording
