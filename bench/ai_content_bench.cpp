// AI documents: the live state's stream sink against a plain string append,
// and the answer time of start_ai_generation against get_ai_content_state
// on the same task. The ratios follow the table.
//
// BM_StreamDeltas feeds 100,000 one-token pieces through on_stream_delta
// while a reader thread copies the live state every 10 ms (as a state
// command would); only the feeding is timed. BM_StringAppend appends the same pieces
// to a string.
// BM_StartGeneration starts a run on a stored transcript through the
// dispatcher (the run itself fails in the background without any network:
// nobody is signed in to the vendor's service) and is timed to its answer;
// BM_ContentState reads that task's state the same way.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "ai_content/service/live_generation.h"
#include "app_core.h"
#include "base/log.h"
#include "bench_ratio.h"
#include "history/repository.h"

namespace {

namespace fs = std::filesystem;
using kv::ai_content::ChatDelta;
using kv::ai_content::DeltaKind;

constexpr int kPieces = 100000;
constexpr std::string_view kToken = "字";

void BM_StringAppend(benchmark::State& state) {
  for (auto _ : state) {
    std::string draft;
    for (int i = 0; i < kPieces; ++i) draft.append(kToken);
    benchmark::DoNotOptimize(draft.data());
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
}

// One reader for the whole benchmark, as a state command polling the task
// would be: it copies the live state of the current run every 10 ms. (A
// reader thread started per run put its start-up inside the timed pieces.)
class StateReader {
 public:
  StateReader() : thread_([this] { run(); }) {}
  ~StateReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void watch(std::shared_ptr<kv::ai_content::SharedLiveGeneration> live) {
    std::lock_guard lock(mu_);
    live_ = std::move(live);
  }
  std::size_t copies() const { return copies_.load(); }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; })) {
      auto live = live_;
      lock.unlock();
      if (live) {
        benchmark::DoNotOptimize(live->snapshot().draft.size());
        copies_.fetch_add(1, std::memory_order_relaxed);
      }
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::shared_ptr<kv::ai_content::SharedLiveGeneration> live_;
  std::atomic<std::size_t> copies_{0};
  std::thread thread_;
};

void BM_StreamDeltas(benchmark::State& state) {
  std::atomic<int> notified{0};
  StateReader reader;
  for (auto _ : state) {
    // Only the pieces are timed, not setting up the run's sink.
    state.PauseTiming();
    auto live = std::make_shared<kv::ai_content::SharedLiveGeneration>();
    kv::ai_content::LiveGenerationSink sink(
        live, [&](const std::string&) { notified.fetch_add(1, std::memory_order_relaxed); },
        "task");
    reader.watch(live);
    state.ResumeTiming();
    for (int i = 0; i < kPieces; ++i)
      kv::ai_content::on_stream_delta(sink, ChatDelta{DeltaKind::Text, kToken});
    state.PauseTiming();
    reader.watch(nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
  state.counters["notified_per_run"] =
      static_cast<double>(notified.load()) / static_cast<double>(state.iterations());
  state.counters["reader_copies"] = static_cast<double>(reader.copies());
}

struct Core {
  Core() {
    char templ[] = "/tmp/kv-bench-ai.XXXXXX";
    root = mkdtemp(templ);
    kv::AppCoreOptions o;
    o.paths.data_dir = root / "data";
    o.paths.log_dir = root / "logs";
    o.paths.config_dir = root / "config";
    o.paths.documents_dir = root / "Documents";
    o.paths.resource_dir = root / "resources";
    o.api_base_url = "http://127.0.0.1:9";  // never reached: nobody is signed in
    core = std::make_unique<kv::AppCore>(std::move(o));
    if (!core->start()) std::abort();
    kv::history::TranscriptionResult r;
    r.task_id = "task";
    r.file_path = "/media/task.wav";
    r.file_name = "task.wav";
    r.completed_at_ms = 1000;
    for (int i = 0; i < 50; ++i) {
      kv::history::TranscriptSegment s;
      // GCC 12 at -O3 reports a bogus overlap inside "x" + std::string (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      s.id = "s" + std::to_string(i);
#pragma GCC diagnostic pop
      s.start_ms = i * 1000;
      s.end_ms = s.start_ms + 900;
      s.speaker = static_cast<std::uint8_t>(1 + i % 2);
      s.text = "第 " + std::to_string(i) + " 句话，讲的是预算。";
      r.segments.push_back(std::move(s));
    }
    if (!core->runtime().block_on(core->history()->save_result(std::move(r))).ok()) std::abort();
  }
  ~Core() {
    core.reset();
    fs::remove_all(root);
  }
  bool generating() {
    auto out = core->invoke("get_ai_content_state", {{"taskId", "task"}});
    return out.resolved && out.value["is_generating"] == true;
  }

  fs::path root;
  std::unique_ptr<kv::AppCore> core;
};

Core& core() {
  static Core c;
  return c;
}

const nlohmann::json kStart = {
    {"taskId", "task"},
    {"selection", {{"provider_id", "kestrovale"}, {"model_id", "deepseek-flash"}}},
    {"speakerLabel", "说话人"}};

void BM_StartGeneration(benchmark::State& state) {
  auto& c = core();
  for (auto _ : state) {
    state.PauseTiming();
    while (c.generating()) std::this_thread::yield();  // the last run has ended
    state.ResumeTiming();
    auto out = c.core->invoke("start_ai_generation", kStart);
    if (!out.resolved || out.value["is_generating"] != true) state.SkipWithError("start failed");
  }
}

void BM_ContentState(benchmark::State& state) {
  auto& c = core();
  while (c.generating()) std::this_thread::yield();
  for (auto _ : state) {
    auto out = c.core->invoke("get_ai_content_state", {{"taskId", "task"}});
    if (!out.resolved) state.SkipWithError("state failed");
  }
}

}  // namespace

BENCHMARK(BM_StringAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamDeltas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartGeneration)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContentState)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  kv::log::set_max_level(kv::log::Level::Error);  // the failed runs' warnings stay out
  return kv::bench::run_with_ratios(
      argc, argv,
      {{"BM_StreamDeltas", "BM_StringAppend"}, {"BM_StartGeneration", "BM_ContentState"}});
}
