/*
 * Runs the application's set-up with the real core modules on a platform that does nothing, to see
 * what happens when an account module can't create its data folder. One test redirects a single
 * step to an impossible path and expects set-up to stop with that module's error; the other checks
 * that a started core has both account states registered.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/setup.h"
#include "core_modules.h"
#include "support/test_core.h"

namespace kv::app {
namespace {
namespace fs = std::filesystem;

// Answers each platform call with success or a harmless value, so that set-up can reach the module
// steps without a tray, a window or a GPU.
class QuietPlatform : public SetupPlatform {
 public:
  explicit QuietPlatform(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "bin");
    // Puts a file under the library's name beside the reported executable path. Its content is
    // never loaded, since init_onnx_runtime below ignores the path and reports success.
    std::ofstream(root_ / "bin" / kOnnxRuntimeLibrary) << "ELF";
  }
  Result<fs::path> executable_path() override { return root_ / "bin" / "kestrovale"; }
  Status init_onnx_runtime(const fs::path&) override { return {}; }
  bool onnx_runtime_was_preinitialized() override { return false; }
  void install_gpu_fallback_notifier() override {}
  Status create_tray() override { return {}; }
  bool has_main_window() override { return false; }
  Status set_main_window_title(const std::string&) override { return {}; }
  bool start_window_show_fallback() override { return true; }
  Result<fs::path> app_data_dir() override { return root_ / "data"; }

 private:
  fs::path root_;
};

// The core's modules, with one step given a data folder below a regular file.
class BadFolderModules : public CoreSetupModules {
 public:
  BadFolderModules(AppCore& core, SetupStep bad, fs::path folder)
      : CoreSetupModules(core), bad_(bad), folder_(std::move(folder)) {}
  Status run_step(SetupStep step, const SetupEnv& env) override {
    if (step != bad_) return CoreSetupModules::run_step(step, env);
    // Works on a copy, so the other steps keep the real data folder and only the chosen one can
    // fail.
    SetupEnv e = env;
    e.data_dir = folder_;
    return CoreSetupModules::run_step(step, e);
  }

 private:
  SetupStep bad_;
  fs::path folder_;
};

TEST(AccountSetup, AnUnusableDataFolderStopsStartUp) {
  struct Case {
    SetupStep step;
    std::string text;
  };
  for (const auto& c : {Case{SetupStep::InitAuth,
                             "failed to initialize auth module: "
                             "RepositoryFailed { detail: \"创建授权数据目录失败: "},
                        Case{SetupStep::InitUser,
                             "failed to initialize user module: "
                             "RepositoryFailed { detail: \"创建用户信息目录失败: "}}) {
    kv::testing::TestCore t({}, false);
    std::ofstream(t.dir.path() / "plain-file") << "x";
    QuietPlatform platform(t.dir.path() / "app");
    // "plain-file" is a regular file, so no directory can be created beneath it, whatever rights
    // the test runs with.
    BadFolderModules modules(*t.core, c.step, t.dir.path() / "plain-file" / "data");
    auto r = setup_app(platform, modules);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().panic);
    // rfind with position 0 tests for a prefix; what follows it is the reason for the failure,
    // which depends on the system.
    EXPECT_EQ(r.error().text.rfind(c.text, 0), 0u) << r.error().text;
  }
}

TEST(AccountSetup, StatesAreRegisteredForTheCommands) {
  kv::testing::TestCore t;
  EXPECT_NE(t.core->app().states().get<auth::AuthModuleState>(), nullptr);
  EXPECT_NE(t.core->app().states().get<user::UserModuleState>(), nullptr);
  // Goes through a command as well, to show that the registered state is usable and starts without
  // a token.
  EXPECT_EQ(t.core->invoke("has_access_token").value, false);
}

}  // namespace
}  // namespace kv::app
