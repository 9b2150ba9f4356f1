// What the user sees when the program cannot start (a damaged database, a
// malformed settings file): the program run as a child under Xvfb with the
// accessibility bus. Its failure dialog is the one window on screen, in front;
// the main window never comes up behind it, whatever asks for it (the page's
// own start-up focus, the tray, the show fallback, a second launch); and
// closing the dialog ends the program with its panic, recorded as before.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "desktop_session_support.h"
#include "desktop_test_support.h"

namespace kv {
namespace {
using namespace std::chrono_literals;
using kv::testing::Child;
using kv::testing::UserDirs;
using kv::testing::XServer;
using kv::testing::XTopLevel;
namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The windows of process `pid` on screen, bottom to top.
std::vector<XTopLevel> viewable_of(const std::vector<XTopLevel>& all, pid_t pid) {
  std::vector<XTopLevel> out;
  for (const XTopLevel& w : all)
    if (w.viewable && w.pid == pid) out.push_back(w);
  return out;
}

// True when process `pid`'s only window on screen is a dialog and no window
// of anyone lies above it.
bool dialog_alone_in_front(XServer& x, pid_t pid) {
  const auto all = x.top_levels();
  const auto mine = viewable_of(all, pid);
  if (mine.size() != 1 || !mine[0].dialog) return false;
  const auto top =
      std::find_if(all.rbegin(), all.rend(), [](const XTopLevel& w) { return w.viewable; });
  return top != all.rend() && top->id == mine[0].id;
}

std::string describe(const std::vector<XTopLevel>& all) {
  std::string s;
  for (const XTopLevel& w : all)
    s += fmt::format("{:#x} pid={} viewable={} dialog={} {}x{}\n", w.id, w.pid, w.viewable,
                     w.dialog, w.width, w.height);
  return s;
}

// Waits until the accessibility tree shows a dialog of `pid` with a label
// containing `needle`; each look walks the whole tree, so looks are spaced.
bool dialog_shows(pid_t pid, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto d = kv::testing::find_accessible_dialog(pid, false);
    if (d && std::any_of(d->texts.begin(), d->texts.end(),
                         [&](const std::string& t) { return t.find(needle) != std::string::npos; }))
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(StartupFailureWindow, TheDialogStandsAloneInFrontAndClosingItEndsTheProgram) {
  struct Case {
    const char* name;
    const char* file;     // in the data folder
    std::string content;  // the spoilt file
    std::string shown;    // the dialog's summary begins so, after the file's path
    std::string panic;    // the panic's message begins so
  };
  std::string not_a_database;
  for (int i = 0; i < 256; ++i) not_a_database += "this is not an SQLite file\n";
  const Case cases[] = {
      {"damaged database", "kestrovale.db", not_a_database, " could not be opened: ",
       "Failed to setup app: error encountered during setup hook: failed to initialize "
       "database: "},
      {"malformed settings file", "settings.json", "{\n  \"schema_version\": 6,\n",
       " could not be read: 解析应用设置失败: ", "failed to initialize settings manager: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserDirs dirs;
    const fs::path file = dirs.data() / "com.kestrovale.desktop" / c.file;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << c.content;
    const std::string needle = file.string() + c.shown;

    // Both connections that watch the program are made before it starts.
    XServer x;
    ASSERT_TRUE(x.connected());
    (void)kv::testing::find_accessible_dialog(0, false);
    Child app(KV_APP_EXE, {}, dirs.env());
    const pid_t pid = app.pid();
    // On screen first (the X server's word), then what it says (the
    // accessibility tree's, as a screen reader reads it).
    ASSERT_TRUE(kv::testing::eventually([&] { return dialog_alone_in_front(x, pid); }, 90s))
        << describe(x.top_levels()) << app.output();
    ASSERT_TRUE(dialog_shows(pid, needle, 60s)) << app.output();

    // Everything that shows the main window, while the dialog stands: the
    // tray's click (answered once it has been handled), a second launch
    // (which hands over and ends) and the fallback, which comes by itself.
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
    std::string error;
    GVariant* r = kv::testing::bus_call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                        "Activate", g_variant_new("(ii)", 0, 0), &error);
    ASSERT_TRUE(r) << error << app.output();
    g_variant_unref(r);
    {
      Child second(KV_APP_EXE, {}, dirs.env());
      EXPECT_EQ(second.wait_exit(60s), 0) << second.output();
    }
    const std::string refused = "[app][window] show_refused reason=startup_failed";
    // A main window mapped over the dialog (the fault this guards against) ends the wait too.
    ASSERT_TRUE(kv::testing::eventually(
        [&] {
          const std::string out = app.output();
          return (occurrences(out, refused) >= 3 &&
                  out.find("[app][startup] window_show_fallback") != std::string::npos) ||
                 !dialog_alone_in_front(x, pid);
        },
        60s))
        << app.output();
    const auto windows = x.top_levels();
    EXPECT_TRUE(dialog_alone_in_front(x, pid)) << describe(windows) << app.output();
    for (const XTopLevel& w : viewable_of(windows, pid)) EXPECT_TRUE(w.dialog) << describe(windows);

    // Closed by its one button: the program ends with the panic.
    const auto closed = kv::testing::press_accessible_dialog(pid, needle, 60s);
    ASSERT_TRUE(closed) << app.output();
    EXPECT_TRUE(closed->pressed);
    EXPECT_EQ(closed->buttons.size(), 1u);
    EXPECT_EQ(app.wait_exit(60s), -2) << app.output();  // the panic's abort
    const std::string crash = kv::testing::read_file(dirs.log_dir() / "crash.log");
    EXPECT_EQ(crash.rfind("--- panic ---\n", 0), 0u) << crash;
    EXPECT_NE(crash.find("\nmessage=" + c.panic), std::string::npos) << crash;

    const std::string log = kv::testing::read_file(dirs.log_dir() / "Kestrovale.log");
    EXPECT_EQ(occurrences(log, "[app][startup] panic message=" + c.panic), 1u) << log;
    EXPECT_EQ(occurrences(log, "[app][window] held reason=startup_failed"), 1u) << log;
    EXPECT_EQ(occurrences(log, refused), 3u) << log;
    // The page never ran behind the dialog: it neither reported itself ready
    // nor logged a line (its calls, every one failing, would have said so).
    EXPECT_EQ(log.find("[app][window] page_ready"), std::string::npos) << log;
    EXPECT_EQ(log.find("[webview"), std::string::npos) << log;
    EXPECT_EQ(kv::testing::read_file(file), c.content);  // left as it was, byte for byte
  }
}

}  // namespace
}  // namespace kv
