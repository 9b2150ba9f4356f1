// Synthetic speaker embeddings for the clustering tests: noisy unit vectors
// around random unit directions, from a fixed seed.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "transcribe_core/speaker_diarization/diarization_types.h"

namespace kv::diarization::testing {

inline std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  const float n = static_cast<float>(std::sqrt(s));
  for (float& x : v) x /= n;
  return v;
}

inline std::vector<std::vector<float>> random_directions(std::size_t count, std::size_t dim,
                                                         std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out;
  for (std::size_t c = 0; c < count; ++c) {
    std::vector<float> v(dim);
    for (float& x : v) x = normal(rng);
    out.push_back(unit(std::move(v)));
  }
  return out;
}

// Items of 1000 ms windows every 1000 ms (touching), speaker of window w is
// speakers[w]; each embedding is its speaker's direction plus noise of the
// given per-coordinate deviation, normalised.
inline std::vector<SpeakerEmbeddingItem> noisy_items(const std::vector<std::size_t>& speakers,
                                                     const std::vector<std::vector<float>>& dirs,
                                                     float noise, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<SpeakerEmbeddingItem> items;
  for (std::size_t w = 0; w < speakers.size(); ++w) {
    std::vector<float> v = dirs[speakers[w]];
    for (float& x : v) x += noise * normal(rng);
    items.push_back({w * 1000, w * 1000 + 1500, unit(std::move(v))});
  }
  return items;
}

// Like noisy_items, but each speaker's noise drifts slowly from window to
// window (as overlapping windows of real speech do), plus a little white noise.
inline std::vector<SpeakerEmbeddingItem> drifting_items(const std::vector<std::size_t>& speakers,
                                                        const std::vector<std::vector<float>>& dirs,
                                                        float drift, float noise,
                                                        std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t dim = dirs[0].size();
  std::vector<std::vector<float>> state(dirs.size(), std::vector<float>(dim, 0.0f));
  std::vector<SpeakerEmbeddingItem> items;
  for (std::size_t w = 0; w < speakers.size(); ++w) {
    auto& s = state[speakers[w]];
    std::vector<float> v = dirs[speakers[w]];
    for (std::size_t k = 0; k < dim; ++k) {
      s[k] = 0.95f * s[k] + drift * normal(rng);
      v[k] += s[k] + noise * normal(rng);
    }
    items.push_back({w * 1000, w * 1000 + 1500, unit(std::move(v))});
  }
  return items;
}

// Speaker turns: `turns` blocks of `per_turn` windows, cycling through `count` speakers.
inline std::vector<std::size_t> turn_labels(std::size_t count, std::size_t turns,
                                            std::size_t per_turn) {
  std::vector<std::size_t> out;
  for (std::size_t t = 0; t < turns; ++t) {
    for (std::size_t i = 0; i < per_turn; ++i) out.push_back(t % count);
  }
  return out;
}

}  // namespace kv::diarization::testing
