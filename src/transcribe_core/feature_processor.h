// LFR stacking and CMVN of filter-bank frames, and per-bin mean removal.
//
//   auto fp = kv::new_feature_processor(dir / "am.mvn", cfg.lfr_m, cfg.lfr_n);
//   if (!fp) return fp.error();                       // bare error text
//   FeatureMatrix lfr = fp->process_features(std::move(fbank));   // ceil(T / lfr_n) rows
//
// Every lfr_n input frames, lfr_m neighbouring frames (left context
// (lfr_m - 1) / 2, edges repeated) are stacked into one row of lfr_m * n_mels
// values, each then normalised as y = (y + shift[j]) * scale[j] for the columns
// the CMVN statistics cover. Immutable after construction; share freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "transcribe_core/core_error.h"
#include "transcribe_core/feature_matrix.h"

namespace kv {

class FeatureProcessor {
 public:
  // Input rows needed for output frames start .. end of T input frames:
  // [row_start, row_end). Empty when start == end.
  struct RowRange {
    std::size_t row_start = 0;
    std::size_t row_end = 0;
  };

  std::size_t output_frames(std::size_t input_frames) const;
  RowRange input_rows(std::size_t input_frames, std::size_t start, std::size_t end) const;

  // `rows` holds exactly the input rows input_rows(input_frames, start, end) of
  // the T = input_frames frames (nothing when start == end). Requires
  // start <= end <= output_frames(input_frames); breaking that is the caller's bug.
  FeatureMatrix apply_lfr_cmvn(MatrixView rows, std::size_t input_frames, std::size_t start,
                               std::size_t end) const;
  // Whole matrix, T x n_mels, taken over and released once the result is built.
  FeatureMatrix process_features(FeatureMatrix fbank) const;

  const std::vector<float>& shift() const { return shift_; }
  const std::vector<float>& scale() const { return scale_; }
  std::size_t cmvn_dim() const { return shift_.size(); }
  std::uint64_t lfr_m() const { return lfr_m_; }
  std::uint64_t lfr_n() const { return lfr_n_; }

  // Built from already parsed statistics (tests, callers with their own source).
  static TextResult<FeatureProcessor> from_stats(std::vector<float> shift, std::vector<float> scale,
                                                 std::uint64_t lfr_m, std::uint64_t lfr_n);

 private:
  FeatureProcessor() = default;
  std::vector<float> shift_;
  std::vector<float> scale_;
  std::uint64_t lfr_m_ = 1;
  std::uint64_t lfr_n_ = 1;
};

// Reads "am.mvn": the first two lines holding "<LearnRateCoef>" give shift and
// scale (numbers between the first "[" and the last "]"). lfr_m and lfr_n of 0
// are refused.
TextResult<FeatureProcessor> new_feature_processor(const std::filesystem::path& cmvn_file,
                                                   std::uint64_t lfr_m, std::uint64_t lfr_n);

// The numbers of one "<LearnRateCoef>" line, or its error text.
TextResult<std::vector<float>> parse_cmvn_block(const std::string& line);

// Subtracts each column's mean (32-bit sum in row order / row count) in place.
void subtract_mean(FeatureMatrix& features);

}  // namespace kv
