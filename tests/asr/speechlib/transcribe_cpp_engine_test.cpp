// The speech-library engine through the recogniser factory, over the test build
// of the library and its scripted models: loads of both architectures, runs,
// languages, limits, failures, the GPU-fallback notice and the bad inputs.
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "base/log.h"
#include "runtime/runtime.h"
#include "speechlib_test_support.h"
#include "transcribe_core/asr/asr_engine.h"
#include "transcribe_core/asr/transcribe_cpp/model_thread.h"

namespace kv::transcribe_cpp {
namespace {

using namespace kv::transcribe_cpp::testing;
using Kind = AsrEngineType::Kind;

// `n` counts frames, not floats: audio(100, 0.1f, 16000, 2) holds 200 values, all equal to
// `value`. audio(0) gives the empty buffer of the input checks. The result is dereferenced
// unchecked, so use it only for shapes new_audio_buffer accepts.
AudioBuffer audio(std::size_t n, float value = 0.1f, std::uint32_t rate = 16000,
                  std::uint16_t channels = 1) {
  return *new_audio_buffer(std::vector<float>(n * channels, value), rate, channels);
}

// The mask the test build of the library was last initialised with.
std::uint32_t library_backend_mask() {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so the mask comes
  // from the copy the runtime initialised, never from a fresh one. The handle still adds a
  // reference, which the dlclose gives back.
  void* h = ::dlopen(test_library().c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr);
  if (!h) return 0;
  auto fn = reinterpret_cast<std::uint32_t (*)()>(::dlsym(h, "transcribe_test_backend_mask"));
  EXPECT_NE(fn, nullptr);
  // 0 stands in when the symbol is missing; the test has already failed by then, and the call
  // through a null pointer is avoided.
  const std::uint32_t mask = fn ? fn() : 0;
  ::dlclose(h);
  return mask;
}

// Gives each test its own folder, runtime and registered loader. The loader registration lies
// outside the fixture, since create() reaches it through a factory made on the spot; so every test
// has to register before it creates an engine and unregister when it ends.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { use_runtime(runtime_options()); }
  // The registered lambda owns a share of the runtime. Putting an empty loader in its place drops
  // that share, so the runtime isn't kept alive past the test that made it.
  void TearDown() override { register_transcribe_cpp_loader({}); }

  // May be called again within a test to switch to another library or probe mode; later create()
  // calls then reach the new runtime. The lambda captures a copy of the pointer, so it keeps the
  // runtime it was registered with.
  void use_runtime(TranscribeCppRuntimeOptions options) {
    runtime_ = std::make_shared<TranscribeCppRuntime>(std::move(options));
    register_transcribe_cpp_loader([rt = runtime_](const std::filesystem::path& p, bool cpu_only) {
      return load_transcribe_cpp_model(rt, p, cpu_only);
    });
  }

  // Returns the result unchecked, so that tests of failing loads can look at the error; load() is
  // the variant for models that should load.
  CoreResult<std::shared_ptr<AsrEngine>> create(const std::filesystem::path& path,
                                                bool cpu_only = false) {
    return DefaultAsrEngineFactory{}.create(AsrEngineType::of(Kind::TranscribeCpp),
                                            SingleModelFile{path}, cpu_only);
  }
  // Writes each model to a file of its own (m0.bin, m1.bin, ...), so a second load in a test never
  // overwrites the file of an earlier one. A failure is recorded here and gives nullptr, which
  // callers must check before they use the engine.
  std::shared_ptr<AsrEngine> load(const ScriptedModel& m, bool cpu_only = false) {
    auto e = create(dir_.write("m" + std::to_string(n_++) + ".bin", m.content()), cpu_only);
    EXPECT_TRUE(e.ok()) << (e ? "" : e.error().message);
    return e ? *e : nullptr;
  }

  // Declared before runtime_, so it is destroyed after it: the fixture lets go of the runtime
  // before the model files are deleted.
  TempFolder dir_;
  int n_ = 0;
  std::shared_ptr<TranscribeCppRuntime> runtime_;
};

// The default scripted text ends in "{language}", which comes back as the code the library was
// given. The expected texts therefore show the mapping per architecture: Fil becomes "tl" for
// whisper but "fil" for qwen3_asr, and Auto becomes "none" for both.
TEST_F(EngineTest, BothArchitecturesLoadAndRunWithTheirLanguages) {
  struct Case {
    std::string arch;
    TranscribeLanguage language;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"whisper", TranscribeLanguage::Auto, "你好 none"},
      {"whisper", TranscribeLanguage::Fil, "你好 tl"},
      {"whisper", TranscribeLanguage::Zh, "你好 zh"},
      {"qwen3_asr", TranscribeLanguage::Fil, "你好 fil"},
      {"qwen3_asr", TranscribeLanguage::Auto, "你好 none"},
      {"qwen3_asr", TranscribeLanguage::Yue, "你好 yue"},
  };
  for (const auto& c : cases) {
    ScriptedModel m;
    m.arch = c.arch;
    auto engine = load(m);
    ASSERT_TRUE(engine) << c.arch;
    EXPECT_EQ(engine->engine_type(), AsrEngineType::of(Kind::TranscribeCpp));
    EXPECT_EQ(engine->audio_spec(), (AudioSpec{16000, 1}));
    // The scripted limit of 30000 ms at 16 samples per millisecond.
    EXPECT_EQ(engine->max_input_samples(), std::optional<std::size_t>(480000));
    EXPECT_EQ(engine->as_timed(), nullptr);
    auto text = engine->transcribe(audio(1600), c.language);
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(*text, c.text) << c.arch;
    EXPECT_FALSE(engine->needs_reload());
  }
}

// The load, the session, every run and the release of a model are made on one
// thread of the model's own, whichever threads of the blocking pool load, run
// and drop it: ggml's OpenMP keeps a spinning team per calling thread. The
// library sees the thread under its name, as a crash inside ggml logs it.
TEST_F(EngineTest, EveryCallOfALoadedModelIsMadeOnTheModelsOwnNamedThread) {
  log::ScopedCapture cap;
  log::set_max_level(log::Level::Debug);
  // The blocking pool must run at least kCallers tasks at once: all_in holds each task until three
  // have arrived, so with fewer threads the test would hang.
  Runtime rt(RuntimeOptions{2, 4});
  constexpr int kCallers = 3, kRunsEach = 2;
  for (const std::string arch : {"whisper", "qwen3_asr"}) {
    // The capture spans both architectures; without this the second round would also count the
    // calls of the first.
    cap->clear();
    std::mutex mu;
    std::set<pid_t> callers;
    std::shared_ptr<AsrEngine> engine;
    {
      // The load runs on a pool thread, and the latch makes the test wait until `engine` and the
      // thread's id are written.
      std::latch loaded(1);
      rt.post_blocking([&] {
        ScriptedModel m;
        m.arch = arch;
        engine = load(m);
        std::lock_guard lock(mu);
        callers.insert(::gettid());
        loaded.count_down();
      });
      loaded.wait();
    }
    ASSERT_TRUE(engine) << arch;
    // Each caller holds its pool thread until all are in, so the runs come
    // from kCallers different threads.
    std::latch all_in(kCallers), done(kCallers);
    std::vector<std::string> texts;
    for (int i = 0; i < kCallers; ++i) {
      rt.post_blocking([&] {
        all_in.arrive_and_wait();
        for (int r = 0; r < kRunsEach; ++r) {
          auto text = engine->transcribe(audio(1600), TranscribeLanguage::Zh);
          std::lock_guard lock(mu);
          // A failed run leaves its error text among the results, so it shows up in the comparison
          // below.
          texts.push_back(text ? *text : text.error().message);
        }
        {
          std::lock_guard lock(mu);
          callers.insert(::gettid());
        }
        done.count_down();
      });
    }
    // After this no task touches texts or callers any more, so the lines below read them without
    // the lock.
    done.wait();
    // The test's own thread counts as a caller too, because it is the one that drops the engine.
    callers.insert(::gettid());
    engine.reset();  // the release, from this thread

    EXPECT_EQ(texts, std::vector<std::string>(kCallers * kRunsEach, "你好 zh")) << arch;
    // Three runners held at the same time plus this thread make at least four. It is a lower bound
    // because the thread that loaded may or may not also be one of the runners.
    EXPECT_GE(callers.size(), static_cast<std::size_t>(kCallers) + 1) << arch;
    std::map<std::string, int> calls;
    std::set<std::string> threads;
    // "scripted model " is 15 characters and " on thread " is 11, so "scripted model run on thread
    // 77 named x" counts one "run" and stores "77 named x".
    for (const auto& r : cap->matching("scripted model ")) {
      const auto on = r.message.find(" on thread ");
      ASSERT_NE(on, std::string::npos) << r.message;
      calls[r.message.substr(15, on - 15)] += 1;
      threads.insert(r.message.substr(on + 11));
    }
    // One session serves all six runs: a session made per run, or a second load, would change
    // these counts.
    const std::map<std::string, int> expected = {{"load", 1},
                                                 {"session_init", 1},
                                                 {"run", kCallers * kRunsEach},
                                                 {"session_free", 1},
                                                 {"model_free", 1}};
    EXPECT_EQ(calls, expected) << arch;
    // The set holds id and name together, so a size of one means that both were the same in every
    // call.
    ASSERT_EQ(threads.size(), 1u) << arch;
    // "<tid> named <name>"
    const std::string& thread = *threads.begin();
    // std::stoi reads the leading digits and stops at the space before "named".
    const pid_t model_thread = std::stoi(thread);
    EXPECT_EQ(callers.count(model_thread), 0u) << arch << ": a caller's thread made the calls";
    const auto named = thread.find(" named ");
    ASSERT_NE(named, std::string::npos) << thread;
    EXPECT_EQ(thread.substr(named + 7), ModelThread::kThreadName) << arch;
  }
  log::set_max_level(log::Level::Info);
}

TEST_F(EngineTest, LoadRecordAndLoadedModelFollowTheEngine) {
  log::ScopedCapture cap;
  auto engine = load(ScriptedModel{});
  ASSERT_TRUE(engine);
  auto lines = cap->matching("[transcribe][core] model_loaded backend=cpu device=CPU device_desc=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find(" device_type=Some(Cpu) device_memory_bytes="),
            std::string::npos);
  EXPECT_NE(lines[0].message.find(" max_audio_ms=30000 duration_ms="), std::string::npos);
  auto info = runtime_->loaded_model_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->backend, "cpu");
  EXPECT_EQ(info->device, "CPU");
  EXPECT_EQ(runtime_->loaded_model_count(), 1u);
  // Read while the engine lives. The cast pointer is a temporary that ends with this statement, so
  // `engine` stays the only reference here and the reset below really releases the model.
  const std::uint64_t id = std::dynamic_pointer_cast<TranscribeCppEngine>(engine)->model_id();
  engine.reset();
  EXPECT_EQ(runtime_->loaded_model_count(), 0u);
  EXPECT_FALSE(runtime_->loaded_model_info());
  // A run for an id the registry no longer holds, and for one it never held.
  const std::vector<float> samples(1600, 0.1f);
  // Both ids must give the same error: a released model is no different from one that never
  // existed.
  for (std::uint64_t missing : {id, id + 1000}) {
    auto r = runtime_->run_model(missing, samples, nullptr);
    ASSERT_FALSE(r.ok()) << missing;
    EXPECT_EQ(r.error(), texts::kNotLoaded);
  }
}

TEST_F(EngineTest, SessionLimitGivesTheInputLimit) {
  // Milliseconds times 16 give samples, so 1 ms is 16. Zero and negative values mean no limit, not
  // a limit of zero.
  const std::vector<std::pair<long, std::optional<std::size_t>>> cases = {
      {30000, 480000}, {1, 16}, {0, std::nullopt}, {-5, std::nullopt}};
  for (auto [ms, samples] : cases) {
    ScriptedModel m;
    m.max_audio_ms = ms;
    auto engine = load(m);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->max_input_samples(), samples) << ms;
  }
}

TEST_F(EngineTest, InputChecksComeBeforeAnyRun) {
  ScriptedModel m;
  m.max_audio_ms = 10;  // 160 samples
  auto engine = load(m);
  ASSERT_TRUE(engine);
  // The bad value sits in the middle here and at the very start in inf_one, so a check of only the
  // first or the last sample would miss one of them. Both buffers stay under the 160-sample limit,
  // which leaves the value as the sole reason to refuse.
  std::vector<float> nan_one(100, 0.f);
  nan_one[50] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> inf_one(100, 0.f);
  inf_one[0] = -std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    AudioBuffer buffer;
    std::string error;
  };
  // 161 is one sample over the limit. The stereo buffer holds 200 floats, also more than 160, yet
  // the audio spec must be the error reported.
  const std::vector<Case> cases = {
      {"one NaN", *new_audio_buffer(nan_one, 16000, 1), "语音识别输入无效"},
      {"one infinity", *new_audio_buffer(inf_one, 16000, 1), "语音识别输入无效"},
      {"empty", audio(0), "语音识别输入无效"},
      {"too long", audio(161), "语音片段超过模型输入限制"},
      {"8 kHz", audio(100, 0.1f, 8000),
       "transcribe.cpp expected audio spec AudioSpec { sample_rate: 16000, channels: 1 }, got "
       "AudioSpec { sample_rate: 8000, channels: 1 }"},
      {"stereo", audio(100, 0.1f, 16000, 2),
       "transcribe.cpp expected audio spec AudioSpec { sample_rate: 16000, channels: 1 }, got "
       "AudioSpec { sample_rate: 16000, channels: 2 }"},
  };
  log::ScopedCapture cap;
  // Lets debug lines into the capture; otherwise the check for "run started" could pass merely
  // because such a line was filtered out.
  log::set_max_level(log::Level::Debug);
  for (const auto& c : cases) {
    auto r = engine->transcribe(c.buffer, TranscribeLanguage::Zh);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(cap->matching("run started").empty());  // no run reached the library
  // Refused input says nothing about the model's state, so it must not ask for a reload.
  EXPECT_FALSE(engine->needs_reload());
  // Exactly 160 samples pass: the limit is inclusive, and the refusals before it left the engine
  // usable.
  EXPECT_TRUE(engine->transcribe(audio(160), TranscribeLanguage::Zh).ok());
}

TEST_F(EngineTest, FailedRunSetsNeedsReloadAndRepetitionKeepsThePartialText) {
  // Each case sets either `text` or `error`, and `text` decides which branch is checked. The same
  // mode "repeat" succeeds with a partial text and fails without one. text_len counts bytes: four
  // characters of three UTF-8 bytes each make 12.
  struct Case {
    std::string mode;
    std::string partial;
    std::optional<std::string> text;
    std::optional<std::string> error;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"run_fail", "", std::nullopt, "语音片段识别失败",
       "[transcribe][core] segment_failed detail=run failed"},
      {"repeat", "你好你好", "你好你好", std::nullopt,
       "[transcribe][core] segment_repetition_stopped text_len=12"},
      {"repeat", "", std::nullopt, "语音片段识别失败",
       "[transcribe][core] segment_failed detail=output began repeating"},
  };
  for (const auto& c : cases) {
    ScriptedModel m;
    m.mode = c.mode;
    m.partial_text = c.partial;
    auto engine = load(m);
    ASSERT_TRUE(engine);
    // Opened after the load, so only lines of the run are captured.
    log::ScopedCapture cap;
    auto r = engine->transcribe(audio(1600), TranscribeLanguage::Zh);
    if (c.text) {
      ASSERT_TRUE(r.ok()) << c.mode;
      EXPECT_EQ(*r, *c.text);
      EXPECT_FALSE(engine->needs_reload());
    } else {
      ASSERT_FALSE(r.ok()) << c.mode;
      EXPECT_EQ(r.error().message, *c.error);
      EXPECT_TRUE(engine->needs_reload());
    }
    auto lines = cap->matching(c.logged);
    ASSERT_EQ(lines.size(), 1u) << c.logged;
    EXPECT_EQ(lines[0].level, log::Level::Warn);
  }
}

TEST_F(EngineTest, LoadFailuresGiveTheirTextsAndLogTheReason) {
  struct Case {
    const char* what;
    std::string content;
    std::string error;
    std::string logged;  // empty: nothing logged at warning level
  };
  // The scripted library loads this architecture, but the engine refuses it. That is a format
  // mismatch with its own message and no warning, unlike the other cases.
  ScriptedModel other_arch;
  other_arch.arch = "paraformer";
  ScriptedModel no_session;
  no_session.mode = "session_fail";
  ScriptedModel no_limits;
  no_limits.mode = "limits_fail";
  // The GGUF header is built with an explicit length of 8, as its zero bytes would otherwise end
  // the string after the version's first byte. "lmgg" is the GGML magic as it lies in a
  // little-endian file.
  const std::vector<Case> cases = {
      {"architecture", other_arch.content(), "语音识别模型格式不匹配", ""},
      {"session", no_session.content(), "语音识别模型加载失败",
       "[transcribe][core] session_create_failed detail=session could not be created"},
      {"limits", no_limits.content(), "语音识别模型加载失败",
       "[transcribe][core] session_limits_failed detail=model file is not valid"},
      {"gguf", gguf_with_architecture("llama"), "语音识别模型加载失败",
       "[transcribe][core] model_load_failed detail=model unsupported: the library runs"},
      {"gguf of nonsense", std::string("GGUF\x03\0\0\0", 8) + std::string(256, '\x01'),
       "语音识别模型加载失败", "[transcribe][core] model_load_failed detail=model file is not valid"},
      {"ggml of nonsense", "lmgg" + std::string(256, '\x02'), "语音识别模型加载失败",
       "[transcribe][core] model_load_failed detail=model file is not valid"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    auto e = create(dir_.write(std::string(c.what) + ".bin", c.content));
    ASSERT_FALSE(e.ok()) << c.what;
    EXPECT_EQ(e.error().message, c.error) << c.what;
    std::size_t warnings = 0;
    for (const auto& r : cap->records()) warnings += r.level == log::Level::Warn;
    if (c.logged.empty()) {
      EXPECT_EQ(warnings, 0u) << c.what;
    } else {
      EXPECT_EQ(cap->matching(c.logged).size(), 1u) << c.what;
    }
  }
  // Holds for the session and limits cases too, where the failure comes after the model itself was
  // opened: nothing half-loaded may stay registered.
  EXPECT_EQ(runtime_->loaded_model_count(), 0u);
}

TEST_F(EngineTest, BadModelPathsFailBeforeTheLibraryWithTheReasonLogged) {
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string logged;
  };
  // The NUL path needs its length of 12 spelled out, or it would end at "/tmp/a". In the second,
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. The third is well formed, so
  // only the lookup of the file can fail.
  const std::vector<Case> cases = {
      {"NUL", std::string("/tmp/a\0b.bin", 12),
       "model_load_failed detail=model path contains a NUL character"},
      {"not UTF-8", std::string("/tmp/\xc3\x28.bin"),
       "model_load_failed detail=model path is not valid UTF-8"},
      {"missing", dir_.path() / "missing.bin", "model_load_failed detail=model file not found"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    auto e = create(c.path);
    ASSERT_FALSE(e.ok()) << c.what;
    EXPECT_EQ(e.error().message, "语音识别模型加载失败");
    EXPECT_EQ(cap->matching(c.logged).size(), 1u) << c.what;
  }
}

TEST_F(EngineTest, ProductLibraryRefusesARealLookingModelFile) {
  use_runtime(runtime_options(product_library()));
  log::ScopedCapture cap;
  auto e = create(dir_.write("model.gguf", gguf_with_architecture("llama")));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "语音识别模型加载失败");
  EXPECT_EQ(cap->matching("model_load_failed detail=model unsupported: the library runs").size(), 1u);
  auto scripted = create(dir_.write("scripted.bin", ScriptedModel{}.content()));
  ASSERT_FALSE(scripted.ok());  // the product knows no scripted models
  EXPECT_EQ(scripted.error().message, "语音识别模型加载失败");
}

TEST_F(EngineTest, WrongLibraryVersionFailsEveryLoad) {
  use_runtime(runtime_options(other_version_library()));
  for (int i = 0; i < 2; ++i) {
    // A new capture per round: the version error must be logged for each load, not just for the
    // first.
    log::ScopedCapture cap;
    auto e = create(dir_.write("v.bin", ScriptedModel{}.content()));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, "语音识别模型加载失败");
    EXPECT_EQ(cap->matching("[transcribe][core] model_load_failed detail=loaded transcribe library "
                            "is 0.5.0-test, but these bindings were generated for 0.4.1 (base "
                            "versions must match pre-1.0)")
                  .size(),
              1u);
  }
}

TEST_F(EngineTest, MissingLibraryFailsTheBackEndInitialisationOnce) {
  use_runtime(runtime_options("/nonexistent/libtranscribe.so"));
  // One capture over all three loads, unlike in the version test: every load returns the error,
  // but the reason is logged a single time.
  log::ScopedCapture cap;
  for (int i = 0; i < 3; ++i) {
    auto e = create(dir_.write("m.bin", ScriptedModel{}.content()));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, "语音识别后端初始化失败");
  }
  EXPECT_EQ(cap->matching("[transcribe][core] backend_init_failed detail=dlopen").size(), 1u);
  auto state = runtime_->runtime_state();
  EXPECT_EQ(state["initialized"], false);
  EXPECT_TRUE(state["devices"].empty());
}

// The third case shows when the notice comes: a CPU-only load gives none and does not use it up,
// the next ordinary load gives it, and the one after stays silent.
TEST_F(EngineTest, FailedProbeLeavesTheCpuAndNoticesOnceNeverForCpuOnly) {
  struct Case {
    std::string probe;
    std::vector<bool> cpu_only_loads;
    int notices;
  };
  const std::vector<Case> cases = {
      {"exit1", {false, false}, 1},
      {"segv", {true, true}, 0},
      {"exit1", {true, false, false}, 1},
      {"exit0", {false, false}, 0},
  };
  for (const auto& c : cases) {
    use_runtime(runtime_options(test_library(), c.probe));
    int notices = 0;
    // Set before the first load, since a notice could otherwise be given before anyone counts it.
    runtime_->set_gpu_fallback_notifier([&notices] { ++notices; });
    for (bool cpu_only : c.cpu_only_loads) {
      auto engine = load(ScriptedModel{}, cpu_only);
      ASSERT_TRUE(engine);
    }
    EXPECT_EQ(notices, c.notices) << c.probe;
    auto mask = runtime_->init_backends();
    ASSERT_TRUE(mask.ok());
    // Every probe mode but "exit0" counts as failed, a crash included. This holds for the CPU-only
    // case as well: the fallback is active there although no notice was given.
    const bool failed = c.probe != "exit0";
    EXPECT_EQ(*mask, failed ? kCpuBackendMask : kAllBackendsMask) << c.probe;
    EXPECT_EQ(runtime_->cpu_fallback_active(), failed);
    EXPECT_EQ(library_backend_mask(), *mask) << c.probe;  // what the library was given
  }
}

TEST_F(EngineTest, ConcurrentLoadsProbeOnce) {
  log::ScopedCapture cap;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes only its own slot and no lock is needed; `i` is
  // captured by value because the loop goes on changing it.
  std::vector<std::shared_ptr<AsrEngine>> engines(4);
  const auto path = dir_.write("shared.bin", ScriptedModel{}.content());
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto e = create(path);
      if (e) engines[i] = *e;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : engines) EXPECT_TRUE(e);
  EXPECT_EQ(cap->matching("gpu_probe_passed").size(), 1u);
  // Four loads of one path make four models: loads share the probe, not the model. `engines` keeps
  // them alive until this count.
  EXPECT_EQ(runtime_->loaded_model_count(), 4u);
}

}  // namespace
}  // namespace kv::transcribe_cpp
