/*
 * Averages interleaved device samples into mono floats, whichever sample format the block holds.
 */
#include "recording/sample_convert.h"

#include <variant>

namespace kv::recording {

std::vector<float> channel_means(const platform::audio::InputSamples& block,
                                 std::uint16_t channels) {
  std::vector<float> out;
  if (channels == 0) return out;
  // The element type of the held alternative picks the sample_to_float overload.
  std::visit(
      [&](auto samples) {
        // Integer division: 7 samples in 2 channels make 3 frames, the last sample unread.
        const std::size_t frames = samples.size() / channels;
        out.resize(frames);
        const float n = static_cast<float>(channels);
        for (std::size_t f = 0; f < frames; ++f) {
          float sum = 0.0f;
          for (std::size_t c = 0; c < channels; ++c)
            sum += sample_to_float(samples[f * channels + c]);
          out[f] = sum / n;
        }
      },
      block);
  return out;
}

}  // namespace kv::recording
