/*
 * Checks a slot that keeps one loaded recognition pipeline, and a speaker engine once somebody has
 * asked for it, and hands out handles sharing ownership of them. A fake loader counts its calls
 * and can be held open or made to fail, so the tests see when the slot loads, reuses, refuses to
 * release or replaces what it holds. Acquisitions run on a small runtime, while release and peek
 * are called directly from the test thread. The last test puts the slot over the speech library's
 * test build, where a failed run is what asks for the reload.
 */
#include "model/transcriber_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/log.h"
#include "model/model_error.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_engine.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace kv::model {
namespace {
using namespace std::chrono_literals;

// Polls `pred` until it holds (a generous deadline, for a loaded machine).
bool eventually(const std::function<bool()>& pred) {
  // The steady clock keeps the deadline independent of changes to the wall time. The condition is
  // tested before the deadline, so one that already holds succeeds without sleeping.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Recognises nothing: each call gives the same text whatever the audio. What matters to the slot
// is the engine's identity and its reload flag.
class FakeAsr final : public AsrEngine {
 public:
  AsrEngineType engine_type() const override {
    return AsrEngineType::of(AsrEngineType::Kind::SenseVoice);
  }
  AudioSpec audio_spec() const override { return {16000, 1}; }
  std::optional<std::size_t> max_input_samples() const override { return std::nullopt; }
  bool needs_reload() const override { return reload; }
  CoreResult<std::string> transcribe(const AudioBuffer&, TranscribeLanguage) const override {
    return std::string("text");
  }
  // Atomic because a test sets it on an engine the slot already holds, while the slot may read it
  // from a runtime thread.
  std::atomic<bool> reload{false};
};

// Finds no segments; the tests only compare its address and look at whether a handle carries it.
class FakeSpeaker final : public SpeakerDiarizationEngine {
 public:
  AudioSpec audio_spec() const override { return {16000, 1}; }
  Task<CoreResult<std::vector<SpeakerSegment>>> diarize(
      const AudioBuffer&, std::span<const SpeechRange>) const override {
    co_return std::vector<SpeakerSegment>{};
  }
  Task<CoreResult<std::vector<SpeakerSegment>>> diarize_with_progress(
      const AudioBuffer&, std::span<const SpeechRange>, ProgressReporter&) const override {
    co_return std::vector<SpeakerSegment>{};
  }
};

// Counts the loads; a load can be held open until the test lets it go.
class CountingLoader final : public TranscriberLoader {
 public:
  Task<Result<RecognitionPipeline>> load_default_transcriber() override {
    // Counted on entry, so failed loads count too.
    ++model_loads;
    // Raised before the wait below, so a test that sees it true knows the load is under way and
    // stays there until hold is cleared.
    loading = true;
    while (hold) co_await sleep_for(1ms);
    loading = false;
    // Read after the wait, so the outcome of a held load is settled only when it is let go.
    if (fail_model) co_return *fail_model;
    RecognitionPipeline p;
    auto asr = std::make_shared<FakeAsr>();
    // Only a weak reference is kept. A strong one would keep the engine alive after the slot
    // released it, and the release test could never see it expire.
    last_asr = asr;
    p.asr = asr;
    p.punctuation = std::make_shared<PassthroughPunctuation>();
    co_return p;
  }
  Task<Result<std::shared_ptr<const SpeakerDiarizationEngine>>> load_speaker_engine() override {
    // Counted before the failure check: one failed and one good load give 2.
    ++speaker_loads;
    if (fail_speaker) co_return *fail_speaker;
    co_return std::shared_ptr<const SpeakerDiarizationEngine>(std::make_shared<FakeSpeaker>());
  }

  std::atomic<int> model_loads{0};
  std::atomic<int> speaker_loads{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> loading{false};
  std::optional<CodedError> fail_model;
  std::optional<CodedError> fail_speaker;
  std::weak_ptr<FakeAsr> last_asr;
};

// Members are destroyed in reverse order, so the slot goes first, then this reference to the
// loader, and the runtime that drove their tasks last.
struct SlotTest : ::testing::Test {
  Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<CountingLoader> loader = std::make_shared<CountingLoader>();
  TranscriberSlot slot{loader};

  Result<TranscriberHandle> acquire(bool speaker = false) {
    // Blocks the test thread until the acquisition ends, so this must not be used while the loader
    // is held open; those tests spawn the acquisition instead.
    return rt.block_on(slot.acquire_transcriber(speaker));
  }
  // Keeps only the messages logged under the slot's own target, so records from other components
  // cannot upset the exact counts.
  static std::vector<std::string> slot_lines(log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records())
      if (r.target == kSlotTarget) out.push_back(r.message);
    return out;
  }
};

TEST_F(SlotTest, ReuseCopiesReferencesAndLogsNothing) {
  log::ScopedCapture capture;
  // Outlives the first handle and keeps the engine alive, so the later pointer comparison cannot
  // succeed through a new engine placed at a reused address.
  std::shared_ptr<const AsrEngine> first;
  {
    auto h = acquire();
    ASSERT_TRUE(h);
    first = h->asr();
    EXPECT_FALSE(h->speaker());
  }
  auto lines = slot_lines(capture.sink());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[model][transcriber_slot] model_load_started");
  // rfind with position 0 tests for a prefix, as the duration after it differs from run to run.
  EXPECT_EQ(lines[1].rfind("[model][transcriber_slot] model_load_completed duration_ms=", 0), 0u);
  // Drops the two lines of the first load, so that whatever is found below comes from the second
  // acquisition.
  capture->clear();
  auto again = acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->asr(), first);
  EXPECT_TRUE(slot_lines(capture.sink()).empty());
  EXPECT_EQ(loader->model_loads, 1);
}

TEST_F(SlotTest, SpeakerIsLoadedOnceAndOnlyHandedToThoseWhoAsk) {
  log::ScopedCapture capture;
  auto with = acquire(true);
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->speaker());
  // The slot has a speaker engine by now, yet a handle that did not ask for one must not carry it.
  auto without = acquire(false);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->speaker());
  EXPECT_EQ(without->asr(), with->asr());
  auto again = acquire(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->speaker(), with->speaker());
  EXPECT_EQ(loader->speaker_loads, 1);
  EXPECT_EQ(capture->matching("[model][transcriber_slot] speaker_load_started").size(), 1u);
  // The three flags are, in order, pipeline loaded, reload needed and speaker loaded.
  EXPECT_EQ(slot.peek(), (TranscriberSlotPeek{true, false, true}));
}

TEST_F(SlotTest, ReleaseFreesOnlyAnIdleSlot) {
  // The skipped release is logged at Debug, so the level has to be lowered for the capture to see
  // it; it is put back to Info at the end.
  log::set_max_level(log::Level::Debug);
  log::ScopedCapture capture;
  slot.release_transcriber_if_idle("queue_empty");  // nothing loaded
  EXPECT_TRUE(slot_lines(capture.sink()).empty());

  auto h = acquire();
  ASSERT_TRUE(h);
  // A weak reference watches the engine without counting as a holder, which would keep it alive
  // past the release.
  std::weak_ptr<const AsrEngine> engine = h->asr();
  capture->clear();
  slot.release_transcriber_if_idle("queue_empty");
  auto skipped = capture->matching("release_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].message,
            "[model][transcriber_slot] release_skipped reason=queue_empty action=still_held");
  EXPECT_EQ(skipped[0].level, log::Level::Debug);
  EXPECT_TRUE(slot.peek()->pipeline_loaded);

  // Assigning an error destroys the handle stored in the result, leaving the slot as the sole
  // owner.
  h = Result<TranscriberHandle>(default_not_ready());  // drop the handle
  capture->clear();
  slot.release_transcriber_if_idle("recording_finished");
  auto released = slot_lines(capture.sink());
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(
      released[0].rfind(
          "[model][transcriber_slot] model_released reason=recording_finished duration_ms=", 0),
      0u);
  // The release has to destroy the engine, not merely forget it in the slot's state.
  EXPECT_TRUE(engine.expired());
  EXPECT_FALSE(slot.peek()->pipeline_loaded);
  log::set_max_level(log::Level::Info);
}

TEST_F(SlotTest, ReleaseAndPeekNeverWaitForALoad) {
  // Set before the acquisition starts; otherwise the load could finish before the test looks.
  loader->hold = true;
  auto pending = rt.spawn_future(slot.acquire_transcriber(false));
  // Without this wait, release and peek might run before the load has begun and would then meet an
  // ordinary empty slot.
  ASSERT_TRUE(eventually([&] { return loader->loading.load(); }));
  log::ScopedCapture capture;
  slot.release_transcriber_if_idle("queue_empty");
  // During a load peek gives no value at all, which differs from a value saying that nothing is
  // loaded.
  EXPECT_FALSE(slot.peek());
  EXPECT_TRUE(slot_lines(capture.sink()).empty());
  // Must come before get, which would otherwise wait forever on a load that nobody lets go.
  loader->hold = false;
  auto h = pending.get();
  ASSERT_TRUE(h);
  EXPECT_EQ(slot.peek(), (TranscriberSlotPeek{true, false, false}));
}

TEST_F(SlotTest, EightConcurrentAcquisitionsLoadOnce) {
  loader->hold = true;
  std::vector<std::future<Result<TranscriberHandle>>> futures;
  // The odd numbers 1, 3, 5 and 7 convert to true, so four of the eight also ask for the speaker
  // engine.
  for (int i = 0; i < 8; ++i) futures.push_back(rt.spawn_future(slot.acquire_transcriber(i % 2)));
  // Only the first load is known to be running here; the other acquisitions may be waiting or may
  // not have started, and either way they must share its result.
  ASSERT_TRUE(eventually([&] { return loader->loading.load(); }));
  loader->hold = false;
  std::vector<TranscriberHandle> handles;
  for (auto& f : futures) {
    auto h = f.get();
    ASSERT_TRUE(h);
    handles.push_back(*h);
  }
  EXPECT_EQ(loader->model_loads, 1);
  EXPECT_EQ(loader->speaker_loads, 1);
  for (const auto& h : handles) {
    EXPECT_EQ(h.asr(), handles[0].asr());
  }
}

TEST_F(SlotTest, FailedLoads) {
  log::ScopedCapture capture;
  loader->fail_model = default_not_ready();
  auto failed = acquire();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "411002");
  // A peek with all flags false, not an empty one, shows that the failed load left the slot
  // unlocked and empty.
  EXPECT_EQ(slot.peek(), (TranscriberSlotPeek{false, false, false}));
  loader->fail_model.reset();
  capture->clear();
  auto loaded = acquire();
  ASSERT_TRUE(loaded);
  // A failure is not remembered: the next acquisition starts a new load.
  EXPECT_EQ(capture->matching("model_load_started").size(), 1u);

  loader->fail_speaker = model_operation_failed("speaker broken");
  auto no_speaker = acquire(true);
  ASSERT_FALSE(no_speaker);
  EXPECT_EQ(no_speaker.error().code(), "411900");
  // A speaker failure fails the whole acquisition, but the pipeline loaded earlier stays in the
  // slot.
  EXPECT_EQ(slot.peek(), (TranscriberSlotPeek{true, false, false}));
  loader->fail_speaker.reset();
  auto speaker = acquire(true);
  ASSERT_TRUE(speaker);
  EXPECT_TRUE(speaker->speaker());
  EXPECT_EQ(loader->speaker_loads, 2);
  // The failed load and the successful one make 2; neither speaker acquisition loaded the model
  // again.
  EXPECT_EQ(loader->model_loads, 2);
}

TEST_F(SlotTest, NeedsReloadReplacesThePipelineAndAFailedReloadEmptiesIt) {
  auto h = acquire();
  ASSERT_TRUE(h);
  // Reaches the engine inside the slot as its concrete type, because handles expose it only as a
  // const AsrEngine without access to the flag.
  auto loaded = loader->last_asr.lock();
  ASSERT_TRUE(loaded);
  loaded->reload = true;
  EXPECT_EQ(slot.peek(), (TranscriberSlotPeek{true, true, false}));
  log::ScopedCapture capture;
  loader->fail_model = default_not_ready();
  auto failed = acquire();
  ASSERT_FALSE(failed);
  // The old pipeline is given up before its replacement is known to load. When that load fails,
  // the slot ends up empty and does not go back to the old one.
  auto warn = capture->matching("[model][transcriber_slot] model_released reason=needs_reload");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_FALSE(slot.peek()->pipeline_loaded);
  auto audio = new_audio_buffer({}, 16000, 1);
  ASSERT_TRUE(audio);
  // A handle shares ownership of its engine, so replacing the pipeline in the slot does not take
  // it from a caller still using it.
  EXPECT_TRUE(h->asr()->transcribe(*audio, TranscribeLanguage::Zh));  // still alive
}

// The speech library's test build: a model whose every run fails.
TEST(SlotOverSpeechLibrary, AFailedRunReloadsWhileTheOldHandleKeepsItsEngine) {
  Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 2});
  testing::TempDir dir("kv-slot-speechlib");
  const auto model = dir / "ggml-small-q5_1.bin";
  // The model is a small text script. Its run_fail mode lets the load succeed and makes each run
  // fail, which is the situation the slot has to recover from.
  testing::write_file(model,
                      "KV-SCRIPTED-SPEECH-MODEL 1\narch whisper\nmax_audio_ms 30000\n"
                      "text 你好\nmode run_fail\nslow_ms 0\nfree_delay_ms 0\n");
  transcribe_cpp::TranscribeCppRuntimeOptions o;
  o.library_path = std::filesystem::path(KV_TEST_SPEECH_LIBRARY_DIR) / "libtranscribe_test.so";
  o.probe.executable = KV_PROBE_HELPER;
  o.probe.arguments = {"exit0"};
  auto library = std::make_shared<transcribe_cpp::TranscribeCppRuntime>(o);

  struct Loader final : TranscriberLoader {
    std::shared_ptr<transcribe_cpp::TranscribeCppRuntime> library;
    std::filesystem::path model;
    int loads = 0;
    Task<Result<RecognitionPipeline>> load_default_transcriber() override {
      ++loads;
      auto load = [this] {
        return transcribe_cpp::load_transcribe_cpp_model(library, model, /*cpu_only=*/true);
      };
      // Loading is blocking work, so it goes to the blocking threads and leaves the runtime's
      // workers free. The callable uses this loader's fields, so the loader must live until the
      // load ends.
      auto engine = co_await spawn_blocking(std::move(load));
      // Turns the engine library's error into the model layer's error type, keeping only its
      // message.
      if (!engine) co_return model_operation_failed(engine.error().message);
      RecognitionPipeline p;
      p.asr = *engine;
      p.punctuation = std::make_shared<PassthroughPunctuation>();
      co_return p;
    }
    Task<Result<std::shared_ptr<const SpeakerDiarizationEngine>>> load_speaker_engine() override {
      co_return model_operation_failed("no speaker here");
    }
  };
  auto loader = std::make_shared<Loader>();
  // Both fields must be set before the first acquisition, which is when the load reads them.
  loader->library = library;
  loader->model = model;
  TranscriberSlot slot(loader);

  auto old = rt.block_on(slot.acquire_transcriber(false));
  ASSERT_TRUE(old) << old.error().debug();
  // 16000 samples at 16000 per second are one second of silence, well within the script's limit of
  // 30000 ms.
  auto audio = new_audio_buffer(std::vector<float>(16000, 0.0f), 16000, 1);
  ASSERT_TRUE(audio);
  // The failed run itself makes the engine report needs_reload; nothing sets the flag by hand
  // here.
  EXPECT_FALSE(old->asr()->transcribe(*audio, TranscribeLanguage::Zh));
  EXPECT_TRUE(old->asr()->needs_reload());

  log::ScopedCapture capture;
  auto fresh = rt.block_on(slot.acquire_transcriber(false));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(capture->matching("model_released reason=needs_reload").size(), 1u);
  EXPECT_EQ(loader->loads, 2);
  EXPECT_NE(fresh->asr(), old->asr());
  // The flag belongs to each engine, so the failure of the old one does not carry over to its
  // replacement.
  EXPECT_FALSE(fresh->asr()->needs_reload());
  // Both models live in the library while the old handle holds its engine,
  // and the old engine still answers.
  EXPECT_EQ(library->loaded_model_count(), 2u);
  auto again = old->asr()->transcribe(*audio, TranscribeLanguage::Zh);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "语音片段识别失败");
  old = Result<TranscriberHandle>(default_not_ready());
  // The slot and the fresh handle share one model, so together they count as 1.
  EXPECT_EQ(library->loaded_model_count(), 1u);
  fresh = Result<TranscriberHandle>(default_not_ready());
  library->shutdown();
}

}  // namespace
}  // namespace kv::model
