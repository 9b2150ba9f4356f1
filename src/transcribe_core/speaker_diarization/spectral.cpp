/*
 * Finds the eigenvectors of the smallest eigenvalues of a graph Laplacian L (degrees on the
 * diagonal, minus the edge weights off it), so that a node becomes a row of m coordinates.
 * spectral_embedding checks the graph, scales L by 1 / c and picks a solver: a full dense
 * decomposition, or, for larger graphs, inverse iteration on a sparse Cholesky factor. Both hand
 * their result to make_output, which undoes the scaling. An invalid graph or a detected numerical
 * failure gives nullopt, not a partial result.
 */
#include "transcribe_core/speaker_diarization/spectral.h"

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <chrono>
#include <cmath>

#include "base/log.h"
#include "transcribe_core/speaker_diarization/chacha_rng.h"

namespace kv::diarization {
namespace {

constexpr const char* kTarget =
    "kestrovale_lib::transcribe_core::speaker_diarization::clustering::spectral";
// With degrees that sum non-negative weights, L has the eigenvalue 0 and a plain Cholesky
// factorisation could fail. The shift makes the matrix positive definite and leaves the
// eigenvectors unchanged.
constexpr double kShift = 0.001;
constexpr double kResidualTolerance = 1e-8;
constexpr int kMaxIterations = 128;

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool graph_is_valid(const SimilarityGraph& g) {
  if (g.degrees.size() != g.node_count) return false;
  for (double d : g.degrees) {
    if (!std::isfinite(d) || d < 0.0) return false;  // -0.0 passes
  }
  for (const auto& e : g.edges) {
    if (!std::isfinite(e.weight)) return false;
    if (e.i >= e.j || e.j >= g.node_count) return false;
  }
  return true;
}

// Multiplying by a tall identity keeps the first a.cols() columns of Q, so a needs at least as
// many rows as columns.
Eigen::MatrixXd thin_q(const Eigen::MatrixXd& a) {
  Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
  return qr.householderQ() * Eigen::MatrixXd::Identity(a.rows(), a.cols());
}

SpectralEmbedding make_output(const Eigen::VectorXd& theta, const Eigen::MatrixXd& v, std::size_t m,
                              double scale) {
  SpectralEmbedding out;
  out.eigenvalues.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    // Rounding can leave a zero eigenvalue slightly negative, hence the floor.
    out.eigenvalues[j] =
        static_cast<float>(std::max(0.0, theta(static_cast<Eigen::Index>(j)) * scale));
  }
  const auto n = static_cast<std::size_t>(v.rows());
  out.rows.assign(n, std::vector<float>(m));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      out.rows[i][j] =
          static_cast<float>(v(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)));
    }
  }
  return out;
}

std::optional<SpectralEmbedding> dense_solve(const SimilarityGraph& g, std::size_t m, double c) {
  const auto n = static_cast<Eigen::Index>(g.node_count);
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) a(i, i) = g.degrees[static_cast<std::size_t>(i)] / c;
  // Needs each pair listed once: a repeated pair overwrites here, while setFromTriplets in
  // iterative_solve adds the weights.
  for (const auto& e : g.edges) {
    const double w = -static_cast<double>(e.weight) / c;
    a(static_cast<Eigen::Index>(e.i), static_cast<Eigen::Index>(e.j)) = w;
    a(static_cast<Eigen::Index>(e.j), static_cast<Eigen::Index>(e.i)) = w;
  }
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(a);
  if (solver.info() != Eigen::Success) return std::nullopt;
  const auto mm = static_cast<Eigen::Index>(m);
  // Eigen returns the eigenvalues in ascending order, so the first m are the smallest.
  return make_output(solver.eigenvalues().head(mm), solver.eigenvectors().leftCols(mm), m, c);
}

std::optional<SpectralEmbedding> iterative_solve(const SimilarityGraph& g, std::size_t m,
                                                 double c) {
  const auto start = Clock::now();
  const auto n = static_cast<Eigen::Index>(g.node_count);
  // The columns beyond m speed up convergence of the wanted ones; m = 4 iterates on 16.
  const std::size_t block = 2 * m + 8;
  const auto b = static_cast<Eigen::Index>(block);
  const auto mm = static_cast<Eigen::Index>(m);

  // The lower triangle of L / c + shift * I.
  std::vector<Eigen::Triplet<double>> triplets;
  triplets.reserve(g.node_count + g.edges.size());
  for (Eigen::Index i = 0; i < n; ++i) {
    triplets.emplace_back(i, i, g.degrees[static_cast<std::size_t>(i)] / c + kShift);
  }
  for (const auto& e : g.edges) {
    // Row j, column i lies below the diagonal because i < j; the factorisation reads the lower
    // triangle alone, so swapped indices would lose the edges.
    triplets.emplace_back(static_cast<Eigen::Index>(e.j), static_cast<Eigen::Index>(e.i),
                          -static_cast<double>(e.weight) / c);
  }
  Eigen::SparseMatrix<double> shifted(n, n);
  shifted.setFromTriplets(triplets.begin(), triplets.end());
  triplets.clear();
  triplets.shrink_to_fit();

  Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower> llt(shifted);
  if (llt.info() != Eigen::Success) return std::nullopt;
  KV_DEBUG(kTarget,
           "[transcribe_core][speaker] spectral_factorization_done items={} subspace={} "
           "elapsed_ms={}",
           g.node_count, block, elapsed_ms(start));

  const std::vector<double> seed_block = spectral_start_block(g.node_count, block);
  Eigen::MatrixXd x = thin_q(Eigen::Map<const Eigen::MatrixXd>(seed_block.data(), n, b));
  Eigen::MatrixXd y(n, b);

  for (int t = 1; t <= kMaxIterations; ++t) {
    // Solving scales an eigenvector's share by 1 / (eigenvalue + kShift): 1000 for eigenvalue 0,
    // about 2 for 0.5, so the smallest come to dominate. thin_q then keeps the columns from
    // collapsing onto one direction.
    const Eigen::MatrixXd z = llt.solve(x);
    if (llt.info() != Eigen::Success) return std::nullopt;
    x = thin_q(z);

    // Y = (L / c) X straight from the edge list.
    for (Eigen::Index i = 0; i < n; ++i) {
      y.row(i) = (g.degrees[static_cast<std::size_t>(i)] / c) * x.row(i);
    }
    for (const auto& e : g.edges) {
      const double w = static_cast<double>(e.weight) / c;
      const auto ei = static_cast<Eigen::Index>(e.i);
      const auto ej = static_cast<Eigen::Index>(e.j);
      y.row(ei) -= w * x.row(ej);
      y.row(ej) -= w * x.row(ei);
    }

    // Projects L / c onto the current subspace; the eigenpairs of this small matrix approximate
    // the wanted ones, in ascending order. y was built without the shift, so theta needs no
    // correction for it.
    const Eigen::MatrixXd h = x.transpose() * y;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> small(h);
    if (small.info() != Eigen::Success) return std::nullopt;
    const Eigen::VectorXd theta = small.eigenvalues();
    const Eigen::MatrixXd e = small.eigenvectors().leftCols(mm);
    const Eigen::MatrixXd v = x * e;
    const Eigen::MatrixXd av = y * e;

    double max_residual = 0.0;
    for (Eigen::Index j = 0; j < mm; ++j) {
      const double r = (av.col(j) - theta(j) * v.col(j)).norm();
      // A NaN would fail the comparison below and leave max_residual unchanged, so the loop could
      // pass as converged.
      if (!std::isfinite(r)) return std::nullopt;
      if (r > max_residual) max_residual = r;
    }
    const bool converged = max_residual <= kResidualTolerance;
    if (t == 1 || t % 10 == 0 || converged) {
      KV_DEBUG(kTarget,
               "[transcribe_core][speaker] spectral_iteration iteration={} max_residual={} "
               "elapsed_ms={}",
               t, max_residual, elapsed_ms(start));
    }
    if (converged) {
      if (!is_orthonormal(v.data(), g.node_count, m)) {
        KV_WARN(kTarget, "[transcribe_core][speaker] spectral_basis_not_orthonormal");
        return std::nullopt;
      }
      return make_output(theta.head(mm), v, m, c);
    }
  }
  KV_WARN(kTarget, "[transcribe_core][speaker] spectral_iteration_limit iterations={} requested={}",
          kMaxIterations, m);
  return std::nullopt;
}

}  // namespace

bool spectral_uses_iterative_solver(std::size_t n, std::size_t m) {
  // The second condition keeps the iteration block smaller than the graph, as thin_q needs: n =
  // 100 with m = 45 gives a block of 98 and iterates, m = 46 gives 100 and goes dense.
  return n >= 65 && n > 2 * m + 8;
}

std::vector<double> spectral_start_block(std::size_t n, std::size_t cols) {
  // The fixed seed gives repeated calls of one size the same starting block.
  ChaCha12Rng rng(0);
  std::vector<double> out(n * cols);
  for (double& v : out) v = rng.next_symmetric_unit();  // column-major: column by column
  return out;
}

bool is_orthonormal(const double* v, std::size_t n, std::size_t m) {
  Eigen::Map<const Eigen::MatrixXd> vm(v, static_cast<Eigen::Index>(n),
                                       static_cast<Eigen::Index>(m));
  const Eigen::MatrixXd gram = vm.transpose() * vm;
  for (Eigen::Index j = 0; j < gram.cols(); ++j) {
    for (Eigen::Index i = 0; i <= j; ++i) {
      const double target = i == j ? 1.0 : 0.0;
      // The negated test also rejects NaN.
      if (!(std::abs(gram(i, j) - target) <= 1e-10)) return false;
    }
  }
  return true;
}

std::optional<SpectralEmbedding> spectral_embedding(const SimilarityGraph& graph,
                                                    std::size_t requested) {
  if (graph.node_count == 0 || requested == 0 || !graph_is_valid(graph)) return std::nullopt;
  const std::size_t m = std::min(graph.node_count, requested);
  double max_degree = 0.0;
  for (double d : graph.degrees) max_degree = std::max(max_degree, d);
  // For degrees that sum non-negative weights, the eigenvalues of L are at most twice the largest
  // degree, so those of L / c lie in 0..1 and the fixed shift and tolerance suit different weight
  // scales. One edge of weight 3 has eigenvalues 0 and 6, and c = 6. All-zero degrees use 1 to
  // avoid dividing by zero.
  const double c = max_degree > 0.0 ? 2.0 * max_degree : 1.0;
  if (spectral_uses_iterative_solver(graph.node_count, m)) return iterative_solve(graph, m, c);
  return dense_solve(graph, m, c);
}

}  // namespace kv::diarization
