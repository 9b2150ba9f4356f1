/*
 * Checks the separate steps of boundary refinement on small hand-made inputs, without audio or a
 * model. Touching segments of different speakers are grouped into regions, and each segment is
 * given its speaker's centroid. Probe embeddings are scored against such centroids, one row per
 * probe and one column per state. A best path through those rows then gives the probe index at
 * which each later state begins.
 */
#include "transcribe_core/speaker_diarization/refinement.h"

#include <gtest/gtest.h>

namespace kv::diarization {
namespace {

// A segment type of its own shows that the span-based functions need just these three fields and
// are not tied to SpeakerSegment.
struct Seg {
  std::uint64_t start_ms, end_ms;
  std::size_t speaker;
};

std::vector<BoundaryGroup> groups_of(const std::vector<Seg>& segs, std::uint64_t hop = 1000) {
  return boundary_groups(std::span<const Seg>(segs), hop);
}

TEST(BoundaryGroups, Examples) {
  struct Case {
    const char* name;
    std::vector<Seg> segments;
    // Each expected group reads first segment index, last segment index, region start, region end.
    // A change at 2250 with hop 1000 gives 1250 to 3250. Two changes share a group when the
    // segment between them lasts at most two hops, so their regions overlap or touch: 2000 ms
    // chains, 2001 ms does not.
    std::vector<BoundaryGroup> expected;
  } cases[] = {
      {"one change", {{0, 2250, 0}, {2250, 4500, 1}}, {{0, 1, 1250, 3250}}},
      {"gap of 1 ms", {{0, 2250, 0}, {2251, 4500, 1}}, {}},
      {"overlap", {{0, 2250, 0}, {2249, 4500, 1}}, {}},
      {"same speaker", {{0, 2250, 0}, {2250, 4500, 0}}, {}},
      {"single segment", {{0, 2250, 0}}, {}},
      {"chained through a short segment",
       {{0, 2000, 0}, {2000, 2500, 1}, {2500, 5000, 0}},
       {{0, 2, 1000, 3500}}},
      {"2000 ms middle still chains",
       {{0, 2000, 0}, {2000, 4000, 1}, {4000, 7000, 0}},
       {{0, 2, 1000, 5000}}},
      {"2001 ms middle splits",
       {{0, 2000, 0}, {2000, 4001, 1}, {4001, 7000, 0}},
       {{0, 1, 1000, 3000}, {1, 1, 3001, 5001}}},
      {"regions clamp to the segments and to zero", {{0, 300, 2}, {300, 700, 1}}, {{0, 1, 0, 700}}},
      {"a non-touching pair breaks the chain",
       {{0, 1000, 0}, {1000, 1500, 1}, {1600, 2000, 0}, {2000, 3000, 1}},
       {{0, 1, 0, 1500}, {2, 1, 1600, 3000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(groups_of(c.segments), c.expected) << c.name;
}

// Scores for two states: the earlier speaker for `switch_at` probes, then the later.
std::vector<std::vector<float>> two_state_scores(std::size_t probes, std::size_t switch_at) {
  std::vector<std::vector<float>> s;
  // When switch_at equals probes, no probe prefers the later state, which tests that the path is
  // still forced to end there.
  for (std::size_t t = 0; t < probes; ++t) {
    s.push_back(t < switch_at ? std::vector<float>{0.9f, 0.2f} : std::vector<float>{0.1f, 0.8f});
  }
  return s;
}

TEST(ViterbiRelabel, Examples) {
  using Positions = std::optional<std::vector<std::size_t>>;
  struct Case {
    const char* name;
    std::vector<std::vector<float>> scores;
    // One position per state after the first. States are visited in order and each keeps at least
    // one probe, so {5} for six probes leaves just the last one to the second state. In the "keep
    // a probe each" case, {1, 2} and {2, 3} both total 4, and the earlier wins.
    Positions expected;
  } cases[] = {
      {"switch after six probes", two_state_scores(11, 6), std::vector<std::size_t>{6}},
      {"no rows", {}, std::nullopt},
      {"one state", {{1.0f}, {1.0f}}, std::nullopt},
      {"fewer probes than states", {{1.0f, 0.0f}}, std::nullopt},
      {"equal totals: the earliest position", std::vector<std::vector<float>>(5, {0.5f, 0.5f}),
       std::vector<std::size_t>{1}},
      {"the path ends in the last state", two_state_scores(6, 6), std::vector<std::size_t>{5}},
      {"three states keep a probe each",
       {{1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}},
       std::vector<std::size_t>{1, 2}},  // equal totals: the earliest
      {"three states, clear thirds",
       {{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}},
       std::vector<std::size_t>{2, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(viterbi_relabel(c.scores), c.expected) << c.name;
}

TEST(ProbeScores, DotProductsOverTheShorterLength) {
  // The third value of the first row has no partner in the two-value centroids and is ignored, so
  // its 5 does not reach the scores.
  const auto s = probe_scores({{1, 0, 5}, {0.6f, 0.8f}}, {{1, 0}, {0, 1}});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (std::vector<float>{1, 0}));
  EXPECT_NEAR(s[1][0], 0.6f, 1e-7);
  EXPECT_NEAR(s[1][1], 0.8f, 1e-7);
}

TEST(SegmentCentroids, EachSegmentTakesItsSpeakersCentroid) {
  // The keys 0 and 3 are not consecutive, so a lookup by position instead of by speaker would
  // fail. Speaker 3 occurs twice and its centroid is repeated, keeping one entry per segment.
  const CentroidMap map = {{0, {1, 0}}, {3, {0, 1}}};
  const std::vector<Seg> segs = {{0, 10, 3}, {10, 20, 0}, {20, 30, 3}};
  const auto c = segment_centroids(std::span<const Seg>(segs), map);
  EXPECT_EQ(c, (std::vector<std::vector<float>>{{0, 1}, {1, 0}, {0, 1}}));
}

}  // namespace
}  // namespace kv::diarization
