/*
 * Tests the step from window embeddings to speaker labels, both as a whole through
 * cluster_embeddings and piece by piece. From 40 windows on, cluster_embeddings builds a
 * similarity graph, solves for eigenpairs, counts speakers by the largest eigengap and groups rows
 * with k-means; below that, or when the spectral step fails, average linkage decides. Either
 * result then passes through the clean-up, which absorbs small clusters, merges close centroids,
 * smooths short runs and renumbers. Expected values come from hand-worked cases, a slow reference
 * computation and fixture files, and the captured log shows which path was taken.
 */
#include "transcribe_core/speaker_diarization/clustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "base/log.h"
#include "test_embeddings.h"

namespace kv::diarization {
namespace {

using testing::noisy_items;
using testing::random_directions;
using testing::turn_labels;
using testing::unit;

// Renumbers labels by first appearance, the form cluster_embeddings returns, so {9, 2, 9, 5}
// becomes {0, 1, 0, 2}. A new label gets the map's size as its number; for a known one emplace
// changes nothing and yields the entry already there.
Labels renumbered(const std::vector<std::size_t>& labels) {
  std::map<std::size_t, std::size_t> m;
  Labels out;
  for (std::size_t l : labels) out.push_back(m.emplace(l, m.size()).first->second);
  return out;
}

// Windows start every 1000 ms and last 1500, so neighbours overlap and the sequence has no gap.
// The clean-up looks at gaps, so tests that want one must shift the times themselves.
std::vector<SpeakerEmbeddingItem> items_from(const std::vector<std::vector<float>>& vectors) {
  std::vector<SpeakerEmbeddingItem> items;
  for (std::size_t w = 0; w < vectors.size(); ++w) {
    items.push_back({w * 1000, w * 1000 + 1500, vectors[w]});
  }
  return items;
}

TEST(SimilarityGraph, NeighbourCounts) {
  // The count stays at 5 for 40 and 500 windows and first grows at 501. For large inputs it is a
  // little over one percent of the windows, as 59 of 5000 shows.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {40, 5}, {500, 5}, {501, 6}, {1000, 11}, {5000, 59}};
  for (auto [n, kept] : cases) EXPECT_EQ(graph_neighbour_count(n), kept) << n;
}

TEST(SimilarityGraph, MutualNeighboursGetFullWeightOneSidedHalf) {
  std::mt19937 rng(21);
  const auto dirs = random_directions(4, 24, rng);
  const auto items = noisy_items(turn_labels(4, 12, 5), dirs, 0.2f, rng);  // 60 windows
  const std::size_t n = items.size();
  const std::size_t kept = graph_neighbour_count(n);
  // Reference neighbour sets by full sorting; higher index wins equal similarities.
  std::vector<std::set<std::size_t>> sets(n);
  std::vector<std::vector<float>> sim(n, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::pair<float, std::size_t>> all;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      float s = 0;
      for (std::size_t k = 0; k < 24; ++k) s += items[i].embedding[k] * items[j].embedding[k];
      sim[i][j] = s;
      all.push_back({s, j});
    }
    // Reverse iterators sort in descending order, and pairs compare by index when similarities are
    // equal, which puts the higher index first.
    std::sort(all.rbegin(), all.rend());
    for (std::size_t r = 0; r < kept; ++r) sets[i].insert(all[r].second);
  }
  const SimilarityGraph g = build_similarity_graph(items);
  EXPECT_EQ(g.node_count, n);
  std::size_t expected_edges = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // One side naming the other is enough for an edge; a pair that neither names has none.
    for (std::size_t j = i + 1; j < n; ++j) expected_edges += sets[i].count(j) || sets[j].count(i);
  }
  ASSERT_EQ(g.edges.size(), expected_edges);
  std::vector<double> degrees(n, 0.0);
  for (std::size_t e = 0; e < g.edges.size(); ++e) {
    const auto& edge = g.edges[e];
    ASSERT_LT(edge.i, edge.j);
    if (e > 0) {
      const auto& prev = g.edges[e - 1];
      // Strictly rising (i, j) pairs, together with i < j, mean that no pair of windows appears
      // twice.
      EXPECT_TRUE(prev.i < edge.i || (prev.i == edge.i && prev.j < edge.j));
    }
    const bool mutual = sets[edge.i].count(edge.j) && sets[edge.j].count(edge.i);
    const float s = sim[edge.i][edge.j];
    // A similarity of 0.8 stays 0.8 when each window is among the other's neighbours and drops to
    // 0.4 when just one is.
    EXPECT_NEAR(edge.weight, mutual ? s : s / 2, 1e-6) << edge.i << "-" << edge.j;
    // Degrees add up absolute weights, since a cosine may be negative and would otherwise cancel
    // out other edges.
    degrees[edge.i] += std::abs(double(edge.weight));
    degrees[edge.j] += std::abs(double(edge.weight));
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(g.degrees[i], degrees[i]);
}

TEST(ClusterEmbeddings, PathChoiceAt39And40Windows) {
  // The stage records looked for below need the lower log level. It is put back at the end because
  // the setting is shared with the tests that run afterwards.
  log::set_max_level(log::Level::Debug);
  std::mt19937 rng(3);
  const auto dirs = random_directions(2, 32, rng);
  for (std::size_t n : {39u, 40u}) {
    std::vector<std::size_t> speakers(n);
    for (std::size_t w = 0; w < n; ++w) speakers[w] = w < n / 2 ? 0 : 1;
    const auto items = noisy_items(speakers, dirs, 0.05f, rng);
    log::ScopedCapture cap;
    const Labels labels = cluster_embeddings(items, SpeakerDiarizationConfig{});
    // The labels are right on both paths, so they can't tell which one ran; the log records of the
    // graph and the eigen solver can.
    EXPECT_EQ(cap->matching("similarity_graph_done").size(), n == 40 ? 1u : 0u) << n;
    EXPECT_EQ(cap->matching("eigenpairs_done").size(), n == 40 ? 1u : 0u) << n;
    EXPECT_EQ(labels, renumbered(speakers)) << n;
  }
  log::set_max_level(log::Level::Info);
}

TEST(ClusterEmbeddings, ThreeSpeakersOf200WindowsRecoveredExactly) {
  const auto speakers = turn_labels(3, 30, 20);  // 600 windows, 200 per speaker
  {
    // Slowly drifting embeddings: the graph path converges and decides.
    std::mt19937 rng(1234);
    const auto dirs = random_directions(3, 192, rng);
    const auto items = testing::drifting_items(speakers, dirs, 0.01f, 0.01f, rng);
    log::ScopedCapture cap;
    EXPECT_EQ(cluster_embeddings(items, SpeakerDiarizationConfig{}), renumbered(speakers));
    EXPECT_TRUE(cap->matching("spectral_clustering_failed").empty());
  }
  {
    // White noise (cosine about 0.8 to the speaker): the iterative solver
    // reaches its limit and average linkage recovers the speakers instead.
    std::mt19937 rng(1234);
    // The same seed gives the same three directions as in the first block, so the noise alone
    // accounts for the different path.
    const auto dirs = random_directions(3, 192, rng);
    const auto items = noisy_items(speakers, dirs, 0.05f, rng);
    log::ScopedCapture cap;
    EXPECT_EQ(cluster_embeddings(items, SpeakerDiarizationConfig{}), renumbered(speakers));
    EXPECT_EQ(cap->matching("spectral_clustering_failed").size(), 1u);
  }
}

TEST(ClusterEmbeddings, SameInputSameOutput) {
  std::mt19937 rng(77);
  const auto dirs = random_directions(5, 64, rng);
  // These 280 windows are enough for the graph path, where a start block that differed between
  // calls could change the labels.
  const auto items = noisy_items(turn_labels(5, 40, 7), dirs, 0.15f, rng);
  const Labels a = cluster_embeddings(items, SpeakerDiarizationConfig{});
  const Labels b = cluster_embeddings(items, SpeakerDiarizationConfig{});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), items.size());
}

TEST(ClusterEmbeddings, NanEmbeddingFallsBackWithoutCrash) {
  std::mt19937 rng(5);
  const auto dirs = random_directions(2, 16, rng);
  for (std::size_t n : {12u, 60u}) {
    auto items = noisy_items(turn_labels(2, 4, n / 4), dirs, 0.05f, rng);
    // A single NaN spoils every similarity of this window. With 12 windows average linkage has to
    // cope with it directly; with 60 the graph path is tried first and given up.
    items[n / 3].embedding[2] = std::numeric_limits<float>::quiet_NaN();
    log::ScopedCapture cap;
    const Labels labels = cluster_embeddings(items, SpeakerDiarizationConfig{});
    ASSERT_EQ(labels.size(), n);
    EXPECT_EQ(labels[0], 0u);
    // The default max_speakers is 15, so 14 is the highest label there can be.
    for (std::size_t l : labels) EXPECT_LE(l, 14u);
    // The graph carries a NaN weight, which the spectral step refuses.
    const auto warnings = cap->matching("spectral_clustering_failed");
    ASSERT_EQ(warnings.size(), n >= 40 ? 1u : 0u) << n;
    if (n >= 40) {
      EXPECT_EQ(warnings[0].message,
                fmt::format("[transcribe_core][speaker] spectral_clustering_failed fallback=ahc "
                            "window_count={}",
                            n));
      EXPECT_EQ(warnings[0].level, log::Level::Warn);
    }
  }
}

TEST(ClusterEmbeddings, EmptyAndSingle) {
  EXPECT_TRUE(cluster_embeddings({}, SpeakerDiarizationConfig{}).empty());
  // One window is a cluster below min_cluster_size with no large cluster to join, and still gets
  // label 0.
  EXPECT_EQ(cluster_embeddings(items_from({{1, 0}}), SpeakerDiarizationConfig{}), Labels{0});
}

TEST(AhcCluster, FixedSpeakerCountAppliesExactMerges) {
  std::mt19937 rng(9);
  const auto dirs = random_directions(5, 16, rng);
  const auto items = noisy_items(turn_labels(5, 2, 5), dirs, 0.3f, rng);  // 10 windows
  SpeakerDiarizationConfig three;
  three.num_speakers = 3;
  EXPECT_EQ(distinct_labels(ahc_cluster(items, three)).size(), 3u);  // 7 merges
  SpeakerDiarizationConfig twelve;
  // Twelve speakers out of ten windows would call for 10 - 12 merges. That must come out as none
  // and not wrap round to a huge unsigned number.
  twelve.num_speakers = 12;
  const Labels none = ahc_cluster(items, twelve);
  EXPECT_EQ(none, (Labels{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));      // every window its own cluster
  EXPECT_EQ(cluster_embeddings(items, twelve), Labels(10, 0));  // all small: label 0
}

// Fixtures written by data/make_ahc_fixtures.py with scipy's linkage('average').
struct AhcFixture {
  std::size_t n = 0, d = 0;
  // A negative value means that no speaker count is fixed and the threshold decides.
  long num_speakers = -1;
  std::size_t max_speakers = 15;
  float threshold = 0.4f;
  std::vector<std::vector<float>> vectors;
  std::vector<MergeStep> steps;
  Labels labels;
};

// Reads the settings, vectors, merge steps and labels in that order, each part sized by the
// header. A fixture holds at least one vector, because n - 1 steps are read.
AhcFixture read_fixture(const std::string& name) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/tests/speaker_diarization/data/" + name + ".txt");
  AhcFixture f;
  in >> f.n >> f.d >> f.num_speakers >> f.max_speakers >> f.threshold;
  f.vectors.assign(f.n, std::vector<float>(f.d));
  for (auto& v : f.vectors) {
    for (float& x : v) in >> x;
  }
  f.steps.resize(f.n - 1);
  for (auto& s : f.steps) in >> s.a >> s.b >> s.distance >> s.size;
  f.labels.resize(f.n);
  for (auto& l : f.labels) in >> l;
  // The stream is no longer good once a read touches the end of the file, so a fixture needs a
  // newline after its last label.
  EXPECT_TRUE(in.good()) << name;
  return f;
}

TEST(AhcCluster, MatchesScipyAverageLinkageFixtures) {
  for (const char* name :
       {"ahc_small_3", "ahc_39_4", "ahc_30_noisy", "ahc_25_fixed_3", "ahc_36_max_4", "ahc_150_6"}) {
    const AhcFixture f = read_fixture(name);
    ASSERT_EQ(f.vectors.size(), f.n) << name;
    SpeakerDiarizationConfig config;
    if (f.num_speakers >= 0) config.num_speakers = static_cast<std::uint64_t>(f.num_speakers);
    config.max_speakers = f.max_speakers;
    config.ahc_threshold = f.threshold;
    const auto items = items_from(f.vectors);
    EXPECT_EQ(ahc_cluster(items, config), f.labels) << name;

    // The dendrogram itself, from the same distances.
    std::vector<double> condensed;
    // Pairs go in row order, (0,1), (0,2) and so on to (1,2), the order average_linkage expects.
    // For n points that makes n(n - 1) / 2 values.
    for (std::size_t i = 0; i < f.n; ++i) {
      for (std::size_t j = i + 1; j < f.n; ++j) {
        float s = 0;
        for (std::size_t k = 0; k < f.d; ++k) s += f.vectors[i][k] * f.vectors[j][k];
        // Rounding can push the dot product of unit vectors slightly past 1, which would make the
        // distance negative without the clamp.
        condensed.push_back(1.0f - std::fmin(1.0f, std::fmax(-1.0f, s)));
      }
    }
    const auto steps = average_linkage(condensed, f.n);
    ASSERT_EQ(steps.size(), f.steps.size()) << name;
    for (std::size_t s = 0; s < steps.size(); ++s) {
      EXPECT_EQ(steps[s].a, f.steps[s].a) << name << " step " << s;
      EXPECT_EQ(steps[s].b, f.steps[s].b) << name << " step " << s;
      EXPECT_EQ(steps[s].size, f.steps[s].size) << name << " step " << s;
      // Cluster numbers and sizes must agree exactly, which also pins how ties are broken;
      // distances may differ by rounding.
      EXPECT_NEAR(steps[s].distance, f.steps[s].distance, 1e-6) << name << " step " << s;
    }
  }
}

TEST(AverageLinkage, HandExample) {
  // Points 0 and 1 at 0.1, point 2 at 0.5 from 0 and 0.7 from 1 -> 0.6 average.
  const std::vector<double> condensed = {0.1, 0.5, 0.7};
  const auto steps = average_linkage(condensed, 3);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].a, 0u);
  EXPECT_EQ(steps[0].b, 1u);
  EXPECT_DOUBLE_EQ(steps[0].distance, 0.1);
  // Points keep the numbers 0 to n - 1 and merge s creates cluster n + s. The first merge made
  // cluster 3, which point 2 now joins.
  EXPECT_EQ(steps[1].a, 2u);
  EXPECT_EQ(steps[1].b, 3u);
  EXPECT_DOUBLE_EQ(steps[1].distance, 0.6);
  EXPECT_EQ(steps[1].size, 3u);
  // The last argument is the number of merges to apply. Labels are cluster numbers as they stand:
  // one merge gives points 0 and 1 the number 3, two merges give all points 4.
  EXPECT_EQ(cut_dendrogram(steps, 3, 1), (Labels{3, 3, 2}));
  EXPECT_EQ(cut_dendrogram(steps, 3, 0), (Labels{0, 1, 2}));
  EXPECT_EQ(cut_dendrogram(steps, 3, 2), (Labels{4, 4, 4}));
}

TEST(Eigengap, SpeakerCountFromLargestGap) {
  // The gap after position k speaks for k speakers. In the first case the gaps are 0, 0.001, 0.899
  // and 0.1, so the answer is 3. The search looks at r gaps, bounded by max_speakers and by the
  // number of eigenvalues less one. A fixed count skips the search but is held between 1 and the
  // number of eigenvalues c.
  struct Case {
    std::vector<float> eigenvalues;
    std::optional<std::uint64_t> num_speakers;
    std::uint64_t max_speakers;
    std::size_t expected;
  } cases[] = {
      {{0, 0, 0.001f, 0.9f, 1.0f}, std::nullopt, 4, 3},
      {{0, 0.5f, 0.6f, 0.7f}, std::nullopt, 15, 1},    // the first gap is the largest
      {{0, 0.1f}, std::nullopt, 15, 1},                // r = 1 < 2
      {{0, 0.25f, 0.5f, 0.75f}, std::nullopt, 15, 1},  // equal gaps: the first wins
      {{0, 0.0f, 0.25f, 0.5f}, std::nullopt, 15, 2},   // equal gaps after a zero one
      {{0, 0, 0, 0.9f, 1.0f}, std::nullopt, 2, 1},     // r = 2: the gap at 3 is not seen
      {{0, 0, 0, 0.9f, 1.0f}, std::nullopt, 3, 3},
      {{0, 0, 0.5f}, 5, 15, 3},  // fixed count capped by c
      {{0, 0, 0.5f}, 0, 15, 1},
      {{0, std::nanf(""), 0.5f, 0.6f}, std::nullopt, 15, 3},  // NaN gaps never win
  };
  // In the NaN case the first two gaps are NaN and lose every comparison, which leaves 0.6 - 0.5
  // at position 3.
  for (const auto& c : cases) {
    SpeakerDiarizationConfig config;
    config.num_speakers = c.num_speakers;
    config.max_speakers = c.max_speakers;
    EXPECT_EQ(eigengap_speaker_count(c.eigenvalues, config), c.expected);
  }
}

TEST(Kmeans, SeparatesObviousGroupsWithFarthestPointStart) {
  // Rows 3 and 6 lie equally far from the origin, both at a squared distance of 26.01 + 25 =
  // 51.01. The expected labels give number 1 to the group of the earlier row, so the numbering is
  // pinned along with the grouping.
  const std::vector<std::vector<float>> rows = {{0, 0},    {0.1f, 0}, {5, 5},    {5.1f, 5},
                                                {0, 0.1f}, {-5, 5},   {-5.1f, 5}};
  EXPECT_EQ(kmeans_labels(rows, 3), (Labels{0, 0, 1, 1, 0, 2, 2}));
  EXPECT_EQ(kmeans_labels(rows, 1), Labels(7, 0));
}

// Two speakers as orthogonal directions: clean-up behaviour on exact inputs.
std::vector<float> dir(float a, float b) { return unit({a, b, 0, 0}); }

TEST(CleanUp, AllClustersSmallGiveLabelZero) {
  // The clusters have 3, 3 and 2 windows, each below min_cluster_size of 4. No large cluster is
  // left to join, so the separate directions don't matter.
  const auto items = items_from(
      {dir(1, 0), dir(1, 0), dir(0, 1), dir(0, 1), dir(1, 1), dir(1, 1), dir(1, 0), dir(0, 1)});
  EXPECT_EQ(clean_up_labels(items, {0, 0, 1, 1, 2, 2, 0, 1}, SpeakerDiarizationConfig{}),
            Labels(8, 0));
}

TEST(CleanUp, SmallClusterJoinsMostSimilarLargeCluster) {
  std::vector<std::vector<float>> v(10, dir(1, 0));
  for (std::size_t w = 5; w < 10; ++w) v[w] = dir(0, 1);
  v.push_back(dir(0.2f, 1));  // label 7: small, nearer the second speaker
  v.push_back(dir(1, 0.1f));  // label 7: small, nearer the first
  const auto items = items_from(v);
  // Label 7 is broken up window by window: the first has cosine 0.98 to the second speaker and
  // 0.20 to the first, the other leans the opposite way. Labels 3 and 5 then become 0 and 1.
  const Labels in = {3, 3, 3, 3, 3, 5, 5, 5, 5, 5, 7, 7};
  SpeakerDiarizationConfig config;
  config.num_speakers = 2;  // no short-run smoothing: see the small-cluster pass alone
  EXPECT_EQ(clean_up_labels(items, in, config), (Labels{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0}));
}

TEST(CleanUp, CentroidMergeAtThreshold) {
  struct Case {
    float cosine;
    std::optional<float> threshold;
    // A cosine equal to the threshold merges. Thresholds of 1.5 and -0.1 switch merging off just
    // as an absent one does; otherwise -0.1 would join everything with a cosine of 0.81.
    std::size_t speakers;
  } cases[] = {{0.81f, 0.8f, 1},  {0.79f, 0.8f, 2},         {0.81f, 1.5f, 2},
               {0.81f, -0.1f, 2}, {0.81f, std::nullopt, 2}, {0.5f, 0.5f, 1}};
  for (const auto& c : cases) {
    const auto a = dir(1, 0);
    // The second component completes the vector to length 1, so its cosine to a is the wanted
    // value. Five windows a side keep both clusters out of the small-cluster pass.
    const auto b = unit({c.cosine, std::sqrt(1 - c.cosine * c.cosine), 0, 0});
    std::vector<std::vector<float>> v(5, a);
    v.insert(v.end(), 5, b);
    SpeakerDiarizationConfig config;
    config.merge_threshold = c.threshold;
    const Labels out = clean_up_labels(items_from(v), {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, config);
    EXPECT_EQ(distinct_labels(out).size(), c.speakers) << c.cosine;
  }
}

// A A A A A x A A A A A B B B B B, x labelled B; x = (cos t, sin t) against
// A = (1, 0) and B = (0, 1).
TEST(CleanUp, ShortRunMovesOnlyBeyondTheMargin) {
  // At 30 degrees x scores 0.866 for A and 0.5 for B, a lead of 0.366 that moves it. At 42 degrees
  // the lead is 0.743 - 0.669 = 0.074, within the margin. Three windows stay even at 5 degrees,
  // because the run is too long to be smoothed.
  struct Case {
    const char* name;
    float angle_deg;
    std::size_t run_length;
    bool fixed_count;
    bool gap_before;
    bool moves;
  } cases[] = {
      {"clear preference", 30, 1, false, false, true},
      {"within margin", 42, 1, false, false, false},
      {"two windows move", 30, 2, false, false, true},
      {"three windows never", 5, 3, false, false, false},
      {"fixed speaker count", 30, 1, true, false, false},
      // A gap before the run: the previous run is no neighbour, and the
      // next run (A, 5 windows) still is.
      {"gap before, next neighbour", 30, 1, false, true, true},
  };
  for (const auto& c : cases) {
    const float t = c.angle_deg * 3.14159265f / 180.0f;
    std::vector<std::vector<float>> v(5, dir(1, 0));
    Labels labels(5, 0);
    v.insert(v.end(), c.run_length, dir(std::cos(t), std::sin(t)));
    labels.insert(labels.end(), c.run_length, 1);
    v.insert(v.end(), 5, dir(1, 0));
    labels.insert(labels.end(), 5, 0);
    v.insert(v.end(), 5, dir(0, 1));
    labels.insert(labels.end(), 5, 1);
    auto items = items_from(v);
    if (c.gap_before) {
      // The shift covers the run and everything after it, so the one gap lies between windows 4
      // and 5 and the later windows stay neighbours.
      for (std::size_t w = 5; w < items.size(); ++w) {
        items[w].start_ms += 10000;
        items[w].end_ms += 10000;
      }
    }
    SpeakerDiarizationConfig config;
    if (c.fixed_count) config.num_speakers = 2;
    const Labels out = clean_up_labels(items, labels, config);
    for (std::size_t w = 5; w < 5 + c.run_length; ++w) {
      // Window 0 carries A's final label and the last window B's, which makes the check
      // independent of renumbering.
      EXPECT_EQ(out[w], c.moves ? out[0] : out[items.size() - 1]) << c.name;
    }
    // If A and B had been merged, the comparison above would hold whatever happened to x.
    EXPECT_NE(out[0], out[items.size() - 1]) << c.name;
  }
}

TEST(CleanUp, LabelsRenumberedByFirstAppearance) {
  std::vector<std::vector<float>> v(5, dir(0, 1));
  v.insert(v.end(), 5, dir(1, 0));
  // Its cosine to the second speaker is 0.707, below the default merge threshold of 0.8, so three
  // speakers remain.
  v.insert(v.end(), 5, dir(1, -1));
  const Labels out = clean_up_labels(items_from(v), {9, 9, 9, 9, 9, 2, 2, 2, 2, 2, 5, 5, 5, 5, 5},
                                     SpeakerDiarizationConfig{});
  EXPECT_EQ(out, (Labels{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2}));
}

TEST(SpeakerCentroids, InteriorWindowsWinOverEdges) {
  // Label 0: windows 0, 1, 2 (0 and 1 interior, 2 at the edge); label 1: window 3 alone.
  const auto items = items_from({dir(1, 0), dir(1, 0), dir(0, 1), dir(1, 1)});
  const CentroidMap c = speaker_centroids(items, {0, 0, 0, 1});
  ASSERT_EQ(c.size(), 2u);
  // Windows 0 and 1 alone give (1, 0); including window 2 would have tilted the centroid towards
  // (0, 1). Edge windows may contain both voices, so they count when a label has nothing better.
  EXPECT_NEAR(c.at(0)[0], 1.0f, 1e-6);
  EXPECT_NEAR(c.at(0)[1], 0.0f, 1e-6);
  EXPECT_NEAR(c.at(1)[0], std::sqrt(0.5f), 1e-6);  // no interior window: all of them
  // The run {2, 4} is half open and covers windows 2 and 3. Their cosines to the centroid of label
  // 0 are 0 and 0.707, so the mean is about 0.354.
  EXPECT_NEAR(run_affinity(items, {2, 4}, c, 0), 0.5f * (0.0f + std::sqrt(0.5f)), 1e-6);
  // A zero sum stays zero (divided by 1e-12 at least).
  const CentroidMap z = speaker_centroids(items_from({{0, 0}}), {4});
  EXPECT_EQ(z.at(4), (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace kv::diarization
