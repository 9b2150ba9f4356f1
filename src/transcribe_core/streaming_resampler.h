// A synchronous sample-rate converter fed in pieces of any size, used for whole
// buffers (convert_audio) and chunk by chunk by live capture.
//
//   auto rs = kv::new_streaming_resampler(48000, 16000, 1, 0);
//   for (block : capture) { rs->push(block); deliver(rs->take_output()); }
//   auto tail = std::move(*rs).finish();
//
// Input is converted in fixed chunks of chunk_in() frames per channel, each
// giving exactly chunk_out() frames; the converter lags by chunk_out()/2 output
// frames, which are dropped from the start of the stream. Over a stream the
// samples taken plus the result of finish() are exactly
// ceil(input frames * out_rate / in_rate) frames. Equal rates pass samples through.
// Owned by one thread; not copyable. After an error of push() or finish() the
// state is unspecified and the converter must be dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "transcribe_core/core_error.h"

namespace kv {

// Input and output frames per chunk for two different rates: the smallest
// multiple of in/gcd not below 1024, and the matching output count.
struct ResamplerChunkGeometry {
  std::size_t chunk_in = 0;
  std::size_t chunk_out = 0;
};
ResamplerChunkGeometry resampler_chunk_geometry(std::uint32_t in_rate, std::uint32_t out_rate);

class StreamingResampler {
 public:
  StreamingResampler(StreamingResampler&&) noexcept;
  StreamingResampler& operator=(StreamingResampler&&) noexcept;
  StreamingResampler(const StreamingResampler&) = delete;
  StreamingResampler& operator=(const StreamingResampler&) = delete;
  ~StreamingResampler();

  // Interleaved samples of the configured channel count.
  CoreStatus push(std::span<const float> samples);
  // The converted samples so far; the internal output is left empty.
  std::vector<float> take_output();
  // Flushes the stream (pads with silence) and returns the remaining samples.
  CoreResult<std::vector<float>> finish() &&;

  bool passthrough() const;
  std::size_t chunk_in() const;   // 0 in pass-through
  std::size_t chunk_out() const;  // 0 in pass-through
  std::size_t delay_frames() const;
  std::uint16_t channels() const;

  struct Impl;

 private:
  friend CoreResult<StreamingResampler> new_streaming_resampler(std::uint32_t, std::uint32_t,
                                                                std::uint16_t, std::size_t);
  explicit StreamingResampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks in this order: in_rate 0, channels 0, out_rate 0. Rates with so small
// a common divisor that a chunk would exceed 65536 frames (for example a prime
// rate) fail with "failed to create resampler: ...".
// expected_input_frames is a capacity hint (0 when unknown).
CoreResult<StreamingResampler> new_streaming_resampler(std::uint32_t in_rate,
                                                       std::uint32_t out_rate,
                                                       std::uint16_t channels,
                                                       std::size_t expected_input_frames);

}  // namespace kv
