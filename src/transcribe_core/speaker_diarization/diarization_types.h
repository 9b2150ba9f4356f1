// The speaker stage's constants and its embedded window, shared by the window
// builder, the clustering and the engine. Plain data; no dependencies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::diarization {

// The engine always runs with these defaults; clustering gets its own copy.
struct SpeakerDiarizationConfig {
  std::optional<std::uint64_t> num_speakers;  // none: clustering decides
  std::string input_name = "feature";
  std::string output_name = "embedding";
  std::optional<float> merge_threshold = 0.8f;
  std::uint64_t window_ms = 1500;
  std::uint64_t hop_ms = 1000;  // also the reach of a refinement region per side
  std::uint64_t min_window_ms = 750;
  std::uint64_t segment_merge_gap_ms = 0;
  std::uint64_t range_padding_ms = 0;
  std::uint64_t range_merge_gap_ms = 0;
  std::uint64_t fbank_bins = 80;
  std::uint64_t max_speakers = 15;
  std::uint64_t min_cluster_size = 4;
  std::uint32_t sample_rate = 16000;
  float min_rms = 0.0001f;
  float ahc_threshold = 0.4f;
};

// One embedded window: a unit-length vector with its times, in window order.
struct SpeakerEmbeddingItem {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::vector<float> embedding;
};

}  // namespace kv::diarization
