/*
 * Computes log mel filterbank features from audio samples. new_fbank_extractor works out the frame
 * sizes, mel filters and window once; the extraction methods only read them and keep their working
 * buffers in a local FrameScratch. extract_fbank conditions the whole signal before cutting it
 * into frames, while extract_fbank_frames conditions a copy of each frame. Both then pass each
 * frame to frame_features, which fills one row of the output. Dither noise comes from a generator
 * that belongs to the calling thread.
 */
#include "transcribe_core/fbank_extractor.h"

#include <fmt/format.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/log.h"

namespace kv {

constexpr const char* kFbankTarget = "kestrovale_lib::transcribe_core::fbank_extractor";

// Buffers of one extraction call, reused for every frame.
// The FFT plan lives here too: a kissfft plan keeps scratch space inside
// itself, so one shared plan cannot serve two threads at once.
struct FrameScratch {
  std::vector<char> plan_mem;
  // Points into plan_mem. Moving the struct keeps the vector's heap block and so the pointer; a
  // copy would still point into the original's memory. Stays null for an FFT size of 1.
  kiss_fftr_cfg plan = nullptr;  // forward real FFT of fft_size points (fft_size >= 2)
  std::vector<float> frame;
  std::vector<float> windowed;
  std::vector<kiss_fft_cpx> spectrum;
  std::vector<float> power;
};

namespace {

// One generator per thread needs no lock, but seed_dither_generator therefore affects only the
// thread that calls it.
thread_local std::mt19937_64 t_dither_rng{std::random_device{}()};

// Hertz to mel with the natural logarithm: 700 Hz gives 1127 * ln 2, about 781.
float mel_scale(float f) { return 1127.0f * std::log(1.0f + f / 700.0f); }

void remove_dc_and_preemphasise(float* x, std::size_t n, float coeff) {
  if (n == 0) return;
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += x[i];
  const float mean = sum / static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) x[i] -= mean;
  // Runs backwards so that x[i - 1] is still unfiltered when it is used. The first sample has no
  // predecessor and uses itself. With coeff 0.5, {1, 3} becomes {-1, 1} after the mean is removed,
  // then {-0.5, 1.5}.
  for (std::size_t i = n - 1; i > 0; --i) x[i] -= coeff * x[i - 1];
  x[0] -= coeff * x[0];
}

}  // namespace

std::string_view fbank_window_name(FbankWindow w) {
  return w == FbankWindow::Povey ? "Povey" : "Hamming";
}

void add_dither(float dither, std::span<float> samples) {
  const double sd = static_cast<double>(dither);
  // Made anew on each call, so no value cached by an earlier call leaks in and a seeded run can be
  // repeated.
  std::normal_distribution<double> standard(0.0, 1.0);
  for (float& s : samples) {
    const double v = standard(t_dither_rng) * sd + 0.0;
    s += static_cast<float>(v);
  }
}

void seed_dither_generator(std::uint64_t seed) { t_dither_rng.seed(seed); }

FbankExtractor::FbankExtractor(const FbankExtractor&) = default;
FbankExtractor& FbankExtractor::operator=(const FbankExtractor&) = default;
FbankExtractor::FbankExtractor(FbankExtractor&&) noexcept = default;
FbankExtractor& FbankExtractor::operator=(FbankExtractor&&) noexcept = default;
FbankExtractor::~FbankExtractor() = default;

FbankExtractor new_fbank_extractor(float sample_rate, std::size_t n_mels, float dither,
                                   FbankWindow window) {
  FbankExtractor fb;
  // 25 ms and 10 ms: at 16000 Hz, 400 and 160 samples, with an FFT size of 512 below. max() turns
  // a negative or NaN rate into 0 before the conversion to an unsigned type.
  fb.frame_length_ = static_cast<std::size_t>(std::max(0.0f, 0.025f * sample_rate));
  fb.frame_shift_ = static_cast<std::size_t>(std::max(0.0f, 0.01f * sample_rate));
  // At least one sample each, so framing never divides by zero.
  fb.frame_length_ = std::max<std::size_t>(fb.frame_length_, 1);
  fb.frame_shift_ = std::max<std::size_t>(fb.frame_shift_, 1);
  fb.fft_size_ = 1;
  while (fb.fft_size_ < fb.frame_length_) fb.fft_size_ *= 2;
  fb.n_mels_ = n_mels;
  fb.dither_ = dither;
  fb.window_ = window;

  KV_DEBUG(kFbankTarget,
           "初始化 Fbank 提取器（对齐kaldi_native_fbank）: sr={}, frame_len={}, frame_shift={}, "
           "fft={}, n_mels={}, dither={}, window={}",
           sample_rate, fb.frame_length_, fb.frame_shift_, fb.fft_size_, n_mels, dither,
           fbank_window_name(window));

  // Mel filters.
  const float low = mel_scale(20.0f);
  const float high = mel_scale(sample_rate / 2.0f);
  // n_mels + 1 steps span the range from 20 Hz to half the sample rate. Filter b uses edges b, b +
  // 1 and b + 2, so neighbouring triangles overlap.
  const float d = (high - low) / static_cast<float>(n_mels + 1);
  // The bin at half the sample rate is left out: an FFT size of 512 gives 256 bins, 31.25 Hz apart
  // at 16000 Hz.
  const std::size_t bins = fb.fft_size_ / 2;
  const float bin_hz = sample_rate / static_cast<float>(fb.fft_size_);
  std::vector<float> bin_mel(bins);
  for (std::size_t i = 0; i < bins; ++i) bin_mel[i] = mel_scale(static_cast<float>(i) * bin_hz);
  fb.mel_filters_.reserve(n_mels);
  for (std::size_t b = 0; b < n_mels; ++b) {
    const float left = low + static_cast<float>(b) * d;
    const float centre = low + static_cast<float>(b + 1) * d;
    const float right = low + static_cast<float>(b + 2) * d;
    MelFilter filter;
    std::vector<float> w(bins, 0.0f);
    std::size_t first = bins, last = 0;
    for (std::size_t i = 0; i < bins; ++i) {
      const float m = bin_mel[i];
      if (left < m && m < right) {
        w[i] = m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre);
        first = std::min(first, i);
        last = std::max(last, i);
      }
    }
    // A filter narrower than the bin spacing can fall between two bins. It gets a single zero
    // weight, which keeps one filter per mel band.
    if (first == bins) {
      filter.first_bin = 0;
      filter.weights = {0.0f};
    } else {
      filter.first_bin = first;
      filter.weights.assign(w.begin() + static_cast<std::ptrdiff_t>(first),
                            w.begin() + static_cast<std::ptrdiff_t>(last + 1));
    }
    fb.mel_filters_.push_back(std::move(filter));
  }

  // Window.
  const std::size_t n = fb.frame_length_;
  fb.window_coeffs_.resize(n);
  // The general formula would divide by n - 1 = 0.
  if (n == 1) {
    fb.window_coeffs_[0] = 1.0f;
  } else {
    const float two_pi = 6.28318530717958647692f;
    for (std::size_t i = 0; i < n; ++i) {
      const float a = two_pi * static_cast<float>(i) / static_cast<float>(n - 1);
      // The Povey window is a Hann window raised to 0.85 and falls to about 0 at its ends; Hamming
      // stops at 0.08.
      fb.window_coeffs_[i] = window == FbankWindow::Povey
                                 ? std::pow(0.5f - 0.5f * std::cos(a), 0.85f)
                                 : 0.54f - 0.46f * std::cos(a);
    }
  }
  return fb;
}

std::size_t FbankExtractor::num_frames(std::size_t samples) const {
  // Also keeps the unsigned subtraction below from wrapping. Only whole frames count: 16000
  // samples with length 400 and shift 160 give 15600 / 160 + 1 = 98, and the tail is dropped.
  if (samples < frame_length_) return 0;
  return (samples - frame_length_) / frame_shift_ + 1;
}

void FbankExtractor::frame_features(const float* frame, FrameScratch& s, float* out) const {
  const std::size_t bins = fft_size_ / 2;
  if (s.plan) {
    // Samples beyond the frame length stay zero, padding for example 400 samples to 512.
    std::fill(s.windowed.begin(), s.windowed.end(), 0.0f);
    for (std::size_t i = 0; i < frame_length_; ++i) s.windowed[i] = frame[i] * window_coeffs_[i];
    kiss_fftr(s.plan, s.windowed.data(), s.spectrum.data());
    for (std::size_t i = 0; i < bins; ++i) {
      const kiss_fft_cpx c = s.spectrum[i];
      s.power[i] = c.r * c.r + c.i * c.i;
    }
  }
  for (std::size_t b = 0; b < n_mels_; ++b) {
    const MelFilter& f = mel_filters_[b];
    float sum = 0.0f;
    // With an FFT size of 1 there are no bins, so the empty power buffer is not touched and each
    // band gets the floor value.
    if (f.first_bin < bins) {
      const std::size_t len = std::min<std::size_t>(f.weights.size(), bins - f.first_bin);
      const float* p = s.power.data() + f.first_bin;
      for (std::size_t k = 0; k < len; ++k) sum += f.weights[k] * p[k];
    }
    // The floor keeps silence finite: ln(1e-10) is about -23.03.
    out[b] = std::log(std::max(sum, 1e-10f));
  }
}

namespace {
FrameScratch make_scratch(std::size_t frame_length, std::size_t fft_size) {
  FrameScratch s;
  s.frame.resize(frame_length);
  s.windowed.resize(std::max<std::size_t>(fft_size, 2));
  s.spectrum.resize(fft_size / 2 + 1);
  s.power.assign(fft_size / 2, 0.0f);
  if (fft_size >= 2) {
    std::size_t len = 0;
    // The first call, without memory, only asks for the size; the second builds the plan inside
    // plan_mem, so the vector frees it. kissfft's real transform needs an even size, which a power
    // of two from 2 upwards is.
    kiss_fftr_alloc(static_cast<int>(fft_size), 0, nullptr, &len);
    s.plan_mem.resize(len);
    s.plan = kiss_fftr_alloc(static_cast<int>(fft_size), 0, s.plan_mem.data(), &len);
  }
  return s;
}
}  // namespace

TextResult<FeatureMatrix> FbankExtractor::extract_fbank(std::vector<float> samples) const {
  // The parameter is the method's own copy, so it is scaled in place; 0.5 becomes 16384. Dither is
  // added after this step, so its amount is in 16-bit sample units.
  for (float& x : samples) x *= 32768.0f;
  if (dither_ > 0.0f) add_dither(dither_, samples);
  if (samples.size() < frame_length_) return Err(std::string("音频太短，无法提取特征"));
  if (remove_dc_offset_) {
    // Runs over the whole signal, so the first sample of a later frame is filtered with its real
    // predecessor.
    remove_dc_and_preemphasise(samples.data(), samples.size(), preemph_coeff_);
  }
  const std::size_t frames = num_frames(samples.size());
  FeatureMatrix out(frames, n_mels_);
  FrameScratch s = make_scratch(frame_length_, fft_size_);
  for (std::size_t t = 0; t < frames; ++t) {
    frame_features(samples.data() + t * frame_shift_, s, out.data.data() + t * n_mels_);
  }
  KV_TRACE(kFbankTarget, "Fbank 特征提取完成: {} 帧 x {} 维", frames, n_mels_);
  return out;
}

FeatureMatrix FbankExtractor::extract_fbank_frames(std::span<const float> samples) const {
  const std::size_t frames = num_frames(samples.size());
  FeatureMatrix out(frames, n_mels_);
  FrameScratch s = make_scratch(frame_length_, fft_size_);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = samples.data() + t * frame_shift_;
    // Frames can overlap, so each is conditioned in a copy; working in place would filter shared
    // samples twice. Input shorter than one frame gives a matrix with no rows, not an error.
    for (std::size_t i = 0; i < frame_length_; ++i) s.frame[i] = src[i] * 32768.0f;
    if (dither_ > 0.0f) add_dither(dither_, s.frame);
    remove_dc_and_preemphasise(s.frame.data(), frame_length_, preemph_coeff_);
    frame_features(s.frame.data(), s, out.data.data() + t * n_mels_);
  }
  KV_TRACE(kFbankTarget, "Fbank 特征提取完成: {} 帧 x {} 维", frames, n_mels_);
  return out;
}

}  // namespace kv
