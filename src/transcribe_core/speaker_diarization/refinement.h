// Boundary refinement, the pure pieces: grouping chained speaker changes into
// probe regions, scoring probes against speaker centroids, and the monotone
// dynamic programme that assigns probes to a group's segments in time order.
// The stage that cuts, embeds and places the probes lives with the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transcribe_core/speaker_diarization/clustering.h"

namespace kv::diarization {

// One run of chained speaker changes between touching segments: change j lies
// between segments first_segment + j and first_segment + j + 1.
struct BoundaryGroup {
  std::size_t first_segment = 0;
  std::size_t boundary_count = 0;
  std::uint64_t probe_start_ms = 0;
  std::uint64_t probe_end_ms = 0;

  friend bool operator==(const BoundaryGroup&, const BoundaryGroup&) = default;
};

// The groups of the segment list (anything with start_ms, end_ms and speaker),
// in time order. Two changes share a group when their regions of +-hop_ms,
// clamped to the two segments, meet.
template <class Segment>
std::vector<BoundaryGroup> boundary_groups(std::span<const Segment> segments,
                                           std::uint64_t hop_ms) {
  std::vector<BoundaryGroup> groups;
  if (segments.size() < 2) return groups;
  for (std::size_t j = 0; j + 1 < segments.size(); ++j) {
    const Segment& left = segments[j];
    const Segment& right = segments[j + 1];
    if (left.end_ms != right.start_ms || left.speaker == right.speaker) continue;
    const std::uint64_t b = left.end_ms;
    const std::uint64_t region_start =
        std::max<std::uint64_t>(left.start_ms, b >= hop_ms ? b - hop_ms : 0);
    const std::uint64_t reach = b > UINT64_MAX - hop_ms ? UINT64_MAX : b + hop_ms;
    const std::uint64_t region_end = std::min<std::uint64_t>(right.end_ms, reach);
    if (!groups.empty()) {
      BoundaryGroup& last = groups.back();
      if (last.first_segment + last.boundary_count == j && last.probe_end_ms >= region_start) {
        ++last.boundary_count;
        last.probe_end_ms = region_end;
        continue;
      }
    }
    groups.push_back({j, 1, region_start, region_end});
  }
  return groups;
}

// The centroid of each segment's speaker, in segment order. Every speaker must
// have a centroid.
template <class Segment>
std::vector<std::vector<float>> segment_centroids(std::span<const Segment> segments,
                                                  const CentroidMap& centroids) {
  std::vector<std::vector<float>> out;
  out.reserve(segments.size());
  for (const Segment& s : segments)
    out.push_back(centroids.at(static_cast<std::size_t>(s.speaker)));
  return out;
}

// score[t][s] = dot(probe t, state s) over the shorter length.
std::vector<std::vector<float>> probe_scores(const std::vector<std::vector<float>>& probes,
                                             const std::vector<std::vector<float>>& states);

// The S - 1 change positions (the first probe of each later state) of the best
// monotone path from state 0 at the first probe to state S - 1 at the last, or
// nothing when there are no rows, fewer than two states or fewer probes than
// states. Ties between advancing and staying stay, so the earliest of equally
// good positions wins.
std::optional<std::vector<std::size_t>> viterbi_relabel(
    const std::vector<std::vector<float>>& scores);

}  // namespace kv::diarization
