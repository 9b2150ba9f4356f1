// The program itself, run as a child process under Xvfb.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop_session_support.h"
#include "desktop_test_support.h"
#include "support/other_user.h"

namespace kv {
namespace {
using namespace std::chrono_literals;
using kv::testing::Child;
using kv::testing::UserDirs;
namespace fs = std::filesystem;

bool has_log_file(const UserDirs& d) {
  std::error_code ec;
  if (!fs::exists(d.log_dir(), ec)) return false;
  return !fs::is_empty(d.log_dir(), ec);
}

// Whether an X window of that name is mapped and viewable.
bool window_viewable(const std::string& name) {
  const std::string out = kv::testing::run_capture("xwininfo -name '" + name + "' 2>/dev/null");
  return out.find("IsViewable") != std::string::npos;
}

TEST(ProgramProbeMode, ExitsWithTheProbeStatusWithoutWindowOrLog) {
  // Beside the build's executable lies the speech library, whose back-ends start:
  // status 0 where a Vulkan device is listed (lavapipe, shown), 3 where none is
  // (no driver); a copy of the program alone in a folder finds no library
  // (status 1). Each case names its Vulkan driver, so the status does not
  // depend on what the machine has.
  UserDirs lone;
  const fs::path bin = lone.home.path / "bin";
  fs::create_directories(bin);
  fs::copy_file(KV_APP_EXE, bin / "kestrovale");
  const std::map<std::string, std::string> lavapipe = {
      {"VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"},
      {"GGML_VK_VISIBLE_DEVICES", "0"}};
  const std::map<std::string, std::string> no_driver = {
      {"VK_ICD_FILENAMES", (lone.home.path / "no-such-driver.json").string()}};
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::map<std::string, std::string> vulkan;
    int status;
  };
  const std::vector<Case> cases = {
      {KV_APP_EXE, {"--probe-gpu-backends"}, lavapipe, 0},
      {KV_APP_EXE, {"--probe-gpu-backends", "--probe-gpu-backends=1", "x"}, lavapipe, 0},
      {KV_APP_EXE, {"--probe-gpu-backends"}, no_driver, 3},
      {(bin / "kestrovale").string(), {"--probe-gpu-backends"}, lavapipe, 1},
  };
  for (const auto& c : cases) {
    UserDirs dirs;
    auto env = dirs.env();
    env.erase("DISPLAY");  // the probe must not need a display at all
    env.erase("WAYLAND_DISPLAY");
    env.erase("GGML_VK_VISIBLE_DEVICES");
    for (const auto& [k, v] : c.vulkan) env[k] = v;
    Child child(c.exe, c.args, env);
    EXPECT_EQ(child.wait_exit(120s), c.status) << c.exe << " " << c.args.size();
    EXPECT_TRUE(child.output().empty()) << child.output();  // streams untouched, nothing logged
    EXPECT_FALSE(has_log_file(dirs));
    EXPECT_FALSE(fs::exists(dirs.data() / "com.kestrovale.desktop"));
  }
}

TEST(ProgramDesktopMode, OtherFormsOfTheSwitchStartTheDesktop) {
  const std::vector<std::vector<std::string>> cases = {
      {"--probe-gpu-backends=1"},
      {"--PROBE-GPU-BACKENDS"},
      {"x", "--probe-gpu-backends"},
      {" --probe-gpu-backends"},
      {},
  };
  std::vector<std::unique_ptr<UserDirs>> dirs;
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& args : cases) {
    dirs.push_back(std::make_unique<UserDirs>());
    children.push_back(std::make_unique<Child>(KV_APP_EXE, args, dirs.back()->env()));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(children[i]->wait_for("[app][startup] stage=setup_completed", 30s))
        << i << ": " << children[i]->output();
    children[i]->terminate();
    // The log service wrote its file in the per-user log folder.
    const std::string log = kv::testing::read_file(dirs[i]->log_dir() / "Kestrovale.log");
    EXPECT_NE(log.find("[app][startup] stage=setup_started"), std::string::npos) << i;
  }
}

TEST(ProgramSingleInstance, SecondLaunchShowsTheFirstWindowAndExitsZero) {
  // The first window is shown (by its page or the fallback), then hidden to a
  // tray host; from then on only the second launch can bring it back: neither
  // the page nor the fallback shows a window a second time.
  UserDirs dirs;
  kv::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  kv::testing::ScriptedWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.owns_name());
  auto env = dirs.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["NO_AT_BRIDGE"] = "1";
  Child first(KV_APP_EXE, {}, env);
  ASSERT_TRUE(first.wait_for("[app][startup] stage=setup_completed", 60s)) << first.output();
  // The tray has its host (at once, or on a retry when the watcher answered late).
  ASSERT_TRUE(kv::testing::eventually([&] { return !watcher.items().empty(); }, 60s))
      << first.output();
  ASSERT_TRUE(kv::testing::eventually([] { return window_viewable("Kestrovale"); }, 60s))
      << first.output();
  // The built page shows the window once itself, also after the fallback did
  // (a slow start): close only after that, or the page's show undoes the close.
  if (KV_EMBEDS_BUILT_PAGE) {
    ASSERT_TRUE(first.wait_for("[app][ui] window_shown", 60s)) << first.output();
  }
  ASSERT_TRUE(kv::testing::send_window_close("Kestrovale"));
  ASSERT_TRUE(kv::testing::eventually([] { return !window_viewable("Kestrovale"); }, 60s));
  Child second(KV_APP_EXE, {"--some", "ignored", "args"}, env);
  EXPECT_EQ(second.wait_exit(60s), 0) << second.output();
  EXPECT_EQ(second.output().find("stage="), std::string::npos) << second.output();
  EXPECT_TRUE(kv::testing::eventually([] { return window_viewable("Kestrovale"); }, 60s));
  EXPECT_EQ(first.output().find("shutdown_started"), std::string::npos) << first.output();
  first.terminate();
  EXPECT_NE(first.output().find("shutdown_completed"), std::string::npos) << first.output();
}

// Without XDG_RUNTIME_DIR, another user (for real) made the private
// temporary folder's name first: the guard moves to the private folder under
// the state folder, and a second launch still hands over to the first and
// ends. With no private place at all the program does not start.
TEST(ProgramSingleInstance, AnotherUsersTemporaryFolderKeepsOneInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  UserDirs dirs;
  ::chmod(dirs.home.path.c_str(), 0755);
  const fs::path tmp = dirs.home.path / "tmp";
  fs::create_directories(tmp);
  ::chmod(tmp.c_str(), 01777);
  const fs::path taken = tmp / ("com.kestrovale.desktop-" + std::to_string(::getuid()));
  ASSERT_EQ(kv::testing::run_as_user(*nobody, "mkdir -m 700 '" + taken.string() + "'"), 0);
  auto env = dirs.env();
  env.erase("XDG_RUNTIME_DIR");
  env["TMPDIR"] = tmp.string();
  env["NO_AT_BRIDGE"] = "1";

  Child first(KV_APP_EXE, {}, env);
  ASSERT_TRUE(first.wait_for("[app][startup] stage=setup_completed", 60s)) << first.output();
  EXPECT_NE(first.output().find("[app][instance] guard_moved dir=" +
                                (dirs.state() / "com.kestrovale.desktop" / "run").string()),
            std::string::npos)
      << first.output();
  Child second(KV_APP_EXE, {}, env);
  EXPECT_EQ(second.wait_exit(60s), 0) << second.output();
  EXPECT_EQ(second.output().find("stage="), std::string::npos) << second.output();
  EXPECT_TRUE(fs::is_empty(taken));
  first.terminate();

  // No private place at all: the state folder is a file.
  UserDirs none;
  auto bare = none.env();
  bare.erase("XDG_RUNTIME_DIR");
  bare["TMPDIR"] = tmp.string();
  std::ofstream(none.state()) << "not a folder";
  Child refused(KV_APP_EXE, {}, bare);
  auto dialog = kv::testing::press_accessible_dialog(
      refused.pid(), "Kestrovale could not make sure that it runs only once: ", 90s);
  ASSERT_TRUE(dialog) << refused.output();
  EXPECT_EQ(refused.wait_exit(30s), -2) << refused.output();  // a panic
  EXPECT_EQ(refused.output().find("stage="), std::string::npos) << refused.output();
}

TEST(ProgramWindow, FallbackShowsTheWindowAndTrayQuitEndsTheProgram) {
  UserDirs dirs;
  Child app(KV_APP_EXE, {}, dirs.env());
  ASSERT_TRUE(app.wait_for("[app][startup] stage=setup_completed", 60s)) << app.output();
  // The built page shows the window itself once its theme is applied; a page that
  // does not (the placeholder) is shown by the 3 s fallback with its Warn line.
  ASSERT_TRUE(kv::testing::eventually(
      [&] {
        const std::string out = app.output();
        return out.find("[WARN][kestrovale_lib] [app][startup] window_show_fallback") !=
                   std::string::npos ||
               out.find("[app][ui] window_shown") != std::string::npos;
      },
      60s))
      << app.output();
  EXPECT_TRUE(kv::testing::eventually([] { return window_viewable("Kestrovale"); }, 60s));
  // The embedded page (the built frontend when present) reported itself ready
  // and painted: a screenshot of more than one colour, kept under the build folder.
  ASSERT_TRUE(app.wait_for("[app][window] page_ready", 60s)) << app.output();
  const std::string shot = std::string(KV_BINARY_DIR) + "/desktop-app-screenshot.png";
  int colours = 0;
  kv::testing::eventually(
      [&] { return (colours = kv::testing::shoot_window("Kestrovale", shot)) > 1; }, 60s);
  EXPECT_GT(colours, 1);
  // The tray host's menu click on "quit" (the second item) over D-Bus.
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1";
  std::string error;
  GVariant* r = kv::testing::bus_call(
      name, "/MenuBar", "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u), &error);
  ASSERT_TRUE(r) << error;
  g_variant_unref(r);
  EXPECT_EQ(app.wait_exit(60s), 0) << app.output();
  // The final exit shut the speech library down, start and end recorded.
  const std::string log = kv::testing::read_file(dirs.log_dir() / "Kestrovale.log");
  const auto started = log.find("[transcribe][core] shutdown_started");
  const auto completed = log.find("[transcribe][core] shutdown_completed duration_ms=");
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_NE(completed, std::string::npos) << log;
  EXPECT_LT(started, completed);
}

TEST(ProgramSetup, MissingRuntimeLibraryEndsStartBeforeTheDatabase) {
  UserDirs dirs;
  const fs::path bin = dirs.home.path / "bin";
  fs::create_directories(bin);
  fs::copy_file(KV_APP_EXE, bin / "kestrovale");
  Child app((bin / "kestrovale").string(), {}, dirs.env());
  // With a display the failure is shown first, naming the file; its button closes it.
  const std::string library = (bin / "libonnxruntime.so.1").string();
  auto dialog = kv::testing::press_accessible_dialog(
      app.pid(),
      "The ONNX Runtime library at " + library + " could not be loaded: 缺少 ONNX Runtime 运行库",
      90s);
  ASSERT_TRUE(dialog) << app.output();
  EXPECT_TRUE(dialog->pressed);
  EXPECT_EQ(app.wait_exit(30s), -2) << app.output();  // ends as a panic: abort
  const std::string out = app.output();
  EXPECT_NE(
      out.find(
          "Failed to setup app: error encountered during setup hook: 缺少 ONNX Runtime 运行库"),
      std::string::npos)
      << out;
  const std::string log = kv::testing::read_file(dirs.log_dir() / "Kestrovale.log");
  EXPECT_NE(log.find("[ERROR][kestrovale_lib] [transcribe][runtime] missing path=" +
                     (bin / "libonnxruntime.so.1").string()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("stage=runtime_ready"), std::string::npos);
  // The crash log holds the panic.
  const std::string crash = kv::testing::read_file(dirs.log_dir() / "crash.log");
  EXPECT_EQ(crash.rfind("--- panic ---", 0), 0u) << crash;
  EXPECT_NE(crash.find("message=Failed to setup app: error encountered during setup hook: "
                       "缺少 ONNX Runtime 运行库"),
            std::string::npos)
      << crash;
  EXPECT_FALSE(fs::exists(dirs.data() / "com.kestrovale.desktop" / "kestrovale.db"));
}

}  // namespace
}  // namespace kv
