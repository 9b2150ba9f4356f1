/*
 * Checks the spectral embedding of a similarity graph: eigenvalues in ascending order plus one row
 * of eigenvector values per node. Small graphs, or requests that are large for the graph, go to a
 * dense solver, and the others to an iterative one that logs its progress. Ring graphs give known
 * structure, while graphs from synthetic speaker embeddings give easy and hard convergence. Many
 * tests therefore choose node counts to reach a particular solver, and read the captured log to
 * see what it did.
 */
#include "transcribe_core/speaker_diarization/spectral.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "test_embeddings.h"
#include "transcribe_core/speaker_diarization/clustering.h"

namespace kv::diarization {
namespace {

using testing::noisy_items;
using testing::random_directions;
using testing::turn_labels;

// The log level is global, so it is raised to Debug for each test, letting the captures see debug
// records too, and set back to Info afterwards.
class SpectralTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_max_level(log::Level::Debug); }
  void TearDown() override { log::set_max_level(log::Level::Info); }
};

// A graph of `groups` disconnected rings with chords, `per_group` nodes each.
SimilarityGraph ring_groups(std::size_t groups, std::size_t per_group) {
  SimilarityGraph g;
  g.node_count = groups * per_group;
  g.degrees.assign(g.node_count, 0.0);
  for (std::size_t grp = 0; grp < groups; ++grp) {
    const std::size_t base = grp * per_group;
    for (std::size_t a = 0; a < per_group; ++a) {
      for (std::size_t step : {1u, 3u}) {
        std::size_t i = base + a;
        // The modulo wraps inside the group, so no edge leaves it and the groups stay
        // disconnected.
        std::size_t j = base + (a + step) % per_group;
        // An undirected edge is stored once, with the smaller index first. Without the swap, a
        // wrapped edge would not be recognised as equal to its twin below.
        if (i > j) std::swap(i, j);
        g.edges.push_back({i, j, 0.5f + 0.01f * static_cast<float>(a % 7)});
      }
    }
  }
  // std::unique removes just adjacent duplicates, so equal pairs must be sorted together first.
  // Duplicates arise in small rings: with 6 nodes, step 3 reaches the pair 0 and 3 from both ends.
  std::sort(g.edges.begin(), g.edges.end(), [](const GraphEdge& a, const GraphEdge& b) {
    return a.i != b.i ? a.i < b.i : a.j < b.j;
  });
  g.edges.erase(
      std::unique(g.edges.begin(), g.edges.end(),
                  [](const GraphEdge& a, const GraphEdge& b) { return a.i == b.i && a.j == b.j; }),
      g.edges.end());
  // Degrees are summed after the duplicates are gone, or a removed edge would still count. They
  // use absolute weights.
  for (const auto& e : g.edges) {
    g.degrees[e.i] += std::abs(double(e.weight));
    g.degrees[e.j] += std::abs(double(e.weight));
  }
  return g;
}

// Windows of three speakers whose embeddings drift slowly, as real ones do.
SimilarityGraph speaker_graph(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const auto dirs = random_directions(3, 64, rng);
  // The integer division drops a remainder, so callers pass multiples of 6: 48, 120, 300 and 600.
  const auto items = testing::drifting_items(turn_labels(3, 6, n / 6), dirs, 0.02f, 0.01f, rng);
  return build_similarity_graph(items);
}

// Windows whose noise is white: within a speaker the neighbour graph is close
// to a random regular graph, whose small eigenvalues lie close together.
SimilarityGraph white_noise_graph(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const auto dirs = random_directions(3, 192, rng);
  const auto items = noisy_items(turn_labels(3, 30, n / 30), dirs, 0.05f, rng);
  return build_similarity_graph(items);
}

TEST_F(SpectralTest, SolverChoiceFollowsNodeCountAndRequest) {
  struct Case {
    std::size_t n, requested;
    // Iterative needs more than 64 nodes and a block of 2m + 8 below the node count. A request of
    // 45 gives a block of 98, which is below 100, while 46 gives 100 and is dense.
    bool iterative;
  } cases[] = {{64, 16, false},
               {65, 16, true},
               {40, 16, false},
               {100, 46, false},  // block 2m + 8 = 100 is not smaller than n
               {100, 45, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(spectral_uses_iterative_solver(c.n, c.requested), c.iterative) << c.n;
  }
  for (std::size_t n : {64u, 65u}) {
    log::ScopedCapture cap;
    const auto result = spectral_embedding(ring_groups(1, n), 16);
    ASSERT_TRUE(result.has_value()) << n;
    EXPECT_EQ(result->eigenvalues.size(), 16u);
    EXPECT_EQ(result->rows.size(), n);
    // This record comes from the iterative path, so its presence shows which solver ran on either
    // side of the 64-node limit. The subspace of 40 is 2 * 16 + 8.
    EXPECT_EQ(cap->matching("spectral_factorization_done").size(), n == 65 ? 1u : 0u) << n;
    if (n == 65) {
      const auto rec = cap->matching("spectral_factorization_done");
      EXPECT_NE(rec[0].message.find("items=65 subspace=40 elapsed_ms="), std::string::npos);
      EXPECT_EQ(rec[0].target,
                "kestrovale_lib::transcribe_core::speaker_diarization::clustering::spectral");
    }
  }
}

// A graph Laplacian has one zero eigenvalue per connected component. Two separate rings must
// therefore give exactly two values near zero, followed by a clear step up to the third.
TEST_F(SpectralTest, TwoComponentsGiveTwoZeroEigenvalues) {
  for (std::size_t per_group : {30u, 60u}) {  // dense (60 nodes) and iterative (120 nodes)
    const auto result = spectral_embedding(ring_groups(2, per_group), 6);
    ASSERT_TRUE(result.has_value()) << per_group;
    const auto& ev = result->eigenvalues;
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_GE(ev[0], 0.0f);
    EXPECT_GE(ev[1], 0.0f);
    EXPECT_LT(ev[0], 1e-6f);
    EXPECT_LT(ev[1], 1e-6f);
    EXPECT_GT(ev[2], 1e-3f);
    for (std::size_t j = 1; j < ev.size(); ++j) EXPECT_LE(ev[j - 1], ev[j]);
  }
}

TEST_F(SpectralTest, IterativeSolverAgreesWithDenseSolver) {
  const SimilarityGraph g = speaker_graph(120, 11);
  const auto iterative = spectral_embedding(g, 16);
  // The larger request is there to force the dense solver on the same graph. The comparison uses
  // the first 16 eigenvalues, which both results have.
  const auto dense = spectral_embedding(g, 56);  // 2m + 8 = 120: dense
  ASSERT_TRUE(iterative && dense);
  for (std::size_t j = 0; j < 16; ++j) {
    EXPECT_NEAR(iterative->eigenvalues[j], dense->eigenvalues[j], 1e-5) << j;
  }
  // The rows span the same space: compare the projector onto the first three
  // eigenvectors (sign and rotation free) where the gap is clear.
  for (std::size_t a = 0; a < 120; a += 17) {
    for (std::size_t b = 0; b < 120; b += 13) {
      double pi = 0, pd = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        pi += double(iterative->rows[a][k]) * iterative->rows[b][k];
        pd += double(dense->rows[a][k]) * dense->rows[b][k];
      }
      EXPECT_NEAR(pi, pd, 1e-4);
    }
  }
}

TEST_F(SpectralTest, RejectedGraphsGiveNothingWithoutLogRecords) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    SimilarityGraph graph;
    std::size_t requested;
  };
  std::vector<Case> cases;
  cases.push_back({"no nodes", SimilarityGraph{}, 4});
  cases.push_back({"no request", ring_groups(1, 10), 0});
  auto with_weight = [](float w) {
    // With 70 nodes and a request of 4, the block is 16, so these graphs would take the iterative
    // path. The rejection has to come before that solver writes a record.
    SimilarityGraph g = ring_groups(1, 70);
    g.edges[5].weight = w;
    return g;
  };
  cases.push_back({"nan weight", with_weight(nan), 4});
  cases.push_back({"infinite weight", with_weight(inf), 4});
  cases.push_back({"negative infinite weight", with_weight(-inf), 4});
  SimilarityGraph negative = ring_groups(1, 70);
  negative.degrees[3] = -0.5;
  cases.push_back({"negative degree", negative, 4});
  SimilarityGraph nan_degree = ring_groups(1, 20);
  nan_degree.degrees[0] = std::nan("");
  cases.push_back({"nan degree", nan_degree, 4});
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    EXPECT_FALSE(spectral_embedding(c.graph, c.requested).has_value()) << c.name;
    EXPECT_TRUE(cap->records().empty()) << c.name;
  }
  SimilarityGraph negative_zero = ring_groups(1, 20);
  // Negative zero compares equal to zero, so it must pass the check for negative degrees. A test
  // of the sign bit would reject it.
  negative_zero.degrees[0] = -0.0;
  EXPECT_TRUE(spectral_embedding(negative_zero, 4).has_value());
}

TEST_F(SpectralTest, NegativeWeightsKeepTheLaplacianSemiDefinite) {
  SimilarityGraph g = ring_groups(1, 80);
  // Flipping the sign of every fourth edge leaves the degrees valid, because they were summed from
  // absolute weights. Each edge then adds |w| times a squared sum or difference to the quadratic
  // form, so no eigenvalue can be below zero.
  for (std::size_t e = 0; e < g.edges.size(); e += 4) g.edges[e].weight = -g.edges[e].weight;
  // Degrees stay sums of absolute weights.
  const auto result = spectral_embedding(g, 5);
  ASSERT_TRUE(result.has_value());
  for (float v : result->eigenvalues) EXPECT_GE(v, 0.0f);
}

TEST_F(SpectralTest, RequestLargerThanNodeCountGivesAllEigenpairs) {
  // The request of 30 is cut to the 10 nodes, giving a full square set of eigenvectors.
  const auto result = spectral_embedding(ring_groups(1, 10), 30);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->eigenvalues.size(), 10u);
  EXPECT_EQ(result->rows.size(), 10u);
  EXPECT_EQ(result->rows[0].size(), 10u);
  EXPECT_NEAR(result->eigenvalues[0], 0.0f, 1e-6);
}

TEST_F(SpectralTest, EdgelessGraphUsesUnitScaleAndConvergesAtOnce) {
  SimilarityGraph g;
  // 70 nodes with a request of 4 select the iterative solver, even though the graph has no edges.
  g.node_count = 70;
  g.degrees.assign(70, 0.0);
  log::ScopedCapture cap;
  const auto result = spectral_embedding(g, 4);
  ASSERT_TRUE(result.has_value());
  for (float v : result->eigenvalues) EXPECT_EQ(v, 0.0f);
  // The trailing space keeps out the spectral_iteration_limit record, whose name begins the same
  // way.
  const auto iterations = cap->matching("spectral_iteration ");
  ASSERT_EQ(iterations.size(), 1u);
  EXPECT_NE(iterations[0].message.find("iteration=1 "), std::string::npos);
  // The dense path with all degrees 0: c = 1 and L = 0.
  SimilarityGraph small;
  small.node_count = 5;
  small.degrees.assign(5, 0.0);
  const auto dense = spectral_embedding(small, 5);
  ASSERT_TRUE(dense.has_value());
  for (float v : dense->eigenvalues) EXPECT_EQ(v, 0.0f);
}

TEST_F(SpectralTest, IterationRecordsEveryTenthAndAtConvergence) {
  log::ScopedCapture cap;
  const auto result = spectral_embedding(speaker_graph(600, 5), 16);
  ASSERT_TRUE(result.has_value());
  const auto records = cap->matching("spectral_iteration ");
  ASSERT_GE(records.size(), 1u);
  EXPECT_NE(records.front().message.find("iteration=1 "), std::string::npos);
  // Record 0 is iteration 1, and record r after it is iteration r * 10, so r = 3 must read 30. The
  // last record is skipped because convergence can come at any iteration.
  for (std::size_t r = 1; r + 1 < records.size(); ++r) {
    EXPECT_NE(records[r].message.find(fmt::format("iteration={}0 ", r)), std::string::npos)
        << records[r].message;
  }
}

TEST_F(SpectralTest, SlowConvergenceStopsAtTheIterationLimit) {
  log::ScopedCapture cap;
  // The closely spaced small eigenvalues of this graph keep the iteration from converging within
  // its limit, and the call then returns no result rather than an inexact one.
  EXPECT_FALSE(spectral_embedding(white_noise_graph(600, 1234), 16).has_value());
  const auto records = cap->matching("spectral_iteration ");
  // One record for the first iteration and twelve for the tens up to 120. The limit of 128 is not
  // a multiple of ten, so it adds no further progress record.
  ASSERT_EQ(records.size(), 13u);  // iterations 1, 10, ..., 120
  EXPECT_NE(records.back().message.find("iteration=120 "), std::string::npos);
  const auto limit = cap->matching("spectral_iteration_limit");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0].message,
            "[transcribe_core][speaker] spectral_iteration_limit iterations=128 requested=16");
  EXPECT_EQ(limit[0].level, log::Level::Warn);
}

TEST_F(SpectralTest, SameGraphTwiceGivesIdenticalResults) {
  // 48 nodes use the dense solver and 300 the iterative one. Results are compared exactly, so the
  // iterative start must not differ between calls.
  for (std::size_t n : {48u, 300u}) {
    const SimilarityGraph g = speaker_graph(n, 3);
    const auto a = spectral_embedding(g, 16);
    const auto b = spectral_embedding(g, 16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->eigenvalues, b->eigenvalues);
    EXPECT_EQ(a->rows, b->rows);
  }
}

TEST(IsOrthonormal, AcceptsIdentityAndRejectsSkewedBases) {
  const std::vector<double> identity = {1, 0, 0, 0, 1, 0};  // 3 x 2, column-major
  EXPECT_TRUE(is_orthonormal(identity.data(), 3, 2));
  // Both columns have length 1 to within rounding, but their dot product is 1e-9. The tolerance
  // must be tighter than that, and the next case applies the same strictness to a column's length.
  const std::vector<double> skewed = {1, 0, 0, 1e-9, 1, 0};
  EXPECT_FALSE(is_orthonormal(skewed.data(), 3, 2));
  const std::vector<double> long_column = {1 + 1e-9, 0, 0};
  EXPECT_FALSE(is_orthonormal(long_column.data(), 3, 1));
}

}  // namespace
}  // namespace kv::diarization
