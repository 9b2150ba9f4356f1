// What a capture callback does with the device's block: each sample to a float
// by its format, and each frame to the mean of its channels.
//
//   auto mono = channel_means(InputSamples(std::span<const float>(buf, n)), 2);
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/audio/audio_host.h"

namespace kv::recording {

inline float sample_to_float(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
inline float sample_to_float(std::int32_t x) {
  return static_cast<float>(static_cast<double>(x) / 2147483648.0);
}
inline float sample_to_float(std::uint16_t x) {
  return static_cast<float>(static_cast<int>(x) - 32768) / 32768.0f;
}
inline float sample_to_float(float x) { return x; }

// Frames of `channels` samples (a trailing incomplete frame is dropped), each
// the sum of its converted values in channel order divided by the count.
// `channels` 0 gives nothing.
std::vector<float> channel_means(const platform::audio::InputSamples& block,
                                 std::uint16_t channels);

}  // namespace kv::recording
