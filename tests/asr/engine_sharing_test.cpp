// One engine shared by several callers at once, and the calling pattern the
// rest of the program uses: the blocking call handed to the runtime's blocking
// pool.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "asr_test_support.h"
#include "runtime/runtime.h"
#include "transcribe_core/asr/asr_engine.h"

namespace kv {
namespace {

using asr_test::EngineTest;
using K = AsrEngineType::Kind;

class EngineSharing : public EngineTest {};

TEST_F(EngineSharing, OverlappingCallsOnOneEngineAllSucceed) {
  DefaultAsrEngineFactory factory;
  struct Case {
    K kind;
    const char* folder;
    const char* expected;
  } cases[] = {
      {K::ParaformerChinese, "paraformer_zh", "你 好 世 界"},
      {K::SenseVoice, "sensevoice", "hello world hello world hello"},
  };
  for (const auto& c : cases) {
    auto engine = factory.create(AsrEngineType::of(c.kind), asr_test::model_files(c.folder), false);
    ASSERT_TRUE(engine) << engine.error();
    // Shared by reference among the threads, which is fine because they only read it and are
    // joined before it goes out of scope.
    const auto audio = asr_test::tone(asr_test::kElevenFrames);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread holds its own copy of the shared pointer to the one engine.
      threads.emplace_back([&, e = *engine] {
        for (int i = 0; i < 5; ++i) {
          auto text = e->transcribe(audio, TranscribeLanguage::Auto);
          if (text && *text == c.expected) ++good;
        }
      });
    }
    for (auto& t : threads) t.join();
    // 4 threads times 5 calls make 20; an error or a wrong text in any call leaves the count
    // lower.
    EXPECT_EQ(good.load(), 20) << c.folder;
  }
}

// Takes both by value, so the coroutine owns them while it is suspended. The closure then carries
// its own engine and audio to the pool thread.
Task<CoreResult<std::string>> recognise(std::shared_ptr<AsrEngine> engine, AudioBuffer audio) {
  auto fn = [engine, audio = std::move(audio)] {
    return engine->transcribe(audio, TranscribeLanguage::Zh);
  };
  co_return co_await kv::spawn_blocking(std::move(fn));
}

TEST_F(EngineSharing, RunsOnTheBlockingPoolAndOutlivesTheCallersHandle) {
  Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 2});
  // spawn_blocking is handed no runtime, so one has to be current before the task runs.
  rt.make_current();
  DefaultAsrEngineFactory factory;
  auto engine =
      factory.create(AsrEngineType::of(K::SenseVoice), asr_test::model_files("sensevoice"), false);
  ASSERT_TRUE(engine) << engine.error();
  std::shared_ptr<AsrEngine> handle = *engine;
  // Has to follow the copy into handle, since it destroys the pointer in the result. After the
  // move below, the task holds the remaining reference.
  engine = TranscribeCoreError("dropped");  // the task's copy keeps the engine alive
  auto text = rt.block_on(recognise(std::move(handle), asr_test::tone(asr_test::kElevenFrames)));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world hello world hello");
}

}  // namespace
}  // namespace kv
