// The detector's streaming features: raw samples in, LFR + CMVN frames out with
// one energy (dB) per frame, on a frame grid that stays continuous whatever the
// sizes of the pushes. While streaming, frames are released only once their
// whole LFR window has arrived and only in multiples of `lfr_chunk` (so every
// model run but the flush's last sees a full batch); the flush releases the rest,
// the last frames with their right context repeated.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "transcribe_core/fbank_extractor.h"
#include "transcribe_core/feature_matrix.h"
#include "transcribe_core/feature_processor.h"

namespace kv::vad {

struct VadFeatureBuffer {
  std::vector<float> pending_samples;  // not yet consumed by a whole frame shift
  std::vector<float> fbank_rows;       // n_mels values per row, oldest first
  std::deque<float> frame_energies;    // per filter-bank frame, not yet handed out
  std::uint64_t lfr_chunk = 20;
  std::uint64_t first_row = 0;  // absolute index of the first row in fbank_rows
  std::uint64_t total_frames = 0;
  std::uint64_t emitted_frames = 0;
};

struct VadFeatures {
  FeatureMatrix frames;         // N x (lfr_m * n_mels)
  std::vector<float> energies;  // N energies, in order
  std::uint64_t first_index = 0;
  std::uint64_t emitted_frames = 0;  // released so far, these included
};

// Energy of one analysis window of raw samples (no scaling, dither or
// pre-emphasis): 20 log10(sqrt(sum of squares / length) + 1e-10).
float frame_db(std::span<const float> window);

VadFeatures vad_features(VadFeatureBuffer& buffer, const FbankExtractor& fbank,
                         const FeatureProcessor& lfr_cmvn, std::span<const float> samples,
                         bool final_flush);

}  // namespace kv::vad
