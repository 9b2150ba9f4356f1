// A benchmark main that prints, after the usual table, each measured case as a
// ratio to its reference case on the same input.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kv::bench {

// One ratio line, as every benchmark prints them.
inline void print_ratio(const std::string& measured, const std::string& reference, double ratio) {
  std::printf("ratio %s / %s = %.4g\n", measured.c_str(), reference.c_str(), ratio);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const std::string& measured, const std::string& reference) const {
    auto m = times_.find(measured), ref = times_.find(reference);
    if (m == times_.end() || ref == times_.end() || ref->second == 0) return;
    kv::bench::print_ratio(measured, reference, m->second / ref->second);
  }

 private:
  std::map<std::string, double> times_;
};

// Runs every benchmark, then prints the ratios of the (measured, reference) pairs.
inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [m, r] : pairs) reporter.print_ratio(m, r);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kv::bench
