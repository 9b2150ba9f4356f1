// How the program ends, run as a child process under Xvfb on a real session
// bus: closing the window with and without a tray host, the session's signals,
// and a start-up failure that the user is shown before the program aborts.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "desktop_session_support.h"
#include "desktop_test_support.h"
#include "settings/settings_store.h"

namespace kv {
namespace {
using namespace std::chrono_literals;
using kv::testing::Child;
using kv::testing::UserDirs;
namespace fs = std::filesystem;

bool window_viewable(const std::string& name) {
  const std::string out = kv::testing::run_capture("xwininfo -name '" + name + "' 2>/dev/null");
  return out.find("IsViewable") != std::string::npos;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The final exit's steps, in order, after `after` in the log.
void expect_final_steps_after(const std::string& log, const std::string& after) {
  const auto from = log.find(after);
  ASSERT_NE(from, std::string::npos) << log;
  const auto started = log.find("[transcribe][core] shutdown_started", from);
  const auto completed = log.find("[transcribe][core] shutdown_completed duration_ms=", from);
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_NE(completed, std::string::npos) << log;
  EXPECT_LT(started, completed);
}

// The program on a private session bus, without the accessibility bridge
// (nothing here reads the tree).
struct BusProgram {
  UserDirs dirs;
  kv::testing::PrivateBus bus;
  std::unique_ptr<Child> app;
  void start() {
    auto env = dirs.env();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    env["NO_AT_BRIDGE"] = "1";
    app = std::make_unique<Child>(KV_APP_EXE, std::vector<std::string>{}, env);
  }
  std::string log() { return kv::testing::read_file(dirs.log_dir() / "Kestrovale.log"); }
};

TEST(ProgramClose, WithoutATrayHostTheCloseEndsTheProgramThroughTheFinalExit) {
  BusProgram p;
  ASSERT_FALSE(p.bus.address().empty());
  p.start();
  ASSERT_TRUE(p.app->wait_for("[app][startup] stage=setup_completed", 60s)) << p.app->output();
  EXPECT_NE(p.app->output().find("[app][tray] host_unavailable"), std::string::npos);
  ASSERT_TRUE(kv::testing::eventually([] { return window_viewable("Kestrovale"); }, 60s))
      << p.app->output();
  ASSERT_TRUE(kv::testing::send_window_close("Kestrovale"));
  EXPECT_EQ(p.app->wait_exit(60s), 0) << p.app->output();
  const std::string log = p.log();
  EXPECT_EQ(count_of(log, "[app][window] close_requested action=exit reason=no_tray_host"), 1u)
      << log;
  expect_final_steps_after(log, "close_requested");
}

TEST(ProgramClose, WithATrayHostTheCloseHidesAndTheProgramRuns) {
  BusProgram p;
  ASSERT_FALSE(p.bus.address().empty());
  kv::testing::ScriptedWatcher watcher(p.bus.address());
  ASSERT_TRUE(watcher.owns_name());
  p.start();
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(p.app->pid()) + "-1";
  ASSERT_TRUE(kv::testing::eventually(
      [&] {
        const auto items = watcher.items();
        return std::find(items.begin(), items.end(), item) != items.end();
      },
      60s))
      << p.app->output();
  ASSERT_TRUE(p.app->wait_for("[app][startup] stage=setup_completed", 60s)) << p.app->output();
  ASSERT_TRUE(kv::testing::eventually([] { return window_viewable("Kestrovale"); }, 60s))
      << p.app->output();
  // The built page shows the window once itself, also after the fallback did
  // (a slow start): close only after that, or the page's show undoes the close.
  if (KV_EMBEDS_BUILT_PAGE) {
    ASSERT_TRUE(p.app->wait_for("[app][ui] window_shown", 60s)) << p.app->output();
  }
  ASSERT_TRUE(kv::testing::send_window_close("Kestrovale"));
  ASSERT_TRUE(kv::testing::eventually([] { return !window_viewable("Kestrovale"); }, 60s));
  // Hidden and still running: the tray's click brings the window back.
  std::string error;
  GVariant* r = nullptr;
  {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        p.bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(c);
    r = g_dbus_connection_call_sync(
        c, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
        g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
    g_object_unref(c);
  }
  ASSERT_TRUE(r) << p.app->output();
  g_variant_unref(r);
  ASSERT_TRUE(kv::testing::eventually([] { return window_viewable("Kestrovale"); }, 60s));
  EXPECT_EQ(p.app->output().find("close_requested"), std::string::npos) << p.app->output();
  EXPECT_EQ(p.app->output().find("shutdown_started"), std::string::npos) << p.app->output();
  p.app->terminate();
}

TEST(ProgramSignals, TermAndIntRunTheFinalExitAndEndWithStatusZero) {
  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    BusProgram p;
    ASSERT_FALSE(p.bus.address().empty());
    p.start();
    ASSERT_TRUE(p.app->wait_for("[app][startup] stage=setup_completed", 60s)) << p.app->output();
    ::kill(p.app->pid(), sig);
    EXPECT_EQ(p.app->wait_exit(60s), 0) << name << ": " << p.app->output();
    const std::string log = p.log();
    const std::string line =
        std::string("[INFO][kestrovale_lib] [app][exit] signal_received signal=") + name;
    EXPECT_EQ(count_of(log, "[app][exit] signal_received"), 1u) << log;
    EXPECT_EQ(count_of(log, line), 1u) << log;
    expect_final_steps_after(log, line);
  }
}

// A fatal signal in the running window process, WebKit's and JavaScriptCore's
// own handlers installed by then (the page is up), leaves the crash log's
// record naming it, and the process ends. SIGTRAP is how WebKit's fatal
// checks end a process; the sanitizers leave both of these to the program.
TEST(ProgramSignals, AFatalSignalInTheWindowProcessLeavesItsCrashRecord) {
  // No core files from the expected deaths (inherited by the program).
  rlimit none{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
  for (const auto& [sig, name] : {std::pair{SIGTRAP, "SIGTRAP"}, std::pair{SIGABRT, "SIGABRT"}}) {
    BusProgram p;
    ASSERT_FALSE(p.bus.address().empty());
    p.start();
    ASSERT_TRUE(p.app->wait_for("[app][window] page_ready", 60s)) << name << p.app->output();
    ::kill(p.app->pid(), sig);
    EXPECT_EQ(p.app->wait_exit(60s), -2) << name << ": " << p.app->output();
    const fs::path crash = p.dirs.log_dir() / "crash.log";
    ASSERT_TRUE(fs::exists(crash)) << name << ": " << p.app->output();
    const std::string record = kv::testing::read_file(crash);
    EXPECT_EQ(count_of(record, "--- panic ---\n"), 1u) << record;
    EXPECT_TRUE(record.starts_with("--- panic ---\ntimestamp_ms=")) << record;
    EXPECT_NE(record.find(std::string("\nmessage=fatal signal ") + name + "\nbacktrace:\n"),
              std::string::npos)
        << record;
  }
}

// The usage events' collector never answers: the final exit waits for the
// flush up to its limit, says so once, and only then shuts the speech library down.
TEST(ProgramSignals, TheFinalExitGivesTheAnalyticsFlushItsLimitBeforeTheSpeechLibrary) {
  BusProgram p;
  ASSERT_FALSE(p.bus.address().empty());
  kv::testing::Reply never = kv::testing::FakeVendor::json(kv::testing::FakeVendor::ok());
  never.before_head = {kv::testing::hold()};
  p.dirs.vendor.server().on("POST", "/v1/analytics/events", never);
  p.start();
  ASSERT_TRUE(p.app->wait_for("[app][startup] stage=setup_completed", 60s)) << p.app->output();
  // The start's "app_open" is at the collector, its request held open.
  ASSERT_TRUE(kv::testing::eventually(
      [&] { return !p.dirs.vendor.requests("/v1/analytics/events").empty(); }, 60s))
      << p.app->output();
  ::kill(p.app->pid(), SIGTERM);
  EXPECT_EQ(p.app->wait_exit(60s), 0) << p.app->output();
  p.dirs.vendor.server().release_holds();
  const std::string log = p.log();
  const std::string timeout = "[WARN][kestrovale_lib] [analytics][worker] exit_flush_timeout";
  EXPECT_EQ(count_of(log, timeout), 1u) << log;
  expect_final_steps_after(log, timeout);
  const auto body =
      nlohmann::json::parse(p.dirs.vendor.requests("/v1/analytics/events").at(0).body);
  EXPECT_EQ(body["events"].at(0)["name"], "app_open");
}

// A settings.json as the program writes it, then spoilt as the row says.
std::string valid_settings_file(const fs::path& data) {
  const fs::path path = data / kSettingsFileName;
  fs::create_directories(data);
  EXPECT_TRUE(save_settings(path, default_app_settings(path, false, data / "Documents")));
  return kv::testing::read_file(path);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Runs the program until its start-up failure dialog shows `needle`, presses
// the dialog's one button and expects the abort that follows, recorded as
// before. Answers the dialog's texts.
std::vector<std::string> failure_shown_then_abort(const UserDirs& dirs, const std::string& needle) {
  // The accessibility bus is found (through the X server) before the program
  // connects there: Xvfb may refuse one of two connections made at once.
  (void)kv::testing::find_accessible_dialog(0, false);
  Child app(KV_APP_EXE, {}, dirs.env());
  auto dialog = kv::testing::press_accessible_dialog(app.pid(), needle, 90s);
  EXPECT_TRUE(dialog) << app.output();
  if (!dialog) return {};
  EXPECT_TRUE(dialog->pressed);
  EXPECT_EQ(dialog->buttons.size(), 1u);
  EXPECT_EQ(app.wait_exit(60s), -2) << app.output();  // the panic's abort
  const std::string log = kv::testing::read_file(dirs.log_dir() / "Kestrovale.log");
  EXPECT_EQ(count_of(log, "[app][startup] panic message="), 1u) << log;
  const std::string crash = kv::testing::read_file(dirs.log_dir() / "crash.log");
  EXPECT_EQ(crash.rfind("--- panic ---", 0), 0u) << crash;
  return dialog->texts;
}

bool any_contains(const std::vector<std::string>& texts, const std::string& needle) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(needle) != std::string::npos; });
}

TEST(ProgramStartupFailure, AMalformedSettingsFileIsShownAndLeftAsItWas) {
  UserDirs probe;
  const std::string good = valid_settings_file(probe.data() / "com.kestrovale.desktop");
  struct Case {
    const char* name;
    std::string content;
    std::string shown;  // part of the parse error's text
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "EOF while parsing"},
      {"byte-order mark", "\xEF\xBB\xBF" + good, "byte-order mark is not allowed"},
      {"duplicate key",
       replaced(good, "\"schema_version\": 6,", "\"schema_version\": 6,\n  \"schema_version\": 6,"),
       "duplicate field `schema_version`"},
      {"unknown theme", replaced(good, "\"ui_theme\": \"system\"", "\"ui_theme\": \"Dark\""),
       "unknown variant `Dark`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserDirs dirs;
    const fs::path file = dirs.data() / "com.kestrovale.desktop" / "settings.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << c.content;
    // The dialog names the file, gives the parse error and the text as logged.
    const auto texts = failure_shown_then_abort(
        dirs, "settings.json at " + file.string() + " could not be read: 解析应用设置失败: ");
    EXPECT_TRUE(any_contains(texts, c.shown)) << ::testing::PrintToString(texts);
    EXPECT_TRUE(any_contains(texts, "failed to initialize settings manager: "))
        << ::testing::PrintToString(texts);
    EXPECT_EQ(kv::testing::read_file(file), c.content);  // byte for byte
  }
}

TEST(ProgramStartupFailure, ADataFolderThatCannotBeMadeIsShown) {
  struct Case {
    const char* name;
    fs::path file;  // a regular file where a folder must be, relative to the data home
  };
  const Case cases[] = {
      {"the folder's parent is a file", "."},
      {"the folder is a file", "com.kestrovale.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserDirs dirs;
    const fs::path blocker = c.file == "." ? dirs.data() : dirs.data() / c.file;
    fs::create_directories(blocker.parent_path());
    std::ofstream(blocker, std::ios::binary) << "not a folder";
    const auto texts =
        failure_shown_then_abort(dirs, "The data folder could not be created or opened: " +
                                           (dirs.data() / "com.kestrovale.desktop").string());
    EXPECT_TRUE(any_contains(texts, "failed to resolve app data dir: "))
        << ::testing::PrintToString(texts);
    EXPECT_EQ(kv::testing::read_file(blocker), "not a folder");
  }
}

TEST(ProgramStartupFailure, WithoutADisplayNothingWaitsForTheUser) {
  UserDirs dirs;
  const fs::path file = dirs.data() / "com.kestrovale.desktop" / "settings.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "{";
  auto env = dirs.env();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  Child app(KV_APP_EXE, {}, env);
  EXPECT_EQ(app.wait_exit(60s), -2) << app.output();
  EXPECT_NE(app.output().find("[app][startup] panic message="), std::string::npos) << app.output();
  EXPECT_EQ(kv::testing::read_file(file), "{");
}

}  // namespace
}  // namespace kv
