/*
 * Assigns a speaker label to each embedding, in item order. Small sets go through average-linkage
 * clustering; larger ones through a sparse similarity graph, a spectral embedding and k-means,
 * with average linkage taking over when the spectral step yields nothing. Both routes end in the
 * same clean-up, which dissolves small clusters, merges similar centroids, smooths short runs
 * unless the speaker count is fixed, and renumbers the labels. Items must be in time order,
 * because adjacent indices are treated as neighbouring windows. No state outlives a call.
 */
#include "transcribe_core/speaker_diarization/clustering.h"

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/log.h"
#include "transcribe_core/speaker_diarization/float_order.h"

namespace kv::diarization {
namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::speaker_diarization::clustering";
constexpr std::size_t kGraphMinWindows = 40;
constexpr int kMaxKmeansPasses = 100;
constexpr float kRunMargin = 0.1f;
constexpr std::size_t kUnassigned = std::numeric_limits<std::size_t>::max();

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Surplus components of the longer vector are ignored. There is no division by the lengths, so the
// result is a cosine only for vectors of length one.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t len = std::min(a.size(), b.size());
  float s = 0.0f;
  for (std::size_t k = 0; k < len; ++k) s += a[k] * b[k];
  return s;
}

float norm(const std::vector<float>& a) {
  float s = 0.0f;
  for (float v : a) s += v * v;
  return std::sqrt(s);
}

// A vector of almost no length has no direction. Minus infinity ranks it below every real cosine
// and avoids dividing by zero.
float cosine_or_neg_inf(const std::vector<float>& a, const std::vector<float>& b) {
  const float na = norm(a);
  const float nb = norm(b);
  if (na <= 1e-12f || nb <= 1e-12f) return -std::numeric_limits<float>::infinity();
  return dot(a, b) / (na * nb);
}

// A configured count of 0 is treated as 1.
std::size_t max1(std::uint64_t v) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(v, 1));
}

// Calls fn(i, j, dot) for every pair i < j. Equal-length embeddings go through
// blocked matrix products; mixed lengths through the plain loop.
template <class Fn>
void for_each_pair_similarity(const std::vector<SpeakerEmbeddingItem>& items, Fn&& fn) {
  const std::size_t n = items.size();
  if (n < 2) return;
  const std::size_t d = items[0].embedding.size();
  const bool uniform = std::all_of(items.begin(), items.end(),
                                   [d](const auto& it) { return it.embedding.size() == d; });
  // Empty embeddings also take the plain loop, which reports 0 for every pair and avoids products
  // of matrices without columns.
  if (!uniform || d == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) fn(i, j, dot(items[i].embedding, items[j].embedding));
    }
    return;
  }
  using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  RowMatrix e(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
  for (std::size_t i = 0; i < n; ++i) {
    e.row(static_cast<Eigen::Index>(i)) = Eigen::Map<const Eigen::RowVectorXf>(
        items[i].embedding.data(), static_cast<Eigen::Index>(d));
  }
  // Working in blocks keeps the product at no more than 128 rows instead of a full n by n matrix.
  // For 300 items the blocks start at 0, 128 and 256 and have 300, 172 and 44 columns, since
  // earlier columns were covered by earlier blocks.
  constexpr std::size_t kBlock = 128;
  Eigen::MatrixXf g;
  for (std::size_t r0 = 0; r0 < n; r0 += kBlock) {
    const std::size_t rows = std::min(kBlock, n - r0);
    const auto cols = static_cast<Eigen::Index>(n - r0);
    g.noalias() = e.middleRows(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(rows)) *
                  e.bottomRows(cols).transpose();
    for (std::size_t ri = 0; ri < rows; ++ri) {
      const std::size_t i = r0 + ri;
      // Starting past i skips the block's diagonal and the mirrored pairs. Pairs arrive in the
      // same order as in the plain loop.
      for (std::size_t j = i + 1; j < n; ++j) {
        fn(i, j, g(static_cast<Eigen::Index>(ri), static_cast<Eigen::Index>(j - r0)));
      }
    }
  }
}

// Bounded set of the most similar neighbours, kept as a min-heap on
// (similarity in total order, index).
struct Neighbour {
  // Comparing integers gives a consistent order even when the similarity is not a number, which
  // the heap functions require.
  std::int32_t key;  // total-order key of the similarity
  std::size_t index;
  float similarity;
};

// Used as the heap's comparator, this puts the weakest neighbour at the front. On equal similarity
// the larger index ranks higher: with room for one, index 7 displaces index 3.
bool neighbour_greater(const Neighbour& a, const Neighbour& b) {
  return a.key != b.key ? a.key > b.key : a.index > b.index;
}

// Once full, the heap accepts a candidate only if it beats the weakest member. A capacity of 0
// keeps nothing, and that test comes before the front of an empty heap could be read.
void offer(std::vector<Neighbour>& heap, std::size_t capacity, Neighbour candidate) {
  if (heap.size() < capacity) {
    heap.push_back(candidate);
    std::push_heap(heap.begin(), heap.end(), neighbour_greater);
  } else if (capacity > 0 && neighbour_greater(candidate, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), neighbour_greater);
    heap.back() = candidate;
    std::push_heap(heap.begin(), heap.end(), neighbour_greater);
  }
}

Labels renumber_by_first_appearance(const Labels& labels) {
  std::map<std::size_t, std::size_t> mapping;
  Labels out(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // The map's size is read before the insertion, so a new label gets the next free number while
    // a known one keeps its own. Labels 7, 2, 7, 5 become 0, 1, 0, 2.
    auto [it, inserted] = mapping.emplace(labels[i], mapping.size());
    out[i] = it->second;
  }
  return out;
}

// The spectral labelling, or nothing when the spectral step fails.
std::optional<Labels> spectral_labels(const std::vector<SpeakerEmbeddingItem>& items,
                                      const SpeakerDiarizationConfig& config) {
  const std::size_t n = items.size();
  const auto graph_start = Clock::now();
  SimilarityGraph graph = build_similarity_graph(items);
  KV_DEBUG(kTarget,
           "[transcribe_core][speaker] similarity_graph_done items={} edges={} elapsed_ms={}", n,
           graph.edges.size(), elapsed_ms(graph_start));

  // An open speaker count needs one eigenvalue more than the largest count, because judging j
  // speakers takes the gap between values j - 1 and j. A maximum of 4 asks for 5 values.
  std::size_t requested =
      config.num_speakers ? max1(*config.num_speakers) : max1(config.max_speakers) + 1;
  requested = std::min(requested, n);
  const auto spectral_start = Clock::now();
  std::optional<SpectralEmbedding> embedding = spectral_embedding(graph, requested);
  // Frees the graph, which is no longer needed once the embedding exists.
  graph = SimilarityGraph{};
  // An empty result makes cluster_embeddings fall back to average linkage.
  if (!embedding) return std::nullopt;
  KV_DEBUG(kTarget, "[transcribe_core][speaker] eigenpairs_done requested={} elapsed_ms={}",
           requested, elapsed_ms(spectral_start));
  if (embedding->eigenvalues.empty()) return std::nullopt;

  const std::size_t k = eigengap_speaker_count(embedding->eigenvalues, config);
  std::vector<std::vector<float>> rows = std::move(embedding->rows);
  for (auto& row : rows) {
    // Only the first k coordinates take part, and each row is then scaled to length one so that
    // k-means compares directions. A row of 3 and 4 becomes 0.6 and 0.8. A row of zeros is left as
    // it is, to avoid dividing by zero.
    if (row.size() > k) row.resize(k);
    float sq = 0.0f;
    for (float v : row) sq += v * v;
    if (sq > 0.0f) {
      const float len = std::sqrt(sq);
      for (float& v : row) v /= len;
    }
  }
  const std::size_t clusters = std::min(rows.size(), std::max<std::size_t>(k, 1));
  // A single cluster needs no k-means. The answer has n entries even without rows, so labels still
  // match items.
  if (clusters == 1 || rows.empty() || rows[0].empty()) return Labels(n, 0);
  return kmeans_labels(rows, clusters);
}

float squared_distance(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t len = std::min(a.size(), b.size());
  float s = 0.0f;
  for (std::size_t k = 0; k < len; ++k) {
    const float diff = a[k] - b[k];
    s += diff * diff;
  }
  return s;
}

// Position of a pair in the upper triangle stored row by row without its diagonal. For n = 4 the
// pair (1, 3) gives 4 - 1 + 1 = 4, after (0,1), (0,2), (0,3) and (1,2).
std::size_t condensed_index(std::size_t n, std::size_t i, std::size_t j) {
  // i < j
  return n * i - i * (i + 1) / 2 + (j - i - 1);
}

// 6.1: small clusters join the most similar large cluster.
void dissolve_small_clusters(const std::vector<SpeakerEmbeddingItem>& items, Labels& labels,
                             const SpeakerDiarizationConfig& config) {
  const auto distinct = distinct_labels(labels);
  const auto small = small_labels(distinct, labels, config.min_cluster_size);
  if (small.empty()) return;
  const auto large = large_labels(distinct, small);
  // When every cluster is small there is nothing to join, so all windows become one speaker.
  if (large.empty()) {
    std::fill(labels.begin(), labels.end(), 0);
    return;
  }
  std::vector<std::vector<float>> centroids;
  centroids.reserve(large.size());
  for (std::size_t label : large) centroids.push_back(label_centroid(label, labels, items));
  // Membership is read from this copy and the centroids are already fixed, so a window moved early
  // in the loop cannot influence where later ones go.
  const Labels before = labels;
  for (std::size_t w = 0; w < before.size(); ++w) {
    // The binary search depends on small being ascending, an order it takes over from
    // distinct_labels.
    if (!std::binary_search(small.begin(), small.end(), before[w])) continue;
    std::optional<float> best;
    std::size_t choice = before[w];
    for (std::size_t c = 0; c < large.size(); ++c) {
      const float cos = cosine_or_neg_inf(items[w].embedding, centroids[c]);
      // The empty optional lets the first cluster be accepted even at minus infinity. A window
      // with a zero embedding therefore ends up in the last large cluster.
      if (!best || total_cmp(cos, *best) >= 0) {  // a later label wins ties
        best = cos;
        choice = large[c];
      }
    }
    labels[w] = choice;
  }
}

// 6.2: merge the most similar pair of centroids while it reaches the threshold.
void merge_similar_centroids(const std::vector<SpeakerEmbeddingItem>& items, Labels& labels,
                             const SpeakerDiarizationConfig& config) {
  if (!config.merge_threshold) return;
  const float threshold = *config.merge_threshold;
  // Written as a negated range test so that a threshold that is not a number also switches merging
  // off.
  if (!(threshold >= 0.0f && threshold <= 1.0f) || labels.empty()) return;
  // Centroids are computed afresh in each round because a merge shifts the mean of the surviving
  // cluster. Each round removes one label, so the loop ends.
  for (;;) {
    const auto distinct = distinct_labels(labels);
    if (distinct.size() < 2) return;
    std::vector<std::vector<float>> centroids;
    centroids.reserve(distinct.size());
    for (std::size_t label : distinct) centroids.push_back(label_centroid(label, labels, items));
    float best = -std::numeric_limits<float>::infinity();
    std::optional<std::pair<std::size_t, std::size_t>> pair;
    for (std::size_t a = 0; a < distinct.size(); ++a) {
      for (std::size_t b = a + 1; b < distinct.size(); ++b) {
        const float cos = cosine_or_neg_inf(centroids[a], centroids[b]);
        // The strict comparison keeps the first of equally similar pairs. A pair at minus infinity
        // is never chosen, so clusters with zero centroids do not merge through it.
        if (total_cmp(cos, best) > 0) {
          best = cos;
          pair = {a, b};
        }
      }
    }
    if (!pair || total_cmp(best, threshold) < 0) return;
    // Distinct labels ascend and a is below b, so the lower label survives.
    const std::size_t keep = distinct[pair->first];
    const std::size_t drop = distinct[pair->second];
    for (auto& l : labels) {
      if (l == drop) l = keep;
    }
  }
}

// 6.3: runs of at most two windows may move to a long neighbouring run.
void smooth_short_runs(const std::vector<SpeakerEmbeddingItem>& items, Labels& labels) {
  const std::size_t n = std::min(items.size(), labels.size());
  if (n == 0) return;
  const CentroidMap centroids = speaker_centroids(items, labels);
  std::vector<WindowRun> runs;
  std::size_t start = 0;
  for (std::size_t w = 1; w < n; ++w) {
    // A pause splits a run even when the speaker stays the same: windows 0 to 1500 and 1600 to
    // 3100 ms form two runs, while windows that touch or overlap stay together.
    if (labels[w] != labels[start] || items[w].start_ms > items[w - 1].end_ms) {
      runs.push_back({start, w});
      start = w;
    }
  }
  runs.push_back({start, n});

  // Choices go into a copy while labels stays unchanged, so a run's outcome does not depend on
  // what was decided for the run before it.
  Labels decided = labels;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const WindowRun run = runs[r];
    if (run.end - run.start > 2) continue;
    const std::size_t own = labels[run.start];
    std::size_t choice = own;
    // The margin favours staying put: with an own affinity of 0.50, a neighbour must score above
    // 0.60 to take the run.
    float best = run_affinity(items, run, centroids, own) + kRunMargin;
    // Neighbours shorter than three windows are no better evidence than the run itself and are
    // passed over. Accepting one raises the bar to its affinity, so the following run must do
    // strictly better than the preceding one, and a tie goes to the preceding.
    auto consider = [&](const WindowRun& neighbour) {
      if (neighbour.end - neighbour.start < 3) return;
      const std::size_t label = labels[neighbour.start];
      const float affinity = run_affinity(items, run, centroids, label);
      if (total_cmp(affinity, best) > 0) {
        best = affinity;
        choice = label;
      }
    };
    // Only a run that follows without a pause counts as a neighbour. The index before run.start is
    // the last window of the preceding run.
    if (r > 0 && items[run.start].start_ms <= items[run.start - 1].end_ms) consider(runs[r - 1]);
    if (r + 1 < runs.size()) {
      const WindowRun& next = runs[r + 1];
      if (items[next.start].start_ms <= items[next.start - 1].end_ms) consider(next);
    }
    for (std::size_t w = run.start; w < run.end; ++w) decided[w] = choice;
  }
  labels = std::move(decided);
}

}  // namespace

// Number of neighbours each node keeps: about 1.2 percent of n, but at least five once n reaches
// 6. For n = 40 the product 39.52 truncates to 39, the cap is 34, and 40 - 34 - 1 leaves 5. For n
// = 1010 the product gives 997, below the cap of 1004, leaving 12. With fewer than six nodes the
// cap is 0 and all others are kept.
std::size_t graph_neighbour_count(std::size_t n) {
  const float product = static_cast<float>(n) * 0.988f;
  std::size_t p;
  // Converting a float outside the integer's range is undefined, so zero, values that are not
  // numbers and anything from 2^64 upwards are settled before the cast.
  if (!(product > 0.0f)) {
    p = 0;
  } else if (product >= 18446744073709551615.0f) {
    p = std::numeric_limits<std::size_t>::max();
  } else {
    p = static_cast<std::size_t>(product);
  }
  const std::size_t cap = n >= 6 ? n - 6 : 0;
  const std::size_t k = n - std::min(cap, p);
  return k > 0 ? k - 1 : 0;
}

// Links each item to its most similar others and makes the result symmetric. A pair is offered to
// both sides, but each side decides alone, so i may keep j while j has dropped i. Each choice
// contributes half the similarity: a pair at 0.8 gets weight 0.8 when both chose it and 0.4 when
// only one did. Edges come out sorted by i, then j, with i below j.
SimilarityGraph build_similarity_graph(const std::vector<SpeakerEmbeddingItem>& items) {
  const std::size_t n = items.size();
  const std::size_t capacity = graph_neighbour_count(n);
  std::vector<std::vector<Neighbour>> sets(n);
  for (auto& s : sets) s.reserve(capacity);
  for_each_pair_similarity(items, [&](std::size_t i, std::size_t j, float s) {
    const std::int32_t key = total_order_key(s);
    offer(sets[i], capacity, {key, j, s});
    offer(sets[j], capacity, {key, i, s});
  });

  struct Half {
    std::size_t i, j;
    float weight;
  };
  std::vector<Half> halves;
  halves.reserve(n * (capacity + 1));
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& member : sets[i]) {
      halves.push_back(
          {std::min(i, member.index), std::max(i, member.index), member.similarity * 0.5f});
    }
    // Swapping with an empty vector releases the memory at once, so the sets and the halves are
    // not both held in full.
    std::vector<Neighbour>().swap(sets[i]);
  }
  // Brings the two halves of a pair next to each other, which the summing loop below needs.
  std::sort(halves.begin(), halves.end(),
            [](const Half& a, const Half& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });

  SimilarityGraph graph;
  graph.node_count = n;
  graph.degrees.assign(n, 0.0);
  for (std::size_t h = 0; h < halves.size();) {
    float weight = 0.0f;
    std::size_t e = h;
    while (e < halves.size() && halves[e].i == halves[h].i && halves[e].j == halves[h].j) {
      weight += halves[e].weight;
      ++e;
    }
    graph.edges.push_back({halves[h].i, halves[h].j, weight});
    h = e;
  }
  for (const auto& edge : graph.edges) {
    // The absolute value keeps a negative similarity from lowering a node's degree, so degrees are
    // never negative.
    const double w = std::abs(static_cast<double>(edge.weight));
    graph.degrees[edge.i] += w;
    graph.degrees[edge.j] += w;
  }
  return graph;
}

// Picks the count at which the eigenvalues jump most. With 0, 0.02, 0.05 and 0.60 the gaps are
// 0.02, 0.03 and 0.55, so the third wins and gives 3 speakers, provided the maximum allows it. A
// configured count skips the search and is limited only by the number of eigenvalues.
std::size_t eigengap_speaker_count(const std::vector<float>& eigenvalues,
                                   const SpeakerDiarizationConfig& config) {
  const std::size_t c = eigenvalues.size();
  if (config.num_speakers) return std::min(c, max1(*config.num_speakers));
  if (c == 0) return 1;
  // Testing count j reads eigenvalue j, so at most c - 1 counts can be judged.
  const std::size_t r = std::min(c - 1, max1(config.max_speakers));
  if (r < 2) return 1;
  std::size_t best_j = 1;
  float best_gap = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 1; j <= r; ++j) {
    const float gap = eigenvalues[j] - eigenvalues[j - 1];
    // The strict comparison gives equal gaps to the smaller speaker count.
    if (gap > best_gap) {
      best_gap = gap;
      best_j = j;
    }
  }
  return best_j;
}

// Seeds without randomness: the first row, then repeatedly the row farthest from its nearest
// centroid so far. For one-dimensional rows 0, 1, 10, 11 and k = 2 the seeds are 0 and 11. The
// first pass groups 0 with 1 and 10 with 11, the centroids move to 0.5 and 10.5, and the second
// pass changes nothing and stops.
Labels kmeans_labels(const std::vector<std::vector<float>>& rows, std::size_t k) {
  const std::size_t n = rows.size();
  if (n == 0 || k == 0) return Labels(n, 0);
  std::vector<std::vector<float>> centroids;
  centroids.reserve(k);
  centroids.push_back(rows[0]);
  while (centroids.size() < k) {
    std::size_t farthest = 0;
    float farthest_distance = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      float nearest = std::numeric_limits<float>::infinity();
      for (const auto& c : centroids) {
        const float d = squared_distance(rows[i], c);
        if (d < nearest) nearest = d;
      }
      // Among equally distant rows the lowest index becomes the seed.
      if (nearest > farthest_distance) {
        farthest_distance = nearest;
        farthest = i;
      }
    }
    centroids.push_back(rows[farthest]);
  }

  // This start value matches no cluster, so the first pass counts as a change and the centroids
  // are updated at least once.
  Labels labels(n, kUnassigned);
  const std::size_t dim = rows[0].size();
  // The limit on passes guarantees an end even if rounding keeps a row switching between clusters.
  for (int pass = 0; pass < kMaxKmeansPasses; ++pass) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t best = 0;
      float best_distance = squared_distance(rows[i], centroids[0]);
      for (std::size_t c = 1; c < k; ++c) {
        const float d = squared_distance(rows[i], centroids[c]);
        // A tie stays with the lower cluster number.
        if (total_cmp(d, best_distance) < 0) {
          best_distance = d;
          best = c;
        }
      }
      if (labels[i] != best) {
        labels[i] = best;
        changed = true;
      }
    }
    if (!changed) break;
    std::vector<std::vector<float>> sums(k, std::vector<float>(dim, 0.0f));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      auto& sum = sums[labels[i]];
      const std::size_t len = std::min(sum.size(), rows[i].size());
      for (std::size_t t = 0; t < len; ++t) sum[t] += rows[i][t];
      ++counts[labels[i]];
    }
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] == 0) {
        // An empty cluster has no mean, so it restarts from an existing row. The remainder keeps
        // the index in range when k exceeds the number of rows.
        centroids[c] = rows[c % n];
      } else {
        const auto count = static_cast<float>(counts[c]);
        for (float& v : sums[c]) v /= count;
        centroids[c] = std::move(sums[c]);
      }
    }
  }
  return labels;
}

// Returns the n - 1 merges in order of distance. Windows have ids 0 to n - 1, and in each step a
// is below b. The input must hold one distance per pair in the order of condensed_index; it is
// copied because merging overwrites distances.
std::vector<MergeStep> average_linkage(const std::vector<double>& condensed, std::size_t n) {
  std::vector<MergeStep> steps;
  if (n < 2) return steps;
  steps.reserve(n - 1);
  std::vector<double> dist = condensed;
  std::vector<std::size_t> size(n, 1);
  // The ascending order gives ties to the lowest slot, and the binary search that removes a slot
  // depends on it.
  std::vector<std::size_t> active(n);  // live cluster slots, ascending
  std::iota(active.begin(), active.end(), 0);
  auto at = [&](std::size_t i, std::size_t j) -> double& {
    return i < j ? dist[condensed_index(n, i, j)] : dist[condensed_index(n, j, i)];
  };

  // Nearest-neighbour chain: follow nearest neighbours until two clusters are
  // each other's nearest, merge them, keep the rest of the chain.
  std::vector<std::size_t> chain;
  chain.reserve(n);
  for (std::size_t step = 0; step + 1 < n; ++step) {
    // The chain is empty at the start and again after a merge that used up both of its entries, so
    // it begins anew at the lowest live slot.
    if (chain.empty()) chain.push_back(active.front());
    std::size_t x = 0;
    std::size_t y = 0;
    double current = 0.0;
    for (;;) {
      x = chain.back();
      if (chain.size() > 1) {
        y = chain[chain.size() - 2];
        current = at(x, y);  // prefer the previous link on ties, so the chain cannot cycle
      } else {
        current = std::numeric_limits<double>::infinity();
      }
      for (std::size_t i : active) {
        if (i == x) continue;
        const double d = at(x, i);
        // Being strict, this leaves the previous link in place when another cluster is equally
        // near.
        if (d < current) {
          current = d;
          y = i;
        }
      }
      // The nearest cluster is the one the chain came from, so the two are each other's nearest
      // and can merge.
      if (chain.size() > 1 && y == chain[chain.size() - 2]) break;
      chain.push_back(y);
    }
    // Only the merged pair leaves the chain. With average linkage a merged cluster is never nearer
    // to a third than the closer of its parts was, so the remaining links still hold.
    chain.pop_back();
    chain.pop_back();
    // The merged cluster lives on in the higher slot y, and the lower slot x is retired.
    if (x > y) std::swap(x, y);
    const std::size_t nx = size[x];
    const std::size_t ny = size[y];
    steps.push_back({x, y, current, nx + ny});
    size[x] = 0;
    size[y] = nx + ny;
    active.erase(std::lower_bound(active.begin(), active.end(), x));
    const double wx = static_cast<double>(nx);
    const double wy = static_cast<double>(ny);
    const double total = wx + wy;
    for (std::size_t i : active) {
      if (i == y) continue;
      double& dy = at(i, y);
      // The new distance is the average weighted by cluster size, which equals the mean over all
      // window pairs. Sizes 1 and 3 at distances 0.8 and 0.4 give (0.8 + 1.2) / 4 = 0.5. The
      // reference writes it straight into the table.
      dy = (wx * at(i, x) + wy * dy) / total;
    }
  }

  // Order the merges by distance (stable) and give them the format's ids:
  // the cluster made by step s is n + s.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const MergeStep& a, const MergeStep& b) { return a.distance < b.distance; });
  // One entry for each of the n windows and each of the n - 1 merged clusters.
  std::vector<std::size_t> parent(2 * n - 1);
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](std::size_t v) {
    std::size_t root = v;
    while (parent[root] != root) root = parent[root];
    // Points every id on the path directly at the root, which shortens later lookups.
    while (parent[v] != root) {
      const std::size_t next = parent[v];
      parent[v] = root;
      v = next;
    }
    return root;
  };
  // Slots are window indices; a slot's current cluster id is found through
  // the union-find over ids.
  for (std::size_t s = 0; s < steps.size(); ++s) {
    // The step still holds slot numbers here and is rewritten with cluster ids. For n = 4, slot
    // merges (0,1), (2,3), (1,3) become (0,1), (2,3), (4,5), as ids 4 and 5 are the clusters made
    // by the first two steps.
    const std::size_t ra = find(steps[s].a);
    const std::size_t rb = find(steps[s].b);
    steps[s].a = std::min(ra, rb);
    steps[s].b = std::max(ra, rb);
    parent[ra] = n + s;
    parent[rb] = n + s;
  }
  return steps;
}

// Applies only the first merges and labels each window with the id of the cluster it is in at that
// point. Cutting the steps (0,1), (2,3), (4,5) after two merges gives 4, 4, 5, 5. These labels
// have gaps and are not numbered from 0; clean_up_labels renumbers them.
Labels cut_dendrogram(const std::vector<MergeStep>& steps, std::size_t n, std::size_t merges) {
  merges = std::min(merges, steps.size());
  std::vector<std::size_t> ids(n + merges);
  std::iota(ids.begin(), ids.end(), 0);
  // Runs backwards because a later merge may contain an earlier one: a cluster's final id must be
  // known before it is passed down to its parts.
  for (std::size_t s = merges; s-- > 0;) {
    ids[steps[s].a] = ids[n + s];
    ids[steps[s].b] = ids[n + s];
  }
  return Labels(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
}

Labels ahc_cluster(const std::vector<SpeakerEmbeddingItem>& items,
                   const SpeakerDiarizationConfig& config) {
  const std::size_t n = items.size();
  if (n < 2) return Labels(n, 0);
  std::vector<double> condensed(n * (n - 1) / 2);
  for_each_pair_similarity(items, [&](std::size_t i, std::size_t j, float s) {
    // Rounding can push a similarity slightly past 1, which would make a distance negative. After
    // clamping, distances lie between 0 and 2, and a value that is not a number becomes the
    // largest distance.
    const float clamped = std::fmin(1.0f, std::fmax(-1.0f, s));
    condensed[condensed_index(n, i, j)] = static_cast<double>(1.0f - clamped);
  });
  const std::vector<MergeStep> steps = average_linkage(condensed, n);
  condensed = {};

  std::size_t merges;
  if (config.num_speakers) {
    const std::size_t keep = max1(*config.num_speakers);
    // Each merge removes one cluster, so n - keep merges leave exactly keep.
    merges = n > keep ? n - keep : 0;
  } else {
    // The threshold is a similarity, so it is turned into a distance. With 0.6 the limit is about
    // 0.4, and merges at 0.1, 0.3 and 0.5 give two leading ones. Counting can stop at the first
    // miss because the steps ascend.
    const float limit = 1.0f - config.ahc_threshold;
    std::size_t leading = 0;
    while (leading < steps.size() && static_cast<float>(steps[leading].distance) <= limit)
      ++leading;
    const std::size_t keep = max1(config.max_speakers);
    const std::size_t forced = n > keep ? n - keep : 0;
    // The speaker maximum overrides the threshold: for four windows and a maximum of 1, three
    // merges are made even if only two lie within the limit.
    merges = std::max(leading, forced);
  }
  return cut_dendrogram(steps, n, merges);
}

// The ascending result is relied on by callers, both for binary search and for keeping the lower
// label in a merge.
std::vector<std::size_t> distinct_labels(const Labels& labels) {
  std::vector<std::size_t> out(labels.begin(), labels.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Plain mean over the label's windows, not scaled to length one. A label without windows gives
// zeros, since the division is skipped.
std::vector<float> label_centroid(std::size_t label, const Labels& labels,
                                  const std::vector<SpeakerEmbeddingItem>& items) {
  std::vector<float> sum(items.empty() ? 0 : items[0].embedding.size(), 0.0f);
  std::size_t count = 0;
  const std::size_t n = std::min(items.size(), labels.size());
  for (std::size_t w = 0; w < n; ++w) {
    if (labels[w] != label) continue;
    const std::size_t len = std::min(sum.size(), items[w].embedding.size());
    for (std::size_t t = 0; t < len; ++t) sum[t] += items[w].embedding[t];
    ++count;
  }
  if (count > 0) {
    const auto c = static_cast<float>(count);
    for (float& v : sum) v /= c;
  }
  return sum;
}

std::vector<std::size_t> small_labels(const std::vector<std::size_t>& distinct,
                                      const Labels& labels, std::uint64_t min_cluster_size) {
  std::vector<std::size_t> out;
  for (std::size_t label : distinct) {
    const auto count = static_cast<std::uint64_t>(std::count(labels.begin(), labels.end(), label));
    // The bound is inclusive: with a minimum of 4, a cluster of four windows is small and one of
    // five is not.
    if (count <= min_cluster_size) out.push_back(label);
  }
  return out;
}

std::vector<std::size_t> large_labels(const std::vector<std::size_t>& distinct,
                                      const std::vector<std::size_t>& small) {
  std::vector<std::size_t> out;
  for (std::size_t label : distinct) {
    if (std::find(small.begin(), small.end(), label) == small.end()) out.push_back(label);
  }
  return out;
}

// Sums each speaker's windows and scales the sum to length one. Windows beside a label change may
// contain both voices, so only those whose neighbours share their label are used when there are
// such. For labels 0, 0, 0, 1, 0, speaker 0 uses windows 0 and 1, while speaker 1 has no inner
// window and falls back to window 3.
CentroidMap speaker_centroids(const std::vector<SpeakerEmbeddingItem>& items,
                              const Labels& labels) {
  const std::size_t n = std::min(items.size(), labels.size());
  std::map<std::size_t, std::vector<std::size_t>> all;
  std::map<std::size_t, std::vector<std::size_t>> interior;
  for (std::size_t w = 0; w < n; ++w) {
    all[labels[w]].push_back(w);
    // The first and last windows have one neighbour, and the absent side counts as the same
    // speaker.
    const bool prev_same = w == 0 || labels[w - 1] == labels[w];
    const bool next_same = w + 1 >= n || labels[w + 1] == labels[w];
    if (prev_same && next_same) interior[labels[w]].push_back(w);
  }
  CentroidMap out;
  for (const auto& [label, members] : all) {
    auto it = interior.find(label);
    const auto& used = it != interior.end() && !it->second.empty() ? it->second : members;
    std::vector<float> sum(items[used.front()].embedding.size(), 0.0f);
    for (std::size_t w : used) {
      const std::size_t len = std::min(sum.size(), items[w].embedding.size());
      for (std::size_t t = 0; t < len; ++t) sum[t] += items[w].embedding[t];
    }
    // The floor avoids dividing by zero when the embeddings cancel out or are all zero.
    const float scale = std::max(norm(sum), 1e-12f);
    for (float& v : sum) v /= scale;
    out.emplace(label, std::move(sum));
  }
  return out;
}

// Mean dot product of the run's windows with the label's centroid: products of 0.6 and 0.8 give
// 0.7. The label must be a key of the map, because at() throws otherwise. Callers meet this by
// taking labels from the list the centroids were built from.
float run_affinity(const std::vector<SpeakerEmbeddingItem>& items, WindowRun run,
                   const CentroidMap& centroids, std::size_t label) {
  const auto& centroid = centroids.at(label);
  float sum = 0.0f;
  for (std::size_t w = run.start; w < run.end; ++w) sum += dot(items[w].embedding, centroid);
  const std::size_t count = run.end - run.start;
  return count > 0 ? sum / static_cast<float>(count) : 0.0f;
}

// The order matters: stray clusters go first so that they do not take part in the centroid merges,
// and smoothing then works with the merged speakers. Renumbering comes last because the earlier
// steps can remove labels and leave gaps.
Labels clean_up_labels(const std::vector<SpeakerEmbeddingItem>& items, Labels labels,
                       const SpeakerDiarizationConfig& config) {
  dissolve_small_clusters(items, labels, config);
  merge_similar_centroids(items, labels, config);
  // Smoothing can move every window of a speaker elsewhere, so it is left out when a speaker count
  // was requested.
  if (!config.num_speakers) smooth_short_runs(items, labels);
  return renumber_by_first_appearance(labels);
}

// Returns exactly one label per item, numbered from 0 by first appearance, and an empty list for
// no items.
Labels cluster_embeddings(const std::vector<SpeakerEmbeddingItem>& items,
                          const SpeakerDiarizationConfig& config) {
  const std::size_t n = items.size();
  if (n == 0) return {};
  Labels labels;
  if (n < kGraphMinWindows) {
    labels = ahc_cluster(items, config);
  } else if (auto spectral = spectral_labels(items, config)) {
    labels = std::move(*spectral);
  } else {
    KV_WARN(kTarget,
            "[transcribe_core][speaker] spectral_clustering_failed fallback=ahc window_count={}",
            n);
    labels = ahc_cluster(items, config);
  }
  return clean_up_labels(items, std::move(labels), config);
}

}  // namespace kv::diarization
