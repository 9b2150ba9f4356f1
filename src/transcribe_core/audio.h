// The in-memory audio of the speech pipeline and its conversion to the format a
// stage expects.
//
//   auto buf = kv::new_audio_buffer(std::move(samples), 48000, 2);
//   if (!buf) return buf.error();
//   auto mono = kv::convert_audio(*buf, 16000, 1);   // ConvertedAudio or error
//   if (!mono) return mono.error();
//   consume(mono->get());
//
// Every operation is a plain synchronous function; failures are returned as
// TranscribeCoreError values (never thrown). Buffers are immutable once built and
// may be read from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "transcribe_core/core_error.h"

namespace kv {

// The sample format a stage expects. Debug form: "AudioSpec { sample_rate: 16000, channels: 1 }".
struct AudioSpec {
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;

  friend bool operator==(const AudioSpec&, const AudioSpec&) = default;
};
std::string audio_spec_debug(const AudioSpec& spec);
inline std::ostream& operator<<(std::ostream& os, const AudioSpec& s) {
  return os << audio_spec_debug(s);
}

// Interleaved 32-bit float frames: sample of channel c in frame f is at
// f * channels + c. Invariants (kept by every operation): sample_rate > 0,
// channels > 0, samples().size() is a multiple of channels. Zero frames is valid.
class AudioBuffer {
 public:
  const std::vector<float>& samples() const { return samples_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  AudioSpec spec() const { return {sample_rate_, channels_}; }
  std::size_t frames() const { return channels_ == 0 ? 0 : samples_.size() / channels_; }
  bool empty() const { return samples_.empty(); }
  // Gives the samples away; the buffer is left empty.
  std::vector<float> take_samples() && { return std::move(samples_); }

 private:
  friend CoreResult<AudioBuffer> new_audio_buffer(std::vector<float>, std::uint32_t, std::uint16_t);
  AudioBuffer(std::vector<float> s, std::uint32_t rate, std::uint16_t ch)
      : samples_(std::move(s)), sample_rate_(rate), channels_(ch) {}

  std::vector<float> samples_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
};

// Checks in this order: rate 0, channels 0, a sample count that is not a
// multiple of the channel count. On error the samples are released.
CoreResult<AudioBuffer> new_audio_buffer(std::vector<float> samples, std::uint32_t sample_rate,
                                         std::uint16_t channels);

// frames / sample_rate.
double audio_duration_secs(const AudioBuffer& audio);
// frames / sample_rate * 1000, rounded half away from zero, saturated to u64.
std::uint64_t audio_duration_ms(const AudioBuffer& audio);

// A copy of the frames floor(start_ms*rate/1000) .. min(frames, ceil(end_ms*rate/1000));
// empty (same rate and channels) when end_ms <= start_ms or nothing is selected.
CoreResult<AudioBuffer> slice_audio_ms(const AudioBuffer& audio, std::uint64_t start_ms,
                                       std::uint64_t end_ms);

// The result of convert_audio: either the caller's own buffer (no copy was made,
// the input must outlive this value) or a converted copy that this value owns.
class ConvertedAudio {
 public:
  const AudioBuffer& get() const { return owned_ ? *owned_ : *borrowed_; }
  const AudioBuffer& operator*() const { return get(); }
  const AudioBuffer* operator->() const { return &get(); }
  bool is_borrowed() const { return !owned_.has_value(); }
  // An owned buffer: the converted one, or a copy of the borrowed input.
  AudioBuffer into_owned() &&;

  static ConvertedAudio borrowed(const AudioBuffer& in) { return ConvertedAudio(&in); }
  static ConvertedAudio owned(AudioBuffer out) { return ConvertedAudio(std::move(out)); }

 private:
  explicit ConvertedAudio(const AudioBuffer* b) : borrowed_(b) {}
  explicit ConvertedAudio(AudioBuffer b) : owned_(std::move(b)) {}
  const AudioBuffer* borrowed_ = nullptr;
  std::optional<AudioBuffer> owned_;
};

// Converts to (target_rate, target_channels): channels are averaged per frame
// (and the mean repeated for more than one target channel), then the rate is
// converted with StreamingResampler. N input frames give exactly
// ceil(N * target_rate / source_rate) frames. Returns the input itself when
// nothing changes.
CoreResult<ConvertedAudio> convert_audio(const AudioBuffer& audio, std::uint32_t target_rate,
                                         std::uint16_t target_channels);
inline CoreResult<ConvertedAudio> convert_audio(const AudioBuffer& audio, AudioSpec spec) {
  return convert_audio(audio, spec.sample_rate, spec.channels);
}

}  // namespace kv
