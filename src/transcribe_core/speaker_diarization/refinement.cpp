/*
 * Scores each probe against each state by dot product, then splits the rows into consecutive runs,
 * one per state in order, so that the summed score is highest. The two steps share nothing but the
 * score matrix: one row per probe, one column per state.
 */
#include "transcribe_core/speaker_diarization/refinement.h"

#include <cmath>
#include <limits>

namespace kv::diarization {

std::vector<std::vector<float>> probe_scores(const std::vector<std::vector<float>>& probes,
                                             const std::vector<std::vector<float>>& states) {
  std::vector<std::vector<float>> out(probes.size(), std::vector<float>(states.size()));
  for (std::size_t t = 0; t < probes.size(); ++t) {
    for (std::size_t s = 0; s < states.size(); ++s) {
      // Vectors of unequal length are compared over their common prefix; an empty one scores 0.
      const std::size_t len = std::min(probes[t].size(), states[s].size());
      float sum = 0.0f;
      for (std::size_t k = 0; k < len; ++k) sum += probes[t][k] * states[s][k];
      out[t][s] = sum;
    }
  }
  return out;
}

std::optional<std::vector<std::size_t>> viterbi_relabel(
    const std::vector<std::vector<float>>& scores) {
  const std::size_t rows = scores.size();
  if (rows == 0) return std::nullopt;
  const std::size_t states = scores[0].size();
  // The path starts in state 0, ends in the last and advances at most one state per row, so fewer
  // rows than states cannot fit.
  if (states < 2 || rows < states) return std::nullopt;
  for (const auto& row : scores) {
    if (row.size() < states) return std::nullopt;  // a ragged row would be read past its end
  }
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  // The larger of two values; a NaN loses to the other operand.
  auto larger = [](float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
  };
  // Negative infinity marks states not yet reachable, such as state 2 at row 1.
  std::vector<float> table(rows * states, kNegInf);
  std::vector<std::uint8_t> entered(rows * states, 0);
  table[0] = scores[0][0];
  for (std::size_t t = 1; t < rows; ++t) {
    float* prev = &table[(t - 1) * states];
    float* cur = &table[t * states];
    cur[0] = larger(prev[0], kNegInf) + scores[t][0];
    for (std::size_t s = 1; s < states; ++s) {
      const float advance = prev[s - 1];
      const float stay = prev[s];
      // A tie stays, which puts the boundary earlier.
      entered[t * states + s] = advance > stay ? 1 : 0;
      cur[s] = larger(stay, advance) + scores[t][s];
    }
  }
  std::vector<std::size_t> positions(states - 1, 0);
  std::size_t s = states - 1;
  for (std::size_t t = rows - 1; t >= 1; --t) {
    // Scores {1,0}, {1,0}, {0,1} give positions {2}: state 1 begins at row 2.
    if (s > 0 && entered[t * states + s] == 1) {
      positions[s - 1] = t;
      --s;
    }
  }
  return positions;
}

}  // namespace kv::diarization
