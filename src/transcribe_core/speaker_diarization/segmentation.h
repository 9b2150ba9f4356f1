// Speaker windows: speech ranges padded and joined, cut into fixed overlapping
// windows; each window's samples copied, gated and lengthened to one size;
// labelled windows turned into speaker segments; and the probe centres and
// probe slices of the boundary refinement. Pure functions, no model and no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transcribe_core/audio.h"
#include "transcribe_core/feature_matrix.h"
#include "transcribe_core/speaker_diarization/diarization_types.h"
#include "transcribe_core/speaker_segment.h"
#include "transcribe_core/speech_range.h"

namespace kv::diarization {

struct EmbeddingWindow {
  std::uint64_t start_ms = 0;  // start < end
  std::uint64_t end_ms = 0;

  friend bool operator==(const EmbeddingWindow&, const EmbeddingWindow&) = default;
};

struct WindowSamples {
  std::vector<float> samples;
  bool lengthened = false;  // repeated from its start up to the window size
};

// Each range with start < end, widened by padding_ms on both sides within
// [0, duration_ms]; ranges empty after that are skipped. Input order is kept.
std::vector<SpeechRange> pad_speech_ranges(std::span<const SpeechRange> ranges,
                                           std::uint64_t padding_ms, std::uint64_t duration_ms);

// Sorts (stably) by start, joins ranges within merge_gap_ms, and cuts each
// joined range into windows of window_ms every hop_ms, none shorter than
// min_window_ms. Windows come range by range, in time order.
std::vector<EmbeddingWindow> build_embedding_windows(std::vector<SpeechRange> padded,
                                                     std::uint64_t merge_gap_ms,
                                                     std::uint64_t window_ms, std::uint64_t hop_ms,
                                                     std::uint64_t min_window_ms);

// ceil(sample_rate * window_ms / 1000), without overflow.
std::size_t embedding_window_samples(std::uint32_t sample_rate, std::uint64_t window_ms);

// The window's samples, or nothing when it lies outside the audio, holds fewer
// than 16 samples or its RMS is below min_rms. A shorter copy is repeated from
// its start up to window_samples.
std::optional<WindowSamples> prepare_window_samples(const AudioBuffer& audio,
                                                    EmbeddingWindow window, float min_rms,
                                                    std::size_t window_samples);

// Labelled items (time order) to speaker segments: neighbouring windows are
// cut between their centres, then touching segments of one speaker merged.
std::vector<SpeakerSegment> segments_from_labels(const std::vector<SpeakerEmbeddingItem>& items,
                                                 const std::vector<std::size_t>& labels,
                                                 std::uint64_t merge_gap_ms);

// probe_start_ms, +200, ... up to and including probe_end_ms.
std::vector<std::uint64_t> probe_positions(std::uint64_t probe_start_ms,
                                           std::uint64_t probe_end_ms);

// Rows of a probe slice.
inline constexpr std::size_t kProbeFrames = 73;

// For each centre, 73 rows of the region's matrix beginning 375 ms before the
// centre (slid back to stay inside), each bin's mean subtracted. The region
// matrix must have at least 73 rows.
std::vector<FeatureMatrix> probe_features(const FeatureMatrix& region,
                                          std::uint64_t region_start_ms,
                                          std::span<const std::uint64_t> centres);

}  // namespace kv::diarization
