// The shutdown at exit (abort first, then the models freed, the watchdog's one
// warning), the runtime state that the frontend reads and the GPU-fallback
// notifier's one installation.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "speechlib_test_support.h"
#include "support/test_core.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_engine.h"

namespace kv::transcribe_cpp {
namespace {

using namespace kv::transcribe_cpp::testing;

// Runs a TranscribeCppRuntime and the engine loaded on it from scripted model files, and judges
// them mostly by the log lines they leave. load() writes a model and returns runtime and engine
// together; a test then opens a log::ScopedCapture, shuts down or loads, and checks the records
// for presence, count or order. Where only the shutdown's own lines matter, the capture opens
// after the load. The last test takes the other way in, through the core's invoke.
AudioBuffer audio(std::size_t n) {
  return *new_audio_buffer(std::vector<float>(n, 0.1f), 16000, 1);
}

// A needle that matches nothing gives records.size(), an index after every real record, so a
// caller has to rule that value out before it compares positions.
std::size_t index_of(const std::vector<log::CaptureSink::Record>& records,
                     std::string_view needle) {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].message.find(needle) != std::string::npos) return i;
  return records.size();
}

// Polls every 5 ms for at most 1000 rounds, about 5 s, so a line that never comes fails the test
// instead of hanging it.
bool wait_for_line(log::CaptureSink& sink, std::string_view needle) {
  for (int i = 0; i < 1000; ++i) {
    if (!sink.matching(needle).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The engine stays null when the load failed. Members are destroyed in reverse order, so the
// engine reference goes before the runtime's.
struct Loaded {
  std::shared_ptr<TranscribeCppRuntime> runtime;
  std::shared_ptr<AsrEngine> engine;
};

// Uses EXPECT, since gtest's ASSERT macros return void and cannot stand in a function that returns
// a value. Callers therefore assert on the engine before they use it.
Loaded load(const TempFolder& dir, const ScriptedModel& m) {
  Loaded out;
  out.runtime = std::make_shared<TranscribeCppRuntime>(runtime_options());
  auto e = load_transcribe_cpp_model(out.runtime, dir.write("m.bin", m.content()), false);
  EXPECT_TRUE(e.ok()) << (e ? "" : e.error().message);
  if (e) out.engine = *e;
  return out;
}

TEST(TranscribeShutdown, DuringASlowRunAbortsFirstThenFreesTheModels) {
  TempFolder dir;
  ScriptedModel slow;
  slow.mode = "slow";
  slow.slow_ms = 60000;
  Loaded l = load(dir, slow);
  ASSERT_TRUE(l.engine);

  log::ScopedCapture cap;
  log::set_max_level(log::Level::Debug);
  // Starts as a success, so the check for a failure below can only pass if the thread stored one.
  // It is read only after join(), which makes the thread's write visible here.
  CoreResult<std::string> result = std::string();
  std::thread run([&] { result = l.engine->transcribe(audio(1600), TranscribeLanguage::Zh); });
  // The shutdown must meet a run already under way. Called earlier, it could have the run refused
  // with the "closed" message checked at the end of this test, and no abort would be exercised.
  ASSERT_TRUE(wait_for_line(cap.sink(), "run started samples=1600"));
  l.runtime->shutdown();
  run.join();
  log::set_max_level(log::Level::Info);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "语音片段识别失败");
  EXPECT_TRUE(l.engine->needs_reload());
  EXPECT_TRUE(l.runtime->aborted());
  EXPECT_EQ(l.runtime->loaded_model_count(), 0u);
  EXPECT_FALSE(l.runtime->loaded_model_info());

  const auto records = cap->records();
  const auto started = index_of(records, "[transcribe][core] shutdown_started");
  const auto failed = index_of(records, "[transcribe][core] segment_failed detail=run aborted");
  const auto completed = index_of(records, "[transcribe][core] shutdown_completed duration_ms=");
  // One bound is enough for three lines: started < failed < completed < size leaves no room for an
  // index_of that found nothing.
  ASSERT_LT(completed, records.size());
  EXPECT_LT(started, failed);
  EXPECT_LT(failed, completed);
  // The run was scripted to last 60 s, so the absence of a waiting line shows that the abort ended
  // it before the watchdog spoke.
  EXPECT_TRUE(cap->matching("shutdown_waiting").empty());

  // Shut down for good: loads and runs are refused.
  auto again =
      load_transcribe_cpp_model(l.runtime, dir.write("n.bin", ScriptedModel{}.content()), false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "语音识别引擎已关闭");
  // The test still holds the engine although its model is gone, so the call has to come back with
  // an error.
  auto run_again = l.engine->transcribe(audio(1600), TranscribeLanguage::Zh);
  ASSERT_FALSE(run_again.ok());
  EXPECT_EQ(run_again.error().message, "语音识别引擎已关闭");
}

TEST(TranscribeShutdown, SlowFreeWarnsOnceAndStillCompletes) {
  TempFolder dir;
  ScriptedModel slow_free;
  slow_free.free_delay_ms = 3400;  // longer than the watchdog's 3 s
  Loaded l = load(dir, slow_free);
  ASSERT_TRUE(l.engine);
  log::ScopedCapture cap;
  const auto t0 = std::chrono::steady_clock::now();
  l.runtime->shutdown();
  const auto took = std::chrono::steady_clock::now() - t0;
  // shutdown() blocks until the model is freed: the 3400 ms free delay lies wholly inside the
  // measured call.
  EXPECT_GE(took, std::chrono::milliseconds(3400));
  auto waiting =
      cap->matching("[transcribe][core] shutdown_waiting elapsed_ms=3000 action=continue_waiting");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].level, log::Level::Warn);
  EXPECT_EQ(cap->matching("[transcribe][core] shutdown_completed duration_ms=").size(), 1u);
  EXPECT_EQ(l.runtime->loaded_model_count(), 0u);
}

TEST(TranscribeShutdown, WithoutAnyModelCompletesAtOnceWithBothRecords) {
  TranscribeCppRuntime runtime(runtime_options());
  log::ScopedCapture cap;
  runtime.shutdown();
  EXPECT_EQ(cap->matching("[transcribe][core] shutdown_started").size(), 1u);
  EXPECT_EQ(cap->matching("[transcribe][core] shutdown_completed duration_ms=").size(), 1u);
  EXPECT_TRUE(cap->matching("shutdown_waiting").empty());
  EXPECT_EQ(cap->matching("gpu_probe").size(), 0u);  // the shutdown never initialises
  EXPECT_TRUE(runtime.aborted());
}

TEST(TranscribeRuntimeState, BeforeDuringAndAfterALoadedModel) {
  TempFolder dir;
  auto runtime = std::make_shared<TranscribeCppRuntime>(runtime_options());
  log::ScopedCapture cap;
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(runtime->runtime_state().dump(),
            R"({"initialized":false,"devices":[],"loaded_backend":null,"loaded_device":null})");
  EXPECT_TRUE(cap->matching("gpu_probe").empty());  // the state never starts the probe

  auto engine =
      load_transcribe_cpp_model(runtime, dir.write("m.bin", ScriptedModel{}.content()), false);
  ASSERT_TRUE(engine.ok());
  auto state = runtime->runtime_state();
  EXPECT_EQ(state["initialized"], true);
  ASSERT_EQ(state["devices"].size(), 1u);
  EXPECT_EQ(state["devices"][0]["name"], "CPU");
  EXPECT_EQ(state["devices"][0]["kind"], "cpu");
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this also checks that the keys keep the order they
  // were written in.
  for (auto it = state["devices"][0].begin(); it != state["devices"][0].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "kind"}));
  EXPECT_EQ(state["loaded_backend"], "cpu");
  EXPECT_EQ(state["loaded_device"], "CPU");

  // Replacing the result with a null pointer drops the test's engine. The loaded backend and
  // device then turn null while the runtime lives on.
  engine = CoreResult<std::shared_ptr<AsrEngine>>(std::shared_ptr<AsrEngine>());
  state = runtime->runtime_state();
  EXPECT_EQ(state["loaded_backend"], nullptr);
  EXPECT_EQ(state["loaded_device"], nullptr);
  runtime->shutdown();
  EXPECT_EQ(runtime->runtime_state()["initialized"], true);
}

// Both notifiers are installed before the load because the fallback is reported during it. The
// load itself still succeeds, and only the first counter moves.
TEST(GpuFallbackNotifier, FirstInstallationWins) {
  TempFolder dir;
  auto runtime = std::make_shared<TranscribeCppRuntime>(runtime_options(test_library(), "exit1"));
  int first = 0, second = 0;
  runtime->set_gpu_fallback_notifier([&] { ++first; });
  runtime->set_gpu_fallback_notifier([&] { ++second; });
  auto engine =
      load_transcribe_cpp_model(runtime, dir.write("m.bin", ScriptedModel{}.content()), false);
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace kv::transcribe_cpp

namespace kv::transcribe_cpp {
namespace {

TEST(TranscribeRuntimeState, TheCoreAnswersTheCommandWithNoArguments) {
  kv::testing::TestCore t;
  // An unknown argument is ignored rather than refused, and the second round shows that asking
  // once did not initialise anything.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"extra", 1}}}) {
    auto out = t.core->invoke("get_transcribe_runtime_state", args);
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.resolved);
    EXPECT_EQ(out.value["initialized"], false);
    EXPECT_EQ(out.value["devices"], nlohmann::ordered_json::array());
  }
}

}  // namespace
}  // namespace kv::transcribe_cpp
