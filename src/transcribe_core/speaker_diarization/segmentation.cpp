/*
 * Takes speech ranges in unsigned milliseconds to labelled speaker segments, in functions that
 * share no state. Output of pad_speech_ranges suits build_embedding_windows, and
 * prepare_window_samples turns one resulting window into samples or rejects it. Once windows carry
 * labels, segments_from_labels cuts neighbours at a common point, which gives the exactly touching
 * segments that boundary_groups looks for. probe_positions and probe_features then serve the
 * refinement of those boundaries.
 */
#include "transcribe_core/speaker_diarization/segmentation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "transcribe_core/feature_processor.h"

namespace kv::diarization {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMinWindowCopy = 16;
constexpr std::uint64_t kProbeSpacingMs = 200;
constexpr std::uint64_t kProbeContextMs = 375;
constexpr std::uint64_t kFrameShiftMs = 10;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

using u128 = unsigned __int128;

std::uint64_t clamp_u64(u128 v) {
  return v > u128(kU64Max) ? kU64Max : static_cast<std::uint64_t>(v);
}

}  // namespace

std::vector<SpeechRange> pad_speech_ranges(std::span<const SpeechRange> ranges,
                                           std::uint64_t padding_ms, std::uint64_t duration_ms) {
  std::vector<SpeechRange> out;
  out.reserve(ranges.size());
  for (const SpeechRange& r : ranges) {
    // Dropped before padding: 500..500 with a padding of 100 would otherwise come out as 400..600
    // with no speech behind it.
    if (r.start_ms >= r.end_ms) continue;
    SpeechRange padded = r;
    padded.start_ms = r.start_ms >= padding_ms ? r.start_ms - padding_ms : 0;
    // The start is not capped, so a range beyond the recording turns inside out and the next test
    // drops it: 900..1200 padded by 100 with a duration of 700 becomes 800..700.
    padded.end_ms = std::min(duration_ms, saturating_add(r.end_ms, padding_ms));
    if (padded.start_ms < padded.end_ms) out.push_back(padded);
  }
  return out;
}

std::vector<EmbeddingWindow> build_embedding_windows(std::vector<SpeechRange> padded,
                                                     std::uint64_t merge_gap_ms,
                                                     std::uint64_t window_ms, std::uint64_t hop_ms,
                                                     std::uint64_t min_window_ms) {
  // The join below compares a range with the last joined one alone, so it needs ascending starts.
  std::stable_sort(padded.begin(), padded.end(), [](const SpeechRange& a, const SpeechRange& b) {
    return a.start_ms < b.start_ms;
  });
  std::vector<SpeechRange> merged;
  for (const SpeechRange& r : padded) {
    if (!merged.empty() && r.start_ms <= saturating_add(merged.back().end_ms, merge_gap_ms)) {
      // A range can lie inside the previous one: 1000..2000 after 0..5000 must not pull the end
      // back to 2000.
      merged.back().end_ms = std::max(merged.back().end_ms, r.end_ms);
    } else {
      merged.push_back(r);
    }
  }
  std::vector<EmbeddingWindow> windows;
  for (const SpeechRange& r : merged) {
    const std::uint64_t s = r.start_ms;
    const std::uint64_t e = r.end_ms;
    const std::uint64_t length = e - s;
    if (length < min_window_ms) continue;
    if (length <= window_ms) {
      windows.push_back({s, e});
      continue;
    }
    // hop_ms > 0 is checked when the engine loads; a zero hop would never end.
    if (hop_ms == 0) continue;
    // With window 1500, hop 750 and minimum 500, 0..4000 gives starts 0, 750, 1500, 2250 and 3000,
    // the last cut to 3000..4000.
    for (std::uint64_t t = s; t < e;) {
      const std::uint64_t nominal_end = saturating_add(t, window_ms);
      const std::uint64_t end = std::min(nominal_end, e);
      if (end - t >= min_window_ms) windows.push_back({t, end});
      // Once a window reaches the end, later ones would lie wholly inside it.
      if (nominal_end >= e) break;
      t = saturating_add(t, hop_ms);
    }
  }
  return windows;
}

std::size_t embedding_window_samples(std::uint32_t sample_rate, std::uint64_t window_ms) {
  const u128 product = u128(sample_rate) * u128(window_ms);
  const u128 samples = (product + 999) / 1000;
  return static_cast<std::size_t>(clamp_u64(samples));
}

std::optional<WindowSamples> prepare_window_samples(const AudioBuffer& audio,
                                                    EmbeddingWindow window, float min_rms,
                                                    std::size_t window_samples) {
  const std::vector<float>& samples = audio.samples();
  const std::uint64_t channels = std::max<std::uint16_t>(audio.channels(), 1);
  const std::uint64_t frames = samples.size() / channels;
  const u128 rate = audio.sample_rate();
  // The start rounds down and the end rounds up, so samples the window covers in part are kept:
  // 1..2 ms at 11025 Hz gives 11 up to, not including, 23.
  const std::uint64_t a = clamp_u64(u128(window.start_ms) * rate / 1000);
  std::uint64_t b = clamp_u64((u128(window.end_ms) * rate + 999) / 1000);
  b = std::min(b, frames);
  if (b <= a) return std::nullopt;
  const std::size_t count = static_cast<std::size_t>(b - a);
  if (count < kMinWindowCopy) return std::nullopt;

  WindowSamples out;
  out.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(a),
                     samples.begin() + static_cast<std::ptrdiff_t>(b));
  float sum = 0.0f;
  for (float v : out.samples) sum += v * v;
  const float rms = std::sqrt(sum / static_cast<float>(count));
  if (rms < min_rms) return std::nullopt;  // a NaN RMS does not drop the window

  if (count < window_samples) {
    out.samples.resize(window_samples);
    // The index j % count stays within the original copy: 4 samples lengthened to 10 continue with
    // samples 0, 1, 2, 3, 0, 1.
    for (std::size_t j = 0; count + j < window_samples; ++j)
      out.samples[count + j] = out.samples[j % count];
    out.lengthened = true;
  }
  return out;
}

std::vector<SpeakerSegment> segments_from_labels(const std::vector<SpeakerEmbeddingItem>& items,
                                                 const std::vector<std::size_t>& labels,
                                                 std::uint64_t merge_gap_ms) {
  const std::size_t n = std::min(items.size(), labels.size());
  auto centre = [&](std::size_t k) { return (items[k].start_ms + items[k].end_ms) / 2; };
  std::vector<SpeakerSegment> cut;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t s = items[k].start_ms;
    std::uint64_t e = items[k].end_ms;
    const std::uint64_t c = centre(k);
    // Windows that overlap or lie within merge_gap_ms share one cut, halfway between their
    // centres: 0..1500 and 750..2250 have centres 750 and 1500 and meet at 1125. The end of item k
    // - 1 comes from the same test and sum, so both sides agree exactly; a change to one branch
    // must be made in the other.
    if (k > 0 && s <= saturating_add(items[k - 1].end_ms, merge_gap_ms)) {
      s = static_cast<std::uint64_t>((u128(c) + centre(k - 1)) / 2);
    }
    if (k + 1 < n && items[k + 1].start_ms <= saturating_add(e, merge_gap_ms)) {
      e = static_cast<std::uint64_t>((u128(c) + centre(k + 1)) / 2);
    }
    // Windows with equal centres can leave nothing between their two cuts.
    if (s < e) {
      SpeakerSegment seg{};
      seg.start_ms = s;
      seg.end_ms = e;
      seg.speaker = labels[k];
      cut.push_back(seg);
    }
  }
  std::vector<SpeakerSegment> merged;
  for (const SpeakerSegment& seg : cut) {
    if (!merged.empty() && merged.back().speaker == seg.speaker &&
        seg.start_ms <= saturating_add(merged.back().end_ms, merge_gap_ms)) {
      merged.back().end_ms = std::max(merged.back().end_ms, seg.end_ms);
    } else {
      merged.push_back(seg);
    }
  }
  return merged;
}

std::vector<std::uint64_t> probe_positions(std::uint64_t probe_start_ms,
                                           std::uint64_t probe_end_ms) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t t = probe_start_ms; t <= probe_end_ms;) {
    out.push_back(t);
    // Compares the distance left instead of t + 200, which could wrap near the top of the range.
    // 1000..1500 gives 1000, 1200 and 1400; 1500 itself is off the grid.
    if (probe_end_ms - t < kProbeSpacingMs) break;
    t += kProbeSpacingMs;
  }
  return out;
}

std::vector<FeatureMatrix> probe_features(const FeatureMatrix& region,
                                          std::uint64_t region_start_ms,
                                          std::span<const std::uint64_t> centres) {
  std::vector<FeatureMatrix> out;
  if (region.rows < kProbeFrames) return out;
  const std::size_t last_first = region.rows - kProbeFrames;
  out.reserve(centres.size());
  for (std::uint64_t c : centres) {
    // Both subtractions stop at 0, so an early centre takes row 0, and last_first holds a late one
    // back. With the region at 2000, centre 3000 gives 625 ms and row 62; a region of 120 rows
    // limits that to 47.
    std::uint64_t offset = c >= kProbeContextMs ? c - kProbeContextMs : 0;
    offset = offset >= region_start_ms ? offset - region_start_ms : 0;
    const std::size_t first =
        static_cast<std::size_t>(std::min<std::uint64_t>(offset / kFrameShiftMs, last_first));
    FeatureMatrix probe(kProbeFrames, region.cols);
    std::copy(
        region.data.begin() + static_cast<std::ptrdiff_t>(first * region.cols),
        region.data.begin() + static_cast<std::ptrdiff_t>((first + kProbeFrames) * region.cols),
        probe.data.begin());
    // The mean is that of this slice, not of the region, and the slice is a copy, so overlapping
    // probes do not affect one another.
    subtract_mean(probe);
    out.push_back(std::move(probe));
  }
  return out;
}

}  // namespace kv::diarization
