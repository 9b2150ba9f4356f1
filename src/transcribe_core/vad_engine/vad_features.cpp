/*
 * Turns pushes of raw samples into model input frames with matching energies. Each call appends to
 * the buffer, extracts whatever whole filter-bank rows it can, and then works out how many stacked
 * (LFR) frames may be released. Samples and rows that later frames still need stay in the buffer,
 * whose absolute counters keep the indices continuous from one call to the next.
 */
#include "transcribe_core/vad_engine/vad_features.h"

#include <algorithm>
#include <cmath>

namespace kv::vad {

// The 1e-10 keeps the logarithm finite: an all-zero window gives -200 dB, and a constant 0.1 gives
// about -20 dB. The window must not be empty, as the mean would be 0/0.
float frame_db(std::span<const float> window) {
  float s = 0.0f;
  for (float x : window) s += x * x;
  float n = static_cast<float>(window.size());
  return 20.0f * std::log10(std::sqrt(s / n) + 1e-10f);
}

VadFeatures vad_features(VadFeatureBuffer& b, const FbankExtractor& fbank,
                         const FeatureProcessor& lfr_cmvn, std::span<const float> samples,
                         bool final_flush) {
  const std::int64_t m = static_cast<std::int64_t>(lfr_cmvn.lfr_m());
  const std::int64_t n = static_cast<std::int64_t>(lfr_cmvn.lfr_n());
  const std::int64_t h = (m - 1) / 2;
  const std::size_t n_mels = fbank.n_mels();
  const std::size_t shift = fbank.frame_shift();
  const std::size_t length = fbank.frame_length();

  b.pending_samples.insert(b.pending_samples.end(), samples.begin(), samples.end());
  FeatureMatrix rows = fbank.extract_fbank_frames(b.pending_samples);
  const std::size_t d = rows.rows;
  // Energies are taken before the erase below, while row t still starts at sample t * shift.
  for (std::size_t t = 0; t < d; ++t) {
    b.frame_energies.push_back(
        frame_db(std::span<const float>(b.pending_samples).subspan(t * shift, length)));
  }
  // Only whole shifts are dropped, so the overlap with the next window stays. With 4 rows at a
  // shift of 160, 640 of 1000 samples go and 360 remain.
  b.pending_samples.erase(b.pending_samples.begin(),
                          b.pending_samples.begin() + static_cast<std::ptrdiff_t>(d * shift));
  b.fbank_rows.insert(b.fbank_rows.end(), rows.data.begin(), rows.data.end());
  b.total_frames += d;

  const std::int64_t total = static_cast<std::int64_t>(b.total_frames);
  const std::int64_t w = static_cast<std::int64_t>(b.emitted_frames);
  const std::int64_t a = (total + n - 1) / n;
  std::int64_t e = 0;
  if (final_flush) {
    e = a;
  } else {
    // k counts the frames whose right context has arrived. With m = 5, n = 1 and 50 rows, h is 2
    // and k is 48; starting from w = 0 and a chunk of 20, e becomes 40.
    std::int64_t k = n + total < m - h ? 0 : (n + total + h - m) / n;
    std::int64_t v = a == 0 ? 0 : std::min(a - 1, k);
    std::int64_t f = v < w ? 0 : v - w;
    e = w + f - f % static_cast<std::int64_t>(b.lfr_chunk);
  }

  VadFeatures out;
  out.first_index = b.emitted_frames;
  if (e <= w) {
    out.emitted_frames = b.emitted_frames;
    out.frames.cols = static_cast<std::size_t>(m) * n_mels;
    return out;
  }
  auto need = lfr_cmvn.input_rows(static_cast<std::size_t>(total), static_cast<std::size_t>(w),
                                  static_cast<std::size_t>(e));
  // `need` holds absolute row numbers, so first_row is subtracted to get the position in the
  // buffer.
  MatrixView view{b.fbank_rows.data() + (need.row_start - b.first_row) * n_mels,
                  need.row_end - need.row_start, n_mels};
  out.frames = lfr_cmvn.apply_lfr_cmvn(view, static_cast<std::size_t>(total),
                                       static_cast<std::size_t>(w), static_cast<std::size_t>(e));
  const std::size_t count = static_cast<std::size_t>(e - w);
  out.energies.reserve(count);
  for (std::size_t i = 0; i < count && !b.frame_energies.empty(); ++i) {
    out.energies.push_back(b.frame_energies.front());
    b.frame_energies.pop_front();
  }
  // Frame e, the next one to be released, reaches h rows to the left, so rows from n * e - h on
  // are kept. With e = 40, n = 1 and h = 2, first_row becomes 38.
  std::int64_t r = std::min(total, std::max<std::int64_t>(0, n * e - h));
  std::size_t drop = static_cast<std::size_t>(r) - b.first_row;
  b.fbank_rows.erase(b.fbank_rows.begin(),
                     b.fbank_rows.begin() + static_cast<std::ptrdiff_t>(drop * n_mels));
  b.first_row = static_cast<std::uint64_t>(r);
  b.emitted_frames = static_cast<std::uint64_t>(e);
  out.emitted_frames = b.emitted_frames;
  return out;
}

}  // namespace kv::vad
