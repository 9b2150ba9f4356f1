// Speaker clustering: one speaker label per embedded window.
//
// Below 40 windows agglomerative clustering (average linkage); from 40 on a
// k-nearest-neighbour similarity graph, its spectral embedding, the speaker
// count from the largest eigengap and k-means, with agglomerative clustering as
// the fallback when the spectral step fails. Then the clean-up passes (small
// clusters dissolved, similar centroids merged, short runs smoothed) and the
// renumbering by first appearance.
//
//   std::vector<std::size_t> labels = cluster_embeddings(items, config);
//
// Pure, deterministic and self-contained (the spectral start block has a fixed
// seed); never fails. Meant for a blocking-pool thread: the graph path is
// O(n^2 d) and the fallback holds the full condensed distance matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "transcribe_core/speaker_diarization/diarization_types.h"
#include "transcribe_core/speaker_diarization/spectral.h"

namespace kv::diarization {

using Labels = std::vector<std::size_t>;
// Speaker label -> unit centroid.
using CentroidMap = std::map<std::size_t, std::vector<float>>;

// A half-open range [start, end) of window indices.
struct WindowRun {
  std::size_t start = 0;
  std::size_t end = 0;
};

// One merge of the dendrogram: clusters a < b (ids: windows 0..n-1, the
// cluster made by step s is n + s), their average dissimilarity and the size
// of the merged cluster.
struct MergeStep {
  std::size_t a = 0;
  std::size_t b = 0;
  double distance = 0.0;
  std::size_t size = 0;
};

// The whole procedure; exactly one label per item, 0-based by first appearance.
Labels cluster_embeddings(const std::vector<SpeakerEmbeddingItem>& items,
                          const SpeakerDiarizationConfig& config);

// Agglomerative clustering of all items; labels are cluster ids, not renumbered.
Labels ahc_cluster(const std::vector<SpeakerEmbeddingItem>& items,
                   const SpeakerDiarizationConfig& config);

// Average-linkage (UPGMA) dendrogram of n points from the condensed distance
// matrix (pairs i < j in row-major order), n - 1 steps in non-decreasing order
// of distance, in the common hierarchical-clustering format. O(n^2) time.
std::vector<MergeStep> average_linkage(const std::vector<double>& condensed, std::size_t n);

// The labels after the first `merges` steps: each window takes the id of the
// topmost applied merge that contains it, or its own index.
Labels cut_dendrogram(const std::vector<MergeStep>& steps, std::size_t n, std::size_t merges);

// Neighbours each window keeps in the similarity graph (k - 1).
std::size_t graph_neighbour_count(std::size_t n);

// The k-nearest-neighbour graph of the embeddings (n >= 2).
SimilarityGraph build_similarity_graph(const std::vector<SpeakerEmbeddingItem>& items);

// The speaker count from the eigenvalues (ascending).
std::size_t eigengap_speaker_count(const std::vector<float>& eigenvalues,
                                   const SpeakerDiarizationConfig& config);

// k-means with farthest-point initialisation, at most 100 passes; labels are
// cluster indices 0..k-1.
Labels kmeans_labels(const std::vector<std::vector<float>>& rows, std::size_t k);

// Per-label unit centroids over the first min(items, labels) windows, from the
// label's interior windows when it has any.
CentroidMap speaker_centroids(const std::vector<SpeakerEmbeddingItem>& items, const Labels& labels);

// Mean dot product of the run's embeddings with the centroid of `label`.
// `label` must have a centroid.
float run_affinity(const std::vector<SpeakerEmbeddingItem>& items, WindowRun run,
                   const CentroidMap& centroids, std::size_t label);

std::vector<std::size_t> distinct_labels(const Labels& labels);
std::vector<float> label_centroid(std::size_t label, const Labels& labels,
                                  const std::vector<SpeakerEmbeddingItem>& items);
std::vector<std::size_t> small_labels(const std::vector<std::size_t>& distinct,
                                      const Labels& labels, std::uint64_t min_cluster_size);
std::vector<std::size_t> large_labels(const std::vector<std::size_t>& distinct,
                                      const std::vector<std::size_t>& small);

// The clean-up passes on their own (used by cluster_embeddings after either
// path); the result is renumbered by first appearance.
Labels clean_up_labels(const std::vector<SpeakerEmbeddingItem>& items, Labels labels,
                       const SpeakerDiarizationConfig& config);

}  // namespace kv::diarization
