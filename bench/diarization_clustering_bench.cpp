// Speaker clustering at 3600 windows of 192 values (an hour of speech):
// the graph path end to end, and the average-linkage fallback against scipy's
// linkage(method='average') on the same distances, with its growth in n.
//
//   build/bench/bench_diarization_clustering [scipy script]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "transcribe_core/speaker_diarization/clustering.h"

using namespace kv::diarization;
using Clock = std::chrono::steady_clock;

namespace {

// Scales to length 1, so {3, 4} becomes {0.6, 0.8} and a plain dot product of two results is their
// cosine. The vector must not be all zeros, as the length is the divisor.
std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

// Speakers taking turns; each speaker's embedding drifts slowly as overlapping
// windows of real speech do.
std::vector<SpeakerEmbeddingItem> make_items(std::size_t n, std::size_t dim, std::size_t speakers,
                                             unsigned seed) {
  // The same seed gives the same random sequence, so repeated runs of one build cluster the same
  // data.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> dirs, state(speakers, std::vector<float>(dim, 0.0f));
  for (std::size_t s = 0; s < speakers; ++s) {
    std::vector<float> v(dim);
    for (float& x : v) x = normal(rng);
    dirs.push_back(unit(v));
  }
  std::vector<SpeakerEmbeddingItem> items;
  for (std::size_t w = 0; w < n; ++w) {
    // Turns last 40 windows. With 4 speakers, windows 0 to 39 belong to speaker 0, 40 to 79 to
    // speaker 1, and window 160 is speaker 0 again.
    const std::size_t sp = (w / 40) % speakers;
    std::vector<float> v = dirs[sp];
    for (std::size_t k = 0; k < dim; ++k) {
      // The drift keeps 95% of its last value and adds a little noise, so neighbouring windows
      // stay alike and the drift cannot grow without bound. Only the current speaker's state
      // moves, and it is picked up again at that speaker's next turn.
      state[sp][k] = 0.95f * state[sp][k] + 0.01f * normal(rng);
      v[k] += state[sp][k] + 0.01f * normal(rng);
    }
    // Each window is 1500 long and starts 1000 after the last, so neighbours overlap by 500.
    items.push_back({w * 1000, w * 1000 + 1500, unit(v)});
  }
  return items;
}

// Upper triangle of the distance matrix, row by row, without the diagonal: (0,1), (0,2), ...,
// (1,2) and so on, n(n-1)/2 values, which is 6,478,200 for n = 3600. The embeddings must have
// length 1, because the dot product is taken as the cosine.
std::vector<double> condensed_distances(const std::vector<SpeakerEmbeddingItem>& items) {
  const std::size_t n = items.size();
  std::vector<double> out;
  out.reserve(n * (n - 1) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      float s = 0;
      for (std::size_t k = 0; k < items[i].embedding.size(); ++k) {
        s += items[i].embedding[k] * items[j].embedding[k];
      }
      // Rounding can push the dot product of two unit vectors just past 1; the clamp keeps the
      // distance within 0 to 2.
      out.push_back(1.0f - std::fmin(1.0f, std::fmax(-1.0f, s)));
    }
  }
  return out;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Keeps the fastest run, since other load on the machine can only add time. With no runs it would
// return the starting value of 1e30.
template <class F>
double best_of(int runs, F&& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t = Clock::now();
    f();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = 3600, dim = 192;
  const auto items = make_items(n, dim, 4, 42);
  SpeakerDiarizationConfig config;

  Labels labels;
  const double graph_s = best_of(3, [&] { labels = cluster_embeddings(items, config); });
  std::printf("graph path, n=%zu d=%zu: %.3f s (goal < 2 s), speakers=%zu\n", n, dim, graph_s,
              distinct_labels(labels).size());

  const double fallback_s = best_of(2, [&] { labels = ahc_cluster(items, config); });
  std::printf("average-linkage fallback (distances + dendrogram + cut), n=%zu: %.3f s\n", n,
              fallback_s);

  std::map<std::size_t, double> ours;
  // Each size is a prefix of the same items, and its distances are computed outside the timed
  // part, so only the linkage is measured.
  for (std::size_t m : {900u, 1800u, 3600u}) {
    const std::vector<SpeakerEmbeddingItem> part(items.begin(), items.begin() + m);
    const auto condensed = condensed_distances(part);
    ours[m] = best_of(5, [&] { (void)average_linkage(condensed, m); });
  }

  // scipy on the same distances.
  const std::string script =
      argc > 1 ? argv[1] : std::string(KV_SOURCE_DIR) + "/bench/diarization_linkage_scipy.py";
  const std::string data = "/tmp/kv_bench_diarization_embeddings.f32";
  {
    // Raw floats, row after row with no header, so the script is told n and dim on its command
    // line. The enclosing block closes and flushes the file before the script starts.
    std::ofstream out(data, std::ios::binary);
    for (const auto& it : items) {
      out.write(reinterpret_cast<const char*>(it.embedding.data()),
                static_cast<std::streamsize>(dim * sizeof(float)));
    }
  }
  const std::string cmd = "/usr/bin/python3 " + script + " " + data + " " + std::to_string(n) +
                          " " + std::to_string(dim) + " 900 1800 3600 2>/dev/null";
  std::map<std::size_t, double> scipy;
  // Reads one "size seconds" pair per line and stops at the first that does not fit. If Python or
  // scipy fails, the map stays empty and no ratio is printed.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::size_t m;
    double s;
    while (std::fscanf(p, "%zu %lf", &m, &s) == 2) scipy[m] = s;
    pclose(p);
  }
  // The map runs in rising order and each size is twice the one before, so prev is half of m: 0.01
  // s followed by 0.04 s prints x4.00. Zero means there is no smaller size yet.
  std::size_t prev = 0;
  for (const auto& [m, s] : ours) {
    std::printf("average_linkage n=%zu: ours %.3f s", m, s);
    if (prev) std::printf(" (x%.2f for 2n; n^2 gives x4)", s / ours[prev]);
    if (scipy.count(m)) {
      std::printf(", scipy %.3f s", scipy[m]);
      if (prev && scipy.count(prev)) std::printf(" (x%.2f for 2n)", scipy[m] / scipy[prev]);
      std::printf(", ours/scipy = %.2f (goal <= 3)", s / scipy[m]);
    }
    std::printf("\n");
    prev = m;
  }
  if (scipy.empty())
    std::printf("scipy not available (/usr/bin/python3 with python3-scipy): no ratio\n");
  std::remove(data.c_str());
  return 0;
}
