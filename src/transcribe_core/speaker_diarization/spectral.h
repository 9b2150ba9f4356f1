// Spectral embedding of the speaker similarity graph: the smallest eigenpairs
// of its Laplacian L = D - W. Small graphs take a dense symmetric solver; large
// ones a block subspace iteration on the shifted, inverted sparse Laplacian,
// started from a seeded pseudo-random block so results repeat exactly.
//
// Stateless and self-contained; runs on the caller's thread. Any failure
// (rejected graph, factorisation, decomposition, residual or orthonormality
// check, iteration limit) gives std::nullopt, and the caller falls back to
// agglomerative clustering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kv::diarization {

struct GraphEdge {
  std::size_t i = 0;  // i < j
  std::size_t j = 0;
  float weight = 0.0f;  // may be negative
};

struct SimilarityGraph {
  std::size_t node_count = 0;
  std::vector<GraphEdge> edges;  // ascending by (i, j), each pair at most once
  std::vector<double> degrees;   // per node: sum of |weight| of its edges
};

struct SpectralEmbedding {
  std::vector<float> eigenvalues;        // ascending, of the unscaled Laplacian, >= 0
  std::vector<std::vector<float>> rows;  // one row per node, one value per eigenvector
};

// The smallest min(n, requested) eigenpairs, or nothing.
std::optional<SpectralEmbedding> spectral_embedding(const SimilarityGraph& graph,
                                                    std::size_t requested);

// True when the iterative solver would serve a graph of n nodes and request m.
bool spectral_uses_iterative_solver(std::size_t n, std::size_t m);

// The seeded start block of the iterative solver: n x cols values uniform in
// [-1, 1), filled column by column (rows 0..n-1 within a column), column-major.
std::vector<double> spectral_start_block(std::size_t n, std::size_t cols);

// V is n x m, column-major: every entry of V^T V on and above the diagonal is
// within 1e-10 of the identity.
bool is_orthonormal(const double* v, std::size_t n, std::size_t m);

}  // namespace kv::diarization
