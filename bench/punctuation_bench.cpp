// Punctuation windows and timed-line cost.
//
// 1. CT-Transformer on 2,000 words without a sentence end (generated stand-in):
//    model runs, total and largest window length, and time per call, against a
//    reference text of the same length with a sentence end every 20 words. Goal:
//    the carried window stays bounded (about 200 + 20 words) when the model
//    predicts commas. The case with neither a sentence end nor a comma is printed
//    too: there the window grows with the text.
// 2. build_timed_lines on 10,000 lines: time per line, against joining the same
//    tokens' texts (the least any builder must do).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "test_models/test_models.h"
#include "transcribe_core/punctuation_engine/ct_transformer.h"
#include "transcribe_core/timeline/lines.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Counts model runs and window lengths from the engine's per-batch Trace record.
class WindowSink : public kv::log::Sink {
 public:
  void write(kv::log::Level, std::string_view, std::string_view message) override {
    static const std::string key = "(含cache: ";
    const auto at = message.find(key);
    if (at == std::string_view::npos) return;
    const std::size_t n = std::stoul(std::string(message.substr(at + key.size())));
    ++runs;
    total += n;
    largest = std::max(largest, n);
  }
  std::size_t runs = 0, total = 0, largest = 0;
};

struct Figures {
  std::size_t runs, total, largest;
  double ms_per_call;
};

Figures measure(const kv::CtTransformer& engine, const std::string& text) {
  auto sink = std::make_shared<WindowSink>();
  kv::log::set_sink(sink);
  kv::log::set_max_level(kv::log::Level::Trace);
  auto r = engine.punctuate(text);
  kv::log::set_max_level(kv::log::Level::Info);
  kv::log::set_sink(nullptr);
  if (!r) std::printf("punctuation failed: %s\n", r.error().c_str());
  // Timing without Trace formatting.
  const int reps = 5;
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) (void)engine.punctuate(text);
  return {sink->runs, sink->total, sink->largest, seconds_since(t0) * 1000.0 / reps};
}

void punctuation_bench() {
  kv::testing::install_test_onnx_runtime();
  auto engine = kv::load_ct_transformer(
      kv::punctuation_model_files(kv::testing::test_model_dir("punc_ct_transformer")));
  if (!engine) {
    std::printf("load failed: %s\n", engine.error().message.c_str());
    return;
  }
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"reference: a sentence end every 20 words", repeat(repeat("人", 18) + "我们", 100)},
      {"no sentence end, commas predicted", repeat("你好", 1000)},
      {"no sentence end, no comma", repeat("人", 2000)},
  };
  std::printf("CT-Transformer, 2000 words\n");
  std::printf("%-44s %6s %10s %8s %10s\n", "case", "runs", "total_win", "max_win", "ms/call");
  Figures ref{};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Figures f = measure(*engine, cases[k].text);
    if (k == 0) ref = f;
    std::printf("%-44s %6zu %10zu %8zu %10.2f\n", cases[k].name, f.runs, f.total, f.largest,
                f.ms_per_call);
    if (k > 0) {
      std::printf("  ratio to reference: total window %.2f, time %.2f\n",
                  double(f.total) / double(ref.total), f.ms_per_call / ref.ms_per_call);
    }
  }
}

void timed_lines_bench() {
  // About 10,000 lines: 3,334 sentences of 12 CJK tokens ending in 。, each
  // followed by an over-wide sentence (37 tokens, a pause mark in the middle)
  // that splits in two lines.
  std::vector<kv::TimedToken> tokens;
  std::uint64_t ms = 0;
  for (int s = 0; s < 3334; ++s) {
    for (int k = 0; k < 11; ++k, ms += 120) tokens.push_back({"字", ms});
    tokens.push_back({"。", ms});
    ms += 120;
    for (int k = 0; k < 36; ++k, ms += 120) tokens.push_back({k == 17 ? "，" : "词", ms});
    tokens.push_back({"？", ms});
    ms += 1300;
  }
  const int reps = 5;
  std::size_t lines = 0;
  auto t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    lines = kv::build_timed_lines(tokens, ms + 1000, 0).size();
  }
  const double build_s = seconds_since(t0) / reps;
  std::size_t bytes = 0;
  t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    std::string joined;
    for (const auto& t : tokens) joined += t.text;
    bytes = joined.size();
  }
  const double join_s = seconds_since(t0) / reps;
  std::printf("\nbuild_timed_lines: %zu tokens -> %zu lines, %.3f us/line (%.2f ms total)\n",
              tokens.size(), lines, build_s * 1e6 / double(lines), build_s * 1e3);
  std::printf("reference join of the same %zu bytes: %.3f us/line; ratio %.1f\n", bytes,
              join_s * 1e6 / double(lines), build_s / join_s);
}

}  // namespace

int main() {
  punctuation_bench();
  timed_lines_bench();
  return 0;
}
