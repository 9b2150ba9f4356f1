// Log-mel filter-bank features in the Kaldi recipe (single precision), 25 ms
// frames every 10 ms.
//
//   auto fb = kv::new_fbank_extractor(16000.0f, 80, 0.0f, kv::FbankWindow::Povey);
//   auto feats = fb.extract_fbank(std::move(samples));   // FeatureMatrix or
//   "音频太短，无法提取特征"
//
// extract_fbank removes the DC offset and pre-emphasises over the whole signal;
// extract_fbank_frames does both per frame (the streaming detector's variant, and
// the Kaldi filter bank's own definition). The extractor is immutable after
// construction and may be shared between threads; dither draws from the calling
// thread's own generator.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "transcribe_core/core_error.h"
#include "transcribe_core/feature_matrix.h"

namespace kv {

enum class FbankWindow : int { Hamming = 0, Povey = 1 };
std::string_view fbank_window_name(FbankWindow w);  // "Hamming" / "Povey"

// One triangular filter: weights of the power bins first_bin, first_bin + 1, ...
struct MelFilter {
  std::vector<float> weights;
  std::uint64_t first_bin = 0;
};

class FbankExtractor {
 public:
  FbankExtractor(const FbankExtractor&);
  FbankExtractor& operator=(const FbankExtractor&);
  FbankExtractor(FbankExtractor&&) noexcept;
  FbankExtractor& operator=(FbankExtractor&&) noexcept;
  ~FbankExtractor();

  // Whole utterance: samples nominally in -1..1 (scaled by 32768 here).
  TextResult<FeatureMatrix> extract_fbank(std::vector<float> samples) const;
  // Frame by frame; zero rows when shorter than one frame. `samples` is not changed.
  FeatureMatrix extract_fbank_frames(std::span<const float> samples) const;

  std::size_t frame_length() const { return frame_length_; }
  std::size_t frame_shift() const { return frame_shift_; }
  std::size_t fft_size() const { return fft_size_; }
  std::size_t n_mels() const { return n_mels_; }
  std::size_t dim() const { return n_mels_; }
  float dither() const { return dither_; }
  FbankWindow window() const { return window_; }
  const std::vector<MelFilter>& mel_filters() const { return mel_filters_; }
  const std::vector<float>& window_coeffs() const { return window_coeffs_; }
  // Rows that extract_fbank(_frames) yields for `samples` samples.
  std::size_t num_frames(std::size_t samples) const;

 private:
  friend FbankExtractor new_fbank_extractor(float, std::size_t, float, FbankWindow);
  FbankExtractor() = default;
  // Spectrum of one prepared frame into `out` (n_mels values).
  void frame_features(const float* frame, struct FrameScratch& scratch, float* out) const;

  std::vector<MelFilter> mel_filters_;
  std::vector<float> window_coeffs_;
  std::size_t frame_length_ = 0;
  std::size_t frame_shift_ = 0;
  std::size_t fft_size_ = 1;
  std::size_t n_mels_ = 0;
  float dither_ = 0.0f;
  float preemph_coeff_ = 0.97f;
  bool remove_dc_offset_ = true;
  FbankWindow window_ = FbankWindow::Hamming;
};

// Cannot fail. A rate below 100 Hz would give an empty frame shift; the
// extractor then uses at least one sample for both lengths (the configuration
// loader refuses such rates before they get here).
FbankExtractor new_fbank_extractor(float sample_rate, std::size_t n_mels, float dither,
                                   FbankWindow window);

// Adds N(0, dither^2) noise to every sample in order, from the calling thread's
// generator (seeded from OS entropy unless seed_dither_generator was called).
void add_dither(float dither, std::span<float> samples);
// Reseeds the calling thread's dither generator (reproducible runs, tests).
void seed_dither_generator(std::uint64_t seed);

}  // namespace kv
