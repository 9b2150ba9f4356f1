/*
 * Runs the whole setup sequence against a fake platform and fake modules, then checks the logged
 * stages, the order of calls and the error of a failing step. Each test makes a temporary folder,
 * builds the platform on it, which adds bin and data, and puts a runtime library into bin unless
 * its absence is the point. Faults are set on the fakes before setup_app runs, and their recorded
 * calls, steps and states are read afterwards. An error carries a text and a panic flag, and both
 * are compared.
 */
#include "app/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/log.h"
#include "transcribe_core/onnx/onnx_runtime.h"

namespace kv::app {
namespace {
namespace fs = std::filesystem;

// Declared first in each test, so it is destroyed last, after the fakes and the log capture that
// work in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kv-setup-XXXXXX").string();
    // mkdtemp replaces the six X in place, which is why it gets a writable string. canonical then
    // resolves links, so the paths compared later contain none.
    path = fs::canonical(mkdtemp(t.data()));
  }
  ~TempDir() { fs::remove_all(path); }
};

// A platform whose executable lives in a temporary folder.
class FakePlatform : public SetupPlatform {
 public:
  explicit FakePlatform(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "data");
  }
  // Three letters are enough for a check that the file exists, but not for a real loader.
  void put_runtime_library() { std::ofstream(root_ / "bin" / kOnnxRuntimeLibrary) << "ELF"; }

  // No such file is written; the path serves to locate the bin folder, where the library and the
  // models folder are expected.
  Result<fs::path> executable_path() override { return root_ / "bin" / "kestrovale"; }
  Status init_onnx_runtime(const fs::path& lib) override {
    // Noted before anything can fail, so calls also shows an attempt that ended in an error.
    calls.push_back("init_onnx_runtime");
    loaded = lib;
    if (real_loader) {
      auto env = onnx::load_runtime(lib);
      if (!env) return plain_error(env.error().message);
    }
    // An empty init_error means success; tray_error below works the same way.
    return init_error.empty() ? Status{} : Status(plain_error(init_error));
  }
  bool onnx_runtime_was_preinitialized() override { return preinitialized; }
  void install_gpu_fallback_notifier() override { calls.push_back("notifier"); }
  Status create_tray() override {
    calls.push_back("tray");
    return tray_error.empty() ? Status{} : Status(plain_error(tray_error));
  }
  bool has_main_window() override { return true; }
  Status set_main_window_title(const std::string& t) override {
    calls.push_back("title:" + t);
    return title_fails ? Status(plain_error("no title today")) : Status{};
  }
  // Reports failure as a bare false, so the text a test sees for it has to come from setup itself.
  bool start_window_show_fallback() override {
    calls.push_back("fallback");
    return !fallback_fails;
  }
  Result<fs::path> app_data_dir() override { return root_ / "data"; }

  fs::path root_;
  std::vector<std::string> calls;
  fs::path loaded;
  bool real_loader = false, preinitialized = false, title_fails = false, fallback_fails = false;
  std::string init_error, tray_error;
};

// Modules that record their steps; the database step creates the file.
class FakeModules : public SetupModules {
 public:
  Status run_step(SetupStep step, const SetupEnv& env) override {
    // Noted before the failure check, so steps includes the failing step too.
    steps.push_back(step);
    // Kept as a copy so that a test can read the folders after setup_app has returned.
    last_env = env;
    // Opening the stream creates the file, and the empty string leaves it at zero bytes. Its
    // absence proves that this step was never reached.
    if (step == SetupStep::InitDatabase) std::ofstream(env.data_dir / "kestrovale.db") << "";
    if (step == failing) return CodedError("412900", "设置内部错误", "Internal", "detail: boom");
    return {};
  }
  bool has_state(ModuleState) override { return true; }
  void register_state(ModuleState s) override { states.push_back(s); }

  std::vector<SetupStep> steps;
  std::vector<ModuleState> states;
  SetupEnv last_env;
  // While unset it equals no step, so by default each step succeeds.
  std::optional<SetupStep> failing;
};

// Also checks the level and target of each stage line, so callers compare just the texts.
std::vector<std::string> stage_lines(log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching("[app][startup] stage=")) {
    EXPECT_EQ(r.level, log::Level::Info);
    EXPECT_EQ(r.target, "kestrovale_lib");
    out.push_back(r.message);
  }
  return out;
}

TEST(Setup, StagesInOrderStepsAndStatesInOrder) {
  TempDir d;
  FakePlatform p(d.path);
  p.put_runtime_library();
  FakeModules m;
  log::ScopedCapture cap;
  auto r = setup_app(p, m);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(stage_lines(cap.sink()),
            (std::vector<std::string>{
                "[app][startup] stage=setup_started", "[app][startup] stage=runtime_ready",
                "[app][startup] stage=tray_ready", "[app][startup] stage=database_ready",
                "[app][startup] stage=modules_ready", "[app][startup] stage=setup_completed"}));
  const auto init = cap->matching("[transcribe][runtime] initialized provider=cpu path=");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].message, "[transcribe][runtime] initialized provider=cpu path=" +
                                 (d.path / "bin" / "libonnxruntime.so.1").string());
  // The system loader searches its own folders for a name without a slash; an absolute path pins
  // the copy beside the executable.
  EXPECT_TRUE(p.loaded.is_absolute());
  EXPECT_EQ(p.calls, (std::vector<std::string>{"init_onnx_runtime", "notifier", "tray",
                                               "title:Kestrovale", "fallback"}));
  std::vector<SetupStep> all;
  // Walks the enum from 0 to RecordAppOpen, so the steps must run in the order of their
  // declaration. A step declared after RecordAppOpen needs this bound moved.
  for (int i = 0; i <= static_cast<int>(SetupStep::RecordAppOpen); ++i)
    all.push_back(static_cast<SetupStep>(i));
  EXPECT_EQ(m.steps, all);
  EXPECT_EQ(m.states,
            (std::vector<ModuleState>{
                ModuleState::AiContent, ModuleState::AiProviderSettings, ModuleState::LiveRecording,
                ModuleState::McpManager, ModuleState::AuthModuleState,
                ModuleState::SettingsModuleState, ModuleState::UserModuleState,
                ModuleState::ModelService, ModuleState::TaskModuleState,
                ModuleState::HistoryRepository}));
  EXPECT_EQ(m.last_env.recordings_dir, d.path / "data" / "recordings");
  // No models folder was made in bin, so the optional stays empty.
  EXPECT_FALSE(m.last_env.local_models_dir);
}

// A missing library must stop setup while nothing has been changed on disk, hence the checks that
// no step ran and no database file exists.
TEST(Setup, MissingRuntimeLibraryFailsBeforeTheDatabaseExists) {
  TempDir d;
  FakePlatform p(d.path);
  FakeModules m;
  log::ScopedCapture cap;
  auto r = setup_app(p, m);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().panic);
  EXPECT_EQ(r.error().text, "缺少 ONNX Runtime 运行库");
  EXPECT_EQ(setup_failure_message(r.error()),
            "Failed to setup app: error encountered during setup hook: 缺少 ONNX Runtime 运行库");
  const auto missing = cap->matching("[transcribe][runtime] missing path=");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].level, log::Level::Error);
  EXPECT_EQ(missing[0].message, "[transcribe][runtime] missing path=" +
                                    (d.path / "bin" / "libonnxruntime.so.1").string());
  EXPECT_EQ(stage_lines(cap.sink()),
            std::vector<std::string>{"[app][startup] stage=setup_started"});
  EXPECT_TRUE(m.steps.empty());
  // Not even init_onnx_runtime was called: the file is looked for first.
  EXPECT_TRUE(p.calls.empty());
  EXPECT_FALSE(fs::exists(d.path / "data" / "kestrovale.db"));
}

TEST(Setup, RealRuntimeLibraryLoadsByAbsolutePath) {
  TempDir d;
  FakePlatform p(d.path);
  // Copied under the name setup looks for, next to the executable, so the ordinary lookup finds
  // it.
  fs::copy_file(KV_ONNXRUNTIME_LIBRARY, d.path / "bin" / kOnnxRuntimeLibrary);
  p.real_loader = true;
  FakeModules m;
  auto r = setup_app(p, m);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Not a library at all: the loader's own error fails setup.
  TempDir d2;
  FakePlatform p2(d2.path);
  // The three-letter file gets past the existence check and is then refused by the loader.
  p2.put_runtime_library();
  p2.real_loader = true;
  FakeModules m2;
  auto r2 = setup_app(p2, m2);
  ASSERT_FALSE(r2.ok());
  // The wording belongs to the loader, so it is only required to be there.
  EXPECT_FALSE(r2.error().text.empty());
  EXPECT_TRUE(m2.steps.empty());
}

TEST(Setup, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    // Sets a single fault on otherwise working fakes, so the error can be traced to that row.
    std::function<void(FakePlatform&, FakeModules&)> arrange;
    bool panic;
    std::string text;
    // Counts setup_started, runtime_ready, tray_ready and database_ready in that order. A tray
    // error leaves 2, because tray_ready is never written; a settings error leaves 4, because the
    // database was already done.
    std::size_t stages;  // stage lines written before the failure
  };
  // The module rows all fail with the same CodedError, yet the text differs by step: the database
  // row shows the user-facing message, the panicking rows show the kind with its detail, and the
  // official AI row has a fixed text without either.
  const Case cases[] = {
      {"preinitialized", [](FakePlatform& p, FakeModules&) { p.preinitialized = true; }, false,
       "ONNX Runtime 已在显式初始化之前被使用", 1},
      {"init", [](FakePlatform& p, FakeModules&) { p.init_error = "bad library"; }, false,
       "bad library", 1},
      {"tray", [](FakePlatform& p, FakeModules&) { p.tray_error = "missing app icon"; }, false,
       "missing app icon", 2},
      {"fallback", [](FakePlatform& p, FakeModules&) { p.fallback_fails = true; }, true,
       "failed to spawn thread", 3},
      {"database", [](FakePlatform&, FakeModules& m) { m.failing = SetupStep::InitDatabase; },
       false, "failed to initialize database: 设置内部错误", 3},
      {"settings", [](FakePlatform&, FakeModules& m) { m.failing = SetupStep::InitSettings; }, true,
       "failed to initialize settings manager: Internal { detail: boom }", 4},
      {"auth", [](FakePlatform&, FakeModules& m) { m.failing = SetupStep::InitAuth; }, true,
       "failed to initialize auth module: Internal { detail: boom }", 4},
      {"official ai",
       [](FakePlatform&, FakeModules& m) { m.failing = SetupStep::BuildOfficialAiClient; }, false,
       "failed to initialize official AI", 4},
      {"user", [](FakePlatform&, FakeModules& m) { m.failing = SetupStep::InitUser; }, true,
       "failed to initialize user module: Internal { detail: boom }", 4},
      {"models", [](FakePlatform&, FakeModules& m) { m.failing = SetupStep::BuildModelService; },
       true, "failed to initialize model service: Internal { detail: boom }", 4},
  };
  for (const Case& c : cases) {
    TempDir d;
    FakePlatform p(d.path);
    p.put_runtime_library();
    FakeModules m;
    // Has to come after the fakes are built and before setup_app, which reads the faults.
    c.arrange(p, m);
    log::ScopedCapture cap;
    auto r = setup_app(p, m);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().panic, c.panic) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_EQ(stage_lines(cap.sink()).size(), c.stages) << c.name;
  }
}

TEST(Setup, NonFatalFailuresGoOn) {
  TempDir d;
  FakePlatform p(d.path);
  p.put_runtime_library();
  p.title_fails = true;
  FakeModules m;
  // The same kind of error that ends setup in other steps is passed over for this one.
  m.failing = SetupStep::StartMcpManager;  // the manager logs its own failures
  log::ScopedCapture cap;
  ASSERT_TRUE(setup_app(p, m).ok());
  const auto warn = cap->matching("[app][startup] set_title_failed error=");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_EQ(warn[0].message, "[app][startup] set_title_failed error=no title today");
  // Reaching the last stage shows that neither fault cut the sequence short.
  EXPECT_EQ(stage_lines(cap.sink()).back(), "[app][startup] stage=setup_completed");
}

TEST(Setup, LocalModelsFolderOnlyWhenAFolder) {
  for (bool folder : {true, false}) {
    TempDir d;
    FakePlatform p(d.path);
    p.put_runtime_library();
    if (folder) {
      fs::create_directories(d.path / "bin" / "models");
    } else {
      // A plain file named models exists but must count as no folder, so an existence check alone
      // would not do.
      std::ofstream(d.path / "bin" / "models") << "not a folder";
    }
    FakeModules m;
    ASSERT_TRUE(setup_app(p, m).ok());
    EXPECT_EQ(m.last_env.local_models_dir.has_value(), folder);
    if (folder) {
      EXPECT_EQ(*m.last_env.local_models_dir, d.path / "bin" / "models");
    }
  }
}

TEST(Setup, ModulesNotBuiltRegisterNothing) {
  TempDir d;
  FakePlatform p(d.path);
  p.put_runtime_library();
  // The base class is used as it is, with its default methods; all six stages must still be
  // logged.
  SetupModules none;
  log::ScopedCapture cap;
  ASSERT_TRUE(setup_app(p, none).ok());
  EXPECT_EQ(stage_lines(cap.sink()).size(), 6u);
}

}  // namespace
}  // namespace kv::app
