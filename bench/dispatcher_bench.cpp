// A command's round trip through the dispatcher (argument reading, state
// lookup, the task on the runtime, the answer as JSON) against calling the same
// handler directly, for a sync command (set_tray_menu_labels) and an async one
// (set_speaker_diarization_enabled would write the file; get_ui_theme reads
// the settings under their lock).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "app_core.h"
#include "base/log.h"
#include "bench_ratio.h"
#include "general_settings/general_settings_command.h"

namespace {

// A started application core whose directories all lie under one temporary root. If the start
// fails the process aborts, as there would be nothing to measure.
struct Core {
  Core() {
    char templ[] = "/tmp/kv-bench-dispatch.XXXXXX";
    root = mkdtemp(templ);
    kv::AppCoreOptions o;
    o.paths.data_dir = root / "data";
    o.paths.log_dir = root / "logs";
    o.paths.config_dir = root / "config";
    o.paths.documents_dir = root / "Documents";
    o.paths.resource_dir = root / "resources";
    core = std::make_unique<kv::AppCore>(std::move(o));
    if (!core->start()) std::abort();
  }
  ~Core() {
    // The core has to be gone before its directories are deleted, so that it does not work on
    // files that are being removed.
    core.reset();
    std::filesystem::remove_all(root);
  }
  std::filesystem::path root;
  std::unique_ptr<kv::AppCore> core;
};

// Built on the first call and shared by the benchmarks until exit. They call it before their timed
// loops, so the start-up is not measured.
Core& core() {
  static Core c;
  return c;
}

void BM_SyncDirect(benchmark::State& state) {
  auto& items = core().core->tray_menu();
  for (auto _ : state) {
    auto r = kv::tray::set_tray_menu_labels("主窗口", "退出", items);
    benchmark::DoNotOptimize(r);
  }
}

void BM_SyncDispatched(benchmark::State& state) {
  auto& d = core().core->dispatcher();
  nlohmann::json args = {{"mainWindow", "主窗口"}, {"quit", "退出"}};
  for (auto _ : state) {
    std::string answer;
    kv::ipc::Invocation inv{
        "set_tray_menu_labels", kv::ipc::InvokeBody::json(args),
        kv::ipc::Responder([&](kv::ipc::Answer a) { answer = a.value.dump(); })};
    d.invoke_handler(inv);
    benchmark::DoNotOptimize(answer);
  }
}

void BM_AsyncDirect(benchmark::State& state) {
  auto& c = *core().core;
  auto& settings = c.settings();
  for (auto _ : state) {
    // Waits on the same runtime that the dispatched variant uses, so the pair differs by the
    // dispatch work and the way of waiting.
    auto r = c.runtime().block_on(kv::general_settings::get_ui_theme(settings));
    benchmark::DoNotOptimize(r);
  }
}

void BM_AsyncDispatched(benchmark::State& state) {
  auto& c = *core().core;
  for (auto _ : state) {
    // A promise can be fulfilled only once, so each round needs a new pair. The responder holds p
    // by reference; the blocking get below keeps p in scope until the answer has been set.
    std::promise<std::string> p;
    auto f = p.get_future();
    c.invoke_async("get_ui_theme", kv::ipc::InvokeBody::json(nlohmann::json::object()),
                   kv::ipc::Responder([&](kv::ipc::Answer a) { p.set_value(a.value.dump()); }));
    auto answer = f.get();
    benchmark::DoNotOptimize(answer);
  }
}

}  // namespace

BENCHMARK(BM_SyncDirect);
BENCHMARK(BM_SyncDispatched);
BENCHMARK(BM_AsyncDirect);
BENCHMARK(BM_AsyncDispatched);

int main(int argc, char** argv) {
  // Keeps log lines below Error out of the timings. The pairs below name the dispatched variant
  // first and must spell the names as registered above.
  kv::log::set_max_level(kv::log::Level::Error);
  return kv::bench::run_with_ratios(
      argc, argv,
      {{"BM_SyncDispatched", "BM_SyncDirect"}, {"BM_AsyncDispatched", "BM_AsyncDirect"}});
}
