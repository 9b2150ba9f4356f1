#include "transcribe_core/streaming_resampler.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

namespace kv {
namespace {

constexpr std::size_t kRequestedChunk = 1024;
constexpr std::size_t kMaxChunkFrames = std::size_t{1} << 16;
constexpr double kPi = 3.14159265358979323846;

TranscribeCoreError core_error(std::string text) { return TranscribeCoreError(std::move(text)); }

struct FftrDeleter {
  void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
};
using FftrPlan = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftrDeleter>;

// The smallest q >= lower whose only prime factors are 2, 3 and 5.
std::size_t smooth_at_least(std::size_t lower) {
  for (std::size_t q = std::max<std::size_t>(lower, 1);; ++q) {
    std::size_t r = q;
    for (std::size_t p : {2u, 3u, 5u}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return q;
  }
}

// Overlap-add converter for one fixed chunk pair. Each chunk of chunk_in frames
// is zero-padded to fft_in points (at least 2*chunk_in, so the linear
// convolution with the chunk_in-tap windowed-sinc low-pass never wraps),
// filtered in the frequency domain, its spectrum cut or zero-extended to fft_out
// points (fft_out / fft_in = out / in exactly) and transformed back; everything
// past the first chunk_out frames overlaps the following chunks. The FFT lengths
// are q * (in / g) and q * (out / g) with q chosen so both factor into 2, 3, 5
// where the rates allow it. The filter is centred on (chunk_out/2) output
// frames, so the output lags by exactly that many frames.
class FftConverter {
 public:
  static CoreResult<std::unique_ptr<FftConverter>> create(std::size_t chunk_in,
                                                          std::size_t chunk_out,
                                                          std::uint16_t channels) {
    // Rates without a large common divisor (say 4294967291 Hz to 16000 Hz) would
    // need chunks of billions of frames; refuse them instead of exhausting memory.
    if (chunk_in > kMaxChunkFrames || chunk_out > kMaxChunkFrames) {
      return core_error("failed to create resampler: chunks of " + std::to_string(chunk_in) +
                        " input and " + std::to_string(chunk_out) +
                        " output frames exceed the limit of " + std::to_string(kMaxChunkFrames));
    }
    auto c = std::unique_ptr<FftConverter>(new FftConverter());
    c->in_ = chunk_in;
    c->out_ = chunk_out;
    c->channels_ = channels;
    const std::size_t g = std::gcd(chunk_in, chunk_out);
    const std::size_t in_unit = chunk_in / g, out_unit = chunk_out / g;
    // fft_in = q * in_unit >= 2 * chunk_in, and both lengths even.
    std::size_t q = smooth_at_least(2 * g);
    while ((q * in_unit) % 2 != 0 || (q * out_unit) % 2 != 0) q = smooth_at_least(q + 1);
    c->fft_in_ = q * in_unit;
    c->fft_out_ = q * out_unit;
    c->fwd_.reset(kiss_fftr_alloc(static_cast<int>(c->fft_in_), 0, nullptr, nullptr));
    c->inv_.reset(kiss_fftr_alloc(static_cast<int>(c->fft_out_), 1, nullptr, nullptr));
    if (!c->fwd_ || !c->inv_) {
      return core_error("failed to create resampler: FFT plan of " + std::to_string(c->fft_in_) +
                        " or " + std::to_string(c->fft_out_) + " points could not be made");
    }
    c->design_filter();
    c->time_in_.assign(c->fft_in_, 0.0f);
    c->spec_in_.assign(c->fft_in_ / 2 + 1, kiss_fft_cpx{0, 0});
    c->spec_out_.assign(c->fft_out_ / 2 + 1, kiss_fft_cpx{0, 0});
    c->time_out_.assign(c->fft_out_, 0.0f);
    c->acc_.assign(static_cast<std::size_t>(channels) * c->fft_out_, 0.0f);
    return c;
  }

  // Converts one chunk of chunk_in interleaved frames of `in` into exactly
  // chunk_out interleaved frames of `out`.
  void process(const float* in, float* out) {
    const std::size_t ch = channels_;
    const std::size_t bins = std::min(fft_in_, fft_out_) / 2;
    for (std::size_t c = 0; c < ch; ++c) {
      for (std::size_t f = 0; f < in_; ++f) time_in_[f] = in[f * ch + c];
      std::fill(time_in_.begin() + static_cast<std::ptrdiff_t>(in_), time_in_.end(), 0.0f);
      kiss_fftr(fwd_.get(), time_in_.data(), spec_in_.data());
      for (std::size_t k = 0; k < bins; ++k) {
        const kiss_fft_cpx x = spec_in_[k];
        const kiss_fft_cpx h = filter_[k];
        spec_out_[k].r = x.r * h.r - x.i * h.i;
        spec_out_[k].i = x.r * h.i + x.i * h.r;
      }
      for (std::size_t k = bins; k < spec_out_.size(); ++k) spec_out_[k] = kiss_fft_cpx{0, 0};
      kiss_fftri(inv_.get(), spec_out_.data(), time_out_.data());
      float* acc = acc_.data() + c * fft_out_;
      for (std::size_t m = 0; m < fft_out_; ++m) acc[m] += time_out_[m];
      for (std::size_t m = 0; m < out_; ++m) out[m * ch + c] = acc[m];
      std::copy(acc + out_, acc + fft_out_, acc);
      std::fill(acc + (fft_out_ - out_), acc + fft_out_, 0.0f);
    }
  }

 private:
  FftConverter() = default;

  void design_filter() {
    const std::size_t n_taps = in_;
    const double ratio = static_cast<double>(out_) / static_cast<double>(in_);
    // Cutoff in cycles per input sample, below the lower Nyquist frequency by
    // the half-width of the window's main lobe.
    const double nyquist = 0.5 * std::min(1.0, ratio);
    const double cutoff = std::max(nyquist - 4.5 / static_cast<double>(n_taps), 0.25 * nyquist);
    // Centre in input samples: chunk_out/2 output frames.
    const double centre = static_cast<double>(out_ / 2) / ratio;
    const double half_width = std::max(centre, static_cast<double>(n_taps - 1) - centre) + 1.0;
    std::vector<double> h(n_taps);
    double sum = 0.0;
    for (std::size_t n = 0; n < n_taps; ++n) {
      const double t = static_cast<double>(n) - centre;
      const double x = 2.0 * cutoff * t;
      const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
      // 4-term Blackman-Harris over [-half_width, half_width].
      const double u = (t + half_width) / (2.0 * half_width);
      const double a = 2.0 * kPi * u;
      const double w =
          0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
      h[n] = sinc * w;
      sum += h[n];
    }
    // Unity gain at DC, and the inverse transform's 1/fft_in folded in.
    const double scale = 1.0 / (sum * static_cast<double>(fft_in_));
    std::vector<float> taps(fft_in_, 0.0f);
    for (std::size_t n = 0; n < n_taps; ++n) taps[n] = static_cast<float>(h[n] * scale);
    filter_.assign(fft_in_ / 2 + 1, kiss_fft_cpx{0, 0});
    kiss_fftr(fwd_.get(), taps.data(), filter_.data());
  }

  std::size_t in_ = 0;
  std::size_t out_ = 0;
  std::uint16_t channels_ = 1;
  FftrPlan fwd_;
  FftrPlan inv_;
  std::vector<kiss_fft_cpx> filter_;
  std::vector<float> time_in_;
  std::vector<kiss_fft_cpx> spec_in_;
  std::vector<kiss_fft_cpx> spec_out_;
  std::vector<float> time_out_;
  std::vector<float> acc_;  // per channel: fft_out frames being summed
  std::size_t fft_in_ = 0;
  std::size_t fft_out_ = 0;
};

}  // namespace

ResamplerChunkGeometry resampler_chunk_geometry(std::uint32_t in_rate, std::uint32_t out_rate) {
  if (in_rate == 0 || out_rate == 0) return {};
  const std::uint64_t g = std::gcd(in_rate, out_rate);
  const std::uint64_t in_unit = in_rate / g;
  const std::uint64_t out_unit = out_rate / g;
  const std::uint64_t k = std::max<std::uint64_t>(1, (kRequestedChunk + in_unit - 1) / in_unit);
  return {static_cast<std::size_t>(k * in_unit), static_cast<std::size_t>(k * out_unit)};
}

struct StreamingResampler::Impl {
  std::uint16_t channels = 1;
  std::size_t chunk_in = 0;
  std::size_t chunk_out = 0;
  std::vector<float> pending;
  std::vector<float> scratch;
  std::vector<float> last_chunk;  // a padded final chunk
  std::vector<float> output;
  std::unique_ptr<FftConverter> converter;  // null: pass-through
  std::uint64_t drained_samples = 0;
  std::uint64_t pushed_frames = 0;
  std::size_t delay_frames = 0;

  // One chunk: whole (last = false) or the first partial_frames of a padded one.
  CoreStatus resample_chunk(std::span<const float> samples, bool last, std::size_t partial_frames) {
    if (samples.size() % channels != 0) {
      return core_error("invalid resampler input: " + std::to_string(samples.size()) +
                        " samples are not whole frames of " + std::to_string(channels) +
                        " channels");
    }
    if (scratch.size() != chunk_out * channels) {
      return core_error("invalid resampler output: buffer of " + std::to_string(scratch.size()) +
                        " samples, expected " + std::to_string(chunk_out * channels));
    }
    const std::size_t frames_given = samples.size() / channels;
    if (last) {
      // The first partial_frames frames, then silence to a whole chunk.
      const std::size_t frames = std::min({partial_frames, chunk_in, frames_given});
      last_chunk.assign(chunk_in * channels, 0.0f);
      std::copy(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(frames * channels),
                last_chunk.begin());
      converter->process(last_chunk.data(), scratch.data());
    } else {
      if (frames_given != chunk_in) {
        return core_error("failed to resample audio: chunk of " + std::to_string(frames_given) +
                          " frames, expected " + std::to_string(chunk_in));
      }
      converter->process(samples.data(), scratch.data());
    }
    const std::size_t d = std::min(chunk_out, delay_frames);
    delay_frames -= d;
    output.insert(output.end(), scratch.begin() + static_cast<std::ptrdiff_t>(d * channels),
                  scratch.end());
    return {};
  }
};

StreamingResampler::StreamingResampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamingResampler::StreamingResampler(StreamingResampler&&) noexcept = default;
StreamingResampler& StreamingResampler::operator=(StreamingResampler&&) noexcept = default;
StreamingResampler::~StreamingResampler() = default;

bool StreamingResampler::passthrough() const { return !impl_->converter; }
std::size_t StreamingResampler::chunk_in() const { return impl_->chunk_in; }
std::size_t StreamingResampler::chunk_out() const { return impl_->chunk_out; }
std::size_t StreamingResampler::delay_frames() const { return impl_->delay_frames; }
std::uint16_t StreamingResampler::channels() const { return impl_->channels; }

CoreResult<StreamingResampler> new_streaming_resampler(std::uint32_t in_rate,
                                                       std::uint32_t out_rate,
                                                       std::uint16_t channels,
                                                       std::size_t expected_input_frames) {
  if (in_rate == 0) return core_error("audio sample_rate must be greater than 0");
  if (channels == 0) return core_error("audio channels must be greater than 0");
  if (out_rate == 0) return core_error("audio sample_rate must be greater than 0");
  auto impl = std::make_unique<StreamingResampler::Impl>();
  impl->channels = channels;
  if (in_rate == out_rate) {
    impl->output.reserve(expected_input_frames * channels);
    return StreamingResampler(std::move(impl));
  }
  const ResamplerChunkGeometry geo = resampler_chunk_geometry(in_rate, out_rate);
  impl->chunk_in = geo.chunk_in;
  impl->chunk_out = geo.chunk_out;
  auto conv = FftConverter::create(geo.chunk_in, geo.chunk_out, channels);
  if (!conv) return std::move(conv).error();
  impl->converter = std::move(*conv);
  impl->scratch.assign(geo.chunk_out * channels, 0.0f);
  const unsigned __int128 expected_out =
      (static_cast<unsigned __int128>(expected_input_frames) * out_rate + in_rate - 1) / in_rate;
  impl->output.reserve(static_cast<std::size_t>((expected_out + geo.chunk_out) * channels));
  impl->pending.reserve(geo.chunk_in * channels);
  impl->delay_frames = geo.chunk_out / 2;
  return StreamingResampler(std::move(impl));
}

CoreStatus StreamingResampler::push(std::span<const float> samples) {
  Impl& s = *impl_;
  if (!s.converter) {
    s.output.insert(s.output.end(), samples.begin(), samples.end());
    return {};
  }
  s.pushed_frames += samples.size() / s.channels;
  const std::size_t c = s.chunk_in * s.channels;
  std::size_t pos = 0;
  if (!s.pending.empty()) {
    const std::size_t take = std::min(c - s.pending.size(), samples.size());
    s.pending.insert(s.pending.end(), samples.begin(),
                     samples.begin() + static_cast<std::ptrdiff_t>(take));
    pos = take;
    if (s.pending.size() < c) return {};
    KV_TRY_STATUS(s.resample_chunk(s.pending, false, 0));
    s.pending.clear();
  }
  while (samples.size() - pos >= c) {
    KV_TRY_STATUS(s.resample_chunk(samples.subspan(pos, c), false, 0));
    pos += c;
  }
  s.pending.insert(s.pending.end(), samples.begin() + static_cast<std::ptrdiff_t>(pos),
                   samples.end());
  return {};
}

std::vector<float> StreamingResampler::take_output() {
  std::vector<float> out;
  out.swap(impl_->output);
  impl_->drained_samples += out.size();
  return out;
}

CoreResult<std::vector<float>> StreamingResampler::finish() && {
  Impl& s = *impl_;
  if (!s.converter) return std::move(s.output);
  // ceil(pushed * chunk_out / chunk_in), in integers so the count is exact for
  // any stream length.
  const unsigned __int128 num = static_cast<unsigned __int128>(s.pushed_frames) * s.chunk_out;
  const unsigned __int128 target_frames = (num + s.chunk_in - 1) / s.chunk_in;
  const unsigned __int128 want = target_frames * s.channels;
  const std::uint64_t target_samples =
      want > s.drained_samples ? static_cast<std::uint64_t>(want - s.drained_samples) : 0;
  if (!s.pending.empty()) {
    const std::size_t partial = s.pending.size() / s.channels;
    KV_TRY_STATUS(s.resample_chunk(s.pending, true, partial));
    s.pending.clear();
  }
  if (s.output.size() < target_samples) {
    while (s.output.size() < target_samples) {
      KV_TRY_STATUS(s.resample_chunk({}, true, 0));
    }
  }
  s.output.resize(std::min<std::uint64_t>(s.output.size(), target_samples));
  return std::move(s.output);
}

}  // namespace kv
