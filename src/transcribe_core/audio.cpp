/*
 * Builds, measures, cuts and converts buffers of interleaved float samples, where one frame holds
 * one sample per channel. Buffers made here pass through new_audio_buffer, which checks rate,
 * channel count and whole frames. Conversion mixes the channels first and resamples afterwards, so
 * the resampler already works in the target layout. When nothing has to change, the result merely
 * refers to the caller's buffer.
 */
#include "transcribe_core/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "transcribe_core/streaming_resampler.h"

namespace kv {
namespace {
TranscribeCoreError core_error(std::string text) { return TranscribeCoreError(std::move(text)); }
}  // namespace

std::string audio_spec_debug(const AudioSpec& spec) {
  return fmt::format("AudioSpec {{ sample_rate: {}, channels: {} }}", spec.sample_rate,
                     spec.channels);
}

CoreResult<AudioBuffer> new_audio_buffer(std::vector<float> samples, std::uint32_t sample_rate,
                                         std::uint16_t channels) {
  if (sample_rate == 0) return core_error("audio sample_rate must be greater than 0");
  // Must precede the remainder below, which would otherwise divide by zero.
  if (channels == 0) return core_error("audio channels must be greater than 0");
  if (samples.size() % channels != 0) {
    const std::size_t count = samples.size();
    // Swapping with an empty vector releases the rejected samples at once, where clear() would
    // keep the capacity; the count was saved beforehand for the message.
    std::vector<float>().swap(samples);
    return core_error(
        fmt::format("audio sample count {} is not divisible by channel count {}", count, channels));
  }
  return AudioBuffer(std::move(samples), sample_rate, channels);
}

double audio_duration_secs(const AudioBuffer& audio) {
  if (audio.sample_rate() == 0) return 0.0;
  return static_cast<double>(audio.frames()) / static_cast<double>(audio.sample_rate());
}

std::uint64_t audio_duration_ms(const AudioBuffer& audio) {
  if (audio.sample_rate() == 0) return 0;
  const double ms = std::round(audio_duration_secs(audio) * 1000.0);  // half away from zero
  // Written as a negation so that NaN would also give 0.
  if (!(ms > 0.0)) return 0;
  // The bound is 2^64; converting a double that large to a 64-bit integer is undefined, so the
  // result saturates.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// The start is rounded down and the end up, so partly covered frames are kept. At 44100 Hz, 1 to 2
// ms gives frames 44 (from 44.1) up to but excluding 89 (from 88.2). Neighbouring slices can
// therefore share a frame.
CoreResult<AudioBuffer> slice_audio_ms(const AudioBuffer& audio, std::uint64_t start_ms,
                                       std::uint64_t end_ms) {
  // An empty or reversed range is no error: it yields an empty buffer with the same rate and
  // channels.
  if (end_ms <= start_ms || audio.empty()) {
    return new_audio_buffer({}, audio.sample_rate(), audio.channels());
  }
  using u128 = unsigned __int128;
  const u128 rate = audio.sample_rate();
  // The product of a 64-bit time and the rate can exceed 64 bits, hence the 128-bit arithmetic.
  const u128 start_frame = static_cast<u128>(start_ms) * rate / 1000;
  u128 end_frame = (static_cast<u128>(end_ms) * rate + 999) / 1000;
  end_frame = std::min<u128>(end_frame, audio.frames());
  // Catches a start at or past the end of the audio, and keeps the iterators below within the
  // samples.
  if (end_frame <= start_frame) return new_audio_buffer({}, audio.sample_rate(), audio.channels());
  const std::size_t ch = audio.channels();
  const auto begin = audio.samples().begin() + static_cast<std::ptrdiff_t>(start_frame * ch);
  const auto end = audio.samples().begin() + static_cast<std::ptrdiff_t>(end_frame * ch);
  return new_audio_buffer(std::vector<float>(begin, end), audio.sample_rate(), audio.channels());
}

// Consumes the object: an owned buffer is moved out without copying, a borrowed one is duplicated
// and its source left untouched.
AudioBuffer ConvertedAudio::into_owned() && {
  if (owned_) return std::move(*owned_);
  // A copy of a valid buffer is valid.
  return std::move(
      *new_audio_buffer(borrowed_->samples(), borrowed_->sample_rate(), borrowed_->channels()));
}

namespace {
// Frames [begin, end) of `in` reduced to their channel mean, each mean written
// target_channels times.
void mix_frames(const AudioBuffer& in, std::size_t begin, std::size_t end,
                std::uint16_t target_channels, float* out) {
  // The caller must provide room for (end - begin) * target_channels floats at out.
  const std::size_t ch = in.channels();
  const float* src = in.samples().data();
  if (ch == 2 && target_channels == 1) {
    // The common case, kept simple enough to vectorise; x / 2 == x * 0.5 exactly.
    for (std::size_t f = begin; f < end; ++f) *out++ = (src[2 * f] + src[2 * f + 1]) * 0.5f;
    return;
  }
  const float divisor = static_cast<float>(ch);
  for (std::size_t f = begin; f < end; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += src[f * ch + c];
    const float mean = sum / divisor;
    for (std::size_t t = 0; t < target_channels; ++t) *out++ = mean;
  }
}
}  // namespace

CoreResult<ConvertedAudio> convert_audio(const AudioBuffer& audio, std::uint32_t target_rate,
                                         std::uint16_t target_channels) {
  if (target_rate == 0) return core_error("audio sample_rate must be greater than 0");
  if (target_channels == 0) return core_error("audio channels must be greater than 0");

  const bool remix = audio.channels() != target_channels;
  if (audio.sample_rate() == target_rate) {
    // No samples are copied, so the caller's buffer must outlive the result unless into_owned is
    // called.
    if (!remix) return ConvertedAudio::borrowed(audio);
    std::vector<float> mixed(audio.frames() * target_channels);
    mix_frames(audio, 0, audio.frames(), target_channels, mixed.data());
    auto buf = new_audio_buffer(std::move(mixed), audio.sample_rate(), target_channels);
    if (!buf) return std::move(buf).error();
    return ConvertedAudio::owned(std::move(*buf));
  }

  // Takes the target channel count because whatever is pushed has already been mixed to it.
  auto rs =
      new_streaming_resampler(audio.sample_rate(), target_rate, target_channels, audio.frames());
  if (!rs) return std::move(rs).error();
  if (!remix) {
    if (auto st = rs->push(audio.samples()); !st) return std::move(st).error();
  } else {
    // The mixed signal goes to the converter block by block rather than as a
    // second whole-length buffer; the converter's output does not depend on
    // how its input is divided.
    constexpr std::size_t kBlockFrames = 1 << 14;
    // One block is reused for the whole input, so the extra memory stays at 16384 frames whatever
    // the length.
    std::vector<float> block(kBlockFrames * target_channels);
    for (std::size_t f = 0; f < audio.frames(); f += kBlockFrames) {
      // The last block may be shorter: 40000 frames go in as 16384, 16384 and 7232. Only n frames
      // are pushed, since the rest of the block still holds older samples.
      const std::size_t n = std::min(kBlockFrames, audio.frames() - f);
      mix_frames(audio, f, f + n, target_channels, block.data());
      auto st = rs->push(std::span<const float>(block.data(), n * target_channels));
      if (!st) return std::move(st).error();
    }
  }
  // Comes after the last push and consumes the resampler, handing over the complete output.
  auto out = std::move(*rs).finish();
  if (!out) return std::move(out).error();
  auto buf = new_audio_buffer(std::move(*out), target_rate, target_channels);
  if (!buf) return std::move(buf).error();
  return ConvertedAudio::owned(std::move(*buf));
}

}  // namespace kv
