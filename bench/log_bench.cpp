// The cost of a log record: a filtered-out Debug record and an Info line
// written to the log file, each against fprintf + fflush of the same line to
// the same kind of file (a regular file in the same temporary folder).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/log_output.h"
#include "bench_ratio.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "kestrovale_lib::bench";

fs::path bench_dir() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kv-bench-log-XXXXXX").string();
    return fs::path(mkdtemp(tmpl.data()));
  }();
  return dir;
}

// The line both sides write.
std::string reference_line(int value) {
  return kv::log::format_log_line(kv::clock::now_ms(), kv::log::Level::Info, kTarget,
                                  fmt::format("[bench][log] sample value={}", value));
}

void BM_FilteredDebug(benchmark::State& state) {
  kv::log::set_max_level(kv::log::Level::Info);
  int i = 0;
  for (auto _ : state) KV_DEBUG(kTarget, "[bench][log] sample value={}", ++i);
}
BENCHMARK(BM_FilteredDebug);

void BM_InfoLineToLogFile(benchmark::State& state) {
  fs::path dir = bench_dir() / "sink";
  fs::remove_all(dir);
  auto sink = std::make_shared<kv::log::LogOutputSink>(
      kv::log::LogOutputOptions{.dir = dir, .size_limit = 1ull << 40, .to_stdout = false});
  kv::log::set_max_level(kv::log::Level::Info);
  kv::log::set_sink(sink);
  int i = 0;
  for (auto _ : state) KV_INFO(kTarget, "[bench][log] sample value={}", ++i);
  kv::log::set_sink(nullptr);
  fs::remove_all(dir);
}
BENCHMARK(BM_InfoLineToLogFile);

void BM_ReferenceFprintfFflush(benchmark::State& state) {
  fs::path file = bench_dir() / "reference.log";
  FILE* f = std::fopen(file.c_str(), "a");
  int i = 0;
  for (auto _ : state) {
    std::string line = reference_line(++i);
    std::fprintf(f, "%s\n", line.c_str());
    std::fflush(f);
  }
  std::fclose(f);
  fs::remove(file);
}
BENCHMARK(BM_ReferenceFprintfFflush);

}  // namespace

int main(int argc, char** argv) {
  int rc = kv::bench::run_with_ratios(argc, argv,
                                      {{"BM_FilteredDebug", "BM_ReferenceFprintfFflush"},
                                       {"BM_InfoLineToLogFile", "BM_ReferenceFprintfFflush"}});
  fs::remove_all(bench_dir());
  return rc;
}
