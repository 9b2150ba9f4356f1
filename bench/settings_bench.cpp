// A settings update with its file write and fsync, as p50 over many updates,
// against writing and fsyncing the same bytes to a file in the same folder.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "bench_ratio.h"
#include "settings/settings_json.h"
#include "settings/settings_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Creates the folder on the first call and returns the same one afterwards, so both benchmarks
// write to the same file system and main can remove everything at once.
fs::path bench_dir() {
  static fs::path dir = [] {
    // mkdtemp replaces the X's in place, which is why the template is a writable string rather
    // than a path.
    std::string tmpl = (fs::temp_directory_path() / "kv-bench-settings-XXXXXX").string();
    return fs::path(mkdtemp(tmpl.data()));
  }();
  return dir;
}

// Reorders the caller's samples. With 300 of them it takes index 150, the upper of the two middle
// values; no samples give 0.
double p50_us(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_SettingsUpdate(benchmark::State& state) {
  fs::path data = bench_dir() / "data";
  auto manager = kv::load_settings(data, false, bench_dir() / "docs");
  if (!manager) {
    state.SkipWithError("settings did not load");
    return;
  }
  std::vector<double> us;
  bool on = false;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Flipping the flag on each pass means no update repeats the value set by the one before.
    auto r = (*manager)->update_settings_blocking(
        [&](kv::AppSettings& s) { s.mcp.enabled = (on = !on); });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) state.SkipWithError("update failed");
  }
  state.counters["p50_us"] = p50_us(us);
}
// The iteration count and real time become part of the benchmark's name, so a change here must
// also be made in the names main passes.
BENCHMARK(BM_SettingsUpdate)->Iterations(300)->UseRealTime();

// The text is built once, before the loop, so only opening, writing, syncing and closing are
// timed.
void BM_ReferenceWriteFsync(benchmark::State& state) {
  auto text = kv::settings_to_pretty_json(
      kv::default_app_settings(bench_dir() / "settings.json", true, bench_dir() / "docs"));
  fs::path file = bench_dir() / "reference.json";
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, text->data(), text->size()) < 0) state.SkipWithError("write failed");
    ::fsync(fd);
    ::close(fd);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = p50_us(us);
}
BENCHMARK(BM_ReferenceWriteFsync)->Iterations(300)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kv::log::set_sink(nullptr);
  int rc = kv::bench::run_with_ratios(argc, argv,
                                      {{"BM_SettingsUpdate/iterations:300/real_time",
                                        "BM_ReferenceWriteFsync/iterations:300/real_time"}});
  // Runs after the last benchmark, since both keep their files here.
  fs::remove_all(bench_dir());
  return rc;
}
