// The page's shell services in this process: the real WebKitGTK page under
// Xvfb calls them through the bridge; only the file dialogs are scripted.
#include "desktop/services/shell_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <future>

#include "desktop_session_support.h"
#include "desktop_test_support.h"
#include "base/log.h"
#include "notification_server.h"
#include "desktop/core_bridge.h"
#include "desktop/desktop_shell.h"
#include "desktop/services/file_drop.h"
#include "desktop/services/gtk_services.h"
#include "desktop/services/url_policy.h"
#include "runtime/runtime.h"
#include "support/test_core.h"

namespace kv::platform::services {
namespace {
using namespace std::chrono_literals;
using kv::testing::ScratchDir;
using nlohmann::json;
namespace fs = std::filesystem;

class NoCommands : public CommandInvoker {
 public:
  void invoke(const std::string& name, json, ReplyFn done) override {
    done(CommandReply::reject("Command " + name + " not found"));
  }
};

// File and message dialogs that answer what the test queued, recording what they were asked.
class ScriptedDialogs : public Dialogs {
 public:
  std::deque<std::optional<std::vector<std::string>>> open_answers;
  std::deque<std::optional<std::string>> save_answers;
  std::deque<bool> message_answers;
  std::vector<OpenDialogOptions> opened;
  std::vector<SaveDialogOptions> saved;
  std::vector<MessageDialogOptions> messages;

  void open(const OpenDialogOptions& o, PathsDone done) override {
    opened.push_back(o);
    auto a = open_answers.empty() ? std::nullopt : open_answers.front();
    if (!open_answers.empty()) open_answers.pop_front();
    done(a);
  }
  void save(const SaveDialogOptions& o, PathDone done) override {
    saved.push_back(o);
    auto a = save_answers.empty() ? std::nullopt : save_answers.front();
    if (!save_answers.empty()) save_answers.pop_front();
    done(a);
  }
  void message(const MessageDialogOptions& o, std::function<void(bool)> done) override {
    messages.push_back(o);
    const bool a = !message_answers.empty() && message_answers.front();
    if (!message_answers.empty()) message_answers.pop_front();
    done(a);
  }
};

struct Presence : app::RecordingPresence {
  std::atomic<bool> open{false};
  bool has_open_recording() override { return open; }
};

class ShellServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_ = std::make_unique<kv::testing::UserDirs>();
    for (const auto& [k, v] : dirs_->env()) setenv(k.c_str(), v.c_str(), 1);
    // A session bus of this test's own, for the tray watcher a test may put on it.
    ASSERT_FALSE(bus_.address().empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    table_ = kv::testing::placeholder_table();
    ctx_ = std::make_unique<app::ApplicationContext>(app::generated_context(table_->table()));
    services_ = std::make_unique<ShellServices>(*ctx_);
    run_events_.set_recording_presence(presence_);
    DesktopShellOptions o;
    o.context = ctx_.get();
    o.commands = &commands_;
    o.plugins = services_.get();
    o.run_events = &run_events_;
    o.on_ready = [this] {
      if (on_ready_) on_ready_();
    };
    auto s = DesktopShell::create(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    shell_ = std::move(*s);
    ShellPorts ports = make_gtk_ports(*shell_);
    auto dialogs = std::make_unique<ScriptedDialogs>();
    dialogs_ = dialogs.get();
    ports.dialogs = std::move(dialogs);
    // As the program does: file work goes to a blocking pool.
    ports.run_blocking = [this](std::function<void()> work) {
      ++file_jobs_;
      pool_.post_blocking(std::move(work));
    };
    services_->bind(std::move(ports));
    drop_ = std::make_unique<FileDropTarget>(
        [this](const std::string& n, const json& p) { return shell_->emit_event(n, p); });
    attach_file_drop(*shell_, *drop_);
    ASSERT_TRUE(shell_->pump_until([&] { return shell_->page_ready(); }, 20s));
  }
  void TearDown() override { shell_.reset(); }

  std::string page(const std::string& body) {
    std::optional<std::string> out;
    shell_->run_page_script(
        body, [&](Result<std::string> r) { out = r ? *r : "error: " + r.error().message(); });
    EXPECT_TRUE(shell_->pump_until([&] { return out.has_value(); }, 10s)) << body;
    return out.value_or("timeout");
  }
  // One call from the page: {"ok": true, "v": value} or {"ok": false, "e": rejection}.
  json call(const std::string& cmd, const json& args = json::object()) {
    const std::string body = fmt::format(
        "try {{ return {{ok: true, v: await window.__KV__.invoke({}, {})}}; }}"
        " catch (e) {{ return {{ok: false, e}}; }}",
        json(cmd).dump(), args.dump());
    const std::string out = page(body);
    json j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    if (j.is_object() && j["ok"] == true && !j.contains("v")) j["v"] = nullptr;
    return j;
  }
  json value(const std::string& cmd, const json& args = json::object()) {
    json r = call(cmd, args);
    EXPECT_EQ(r["ok"], true) << cmd << " " << r.dump();
    return r.value("v", json());
  }
  std::string refusal(const std::string& cmd, const json& args = json::object()) {
    json r = call(cmd, args);
    EXPECT_EQ(r["ok"], false) << cmd << " " << r.dump();
    return r["e"].is_string() ? r["e"].get<std::string>() : r["e"].dump();
  }
  // Pumps the loop while `fn` runs on another thread (a peer of the X server).
  template <class F>
  auto beside_loop(F fn) {
    auto f = std::async(std::launch::async, fn);
    shell_->pump_until([&] { return f.wait_for(0ms) == std::future_status::ready; }, 10s);
    return f.get();
  }

  // Outlives the services: file work still running holds only what it uses.
  kv::Runtime pool_{kv::RuntimeOptions{.workers = 1, .blocking_threads = 2}};
  std::atomic<int> file_jobs_{0};
  kv::testing::PrivateBus bus_;
  std::unique_ptr<kv::testing::UserDirs> dirs_;
  std::unique_ptr<assets::OwnedAssetTable> table_;
  std::unique_ptr<app::ApplicationContext> ctx_;
  NoCommands commands_;
  app::RunEvents run_events_;
  std::shared_ptr<Presence> presence_ = std::make_shared<Presence>();
  std::function<void()> on_ready_;
  std::unique_ptr<ShellServices> services_;
  std::unique_ptr<DesktopShell> shell_;
  ScriptedDialogs* dialogs_ = nullptr;
  std::unique_ptr<FileDropTarget> drop_;
};

const json kMain = {{"label", "main"}};

TEST_F(ShellServicesTest, WindowCommandsChangeAndReportTheWindowState) {
  // A tray host shows the icon, so the close below hides the window.
  kv::testing::ScriptedWatcher watcher(bus_.address());
  ASSERT_TRUE(watcher.owns_name());
  ASSERT_TRUE(shell_->create_tray());
  ASSERT_TRUE(shell_->tray_hosted());
  struct Step {
    const char* cmd;
    json args;
    const char* query;
    json want;
  };
  const Step steps[] = {
      {"plugin:window|show", kMain, "plugin:window|is_visible", true},
      {"plugin:window|hide", kMain, "plugin:window|is_visible", false},
      {"plugin:window|show", kMain, "plugin:window|is_maximized", false},
      {"plugin:window|toggle_maximize", kMain, "plugin:window|is_maximized", true},
      {"plugin:window|toggle_maximize", kMain, "plugin:window|is_maximized", false},
      {"plugin:window|set_theme",
       {{"label", "main"}, {"value", "dark"}},
       "plugin:window|theme",
       "dark"},
      {"plugin:window|set_theme",
       {{"label", "main"}, {"value", "light"}},
       "plugin:window|theme",
       "light"},
      {"plugin:window|set_background_color",
       {{"label", "main"}, {"value", {17, 24, 39, 255}}},
       "plugin:window|title",
       "Kestrovale"},
      {"plugin:window|close", kMain, "plugin:window|is_visible", false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(value(s.cmd, s.args), nullptr) << s.cmd;
    shell_->pump_until([] { return false; }, 50ms);  // let the X server answer
    EXPECT_EQ(value(s.query, kMain), s.want) << s.cmd << " then " << s.query;
  }
  EXPECT_TRUE(value("plugin:window|is_focused", kMain).is_boolean());
  // Dragging needs a shown window.
  EXPECT_EQ(refusal("plugin:window|start_dragging", kMain), "the window is not shown");
  value("plugin:window|show", kMain);
  EXPECT_EQ(value("plugin:window|start_dragging", kMain), nullptr);
  value("plugin:window|hide", kMain);
  // A maximised window fills the screen and gets its size back afterwards.
  value("plugin:window|show", kMain);
  value("plugin:window|toggle_maximize", kMain);
  ASSERT_TRUE(shell_->pump_until(
      [&] { return shell_->main_window_size() == std::make_pair(1280, 800); }, 2s))
      << shell_->main_window_size()->first;
  value("plugin:window|toggle_maximize", kMain);
  EXPECT_TRUE(shell_->pump_until(
      [&] { return shell_->main_window_size() == std::make_pair(1000, 700); }, 2s));
  EXPECT_EQ(refusal("plugin:window|set_theme", {{"label", "main"}, {"value", "pink"}}),
            "invalid args for set_theme: value");
  EXPECT_EQ(refusal("plugin:window|set_size", kMain),
            "Command plugin:window|set_size not allowed by ACL");
}

TEST_F(ShellServicesTest, CoreEventsReachAListenerInOrderAndStopAfterUnlisten) {
  kv::testing::TestCore test_core([](AppCoreOptions&) {}, /*start=*/false);
  AppCore& core = *test_core.core;
  core.app().events().add_sink(std::make_shared<ShellEventSink>(*shell_));
  page(
      "window.__got = []; window.__off = window.__KV__.listen('kv-test://tick', "
      "(e) => window.__got.push(e.payload)); return true");
  const json id = value("plugin:event|listen", {{"event", "kv-test://tick"}, {"handler", 7}});
  ASSERT_TRUE(id.is_number_integer());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(core.app().emit("kv-test://tick", {{"n", i}}));
  // The page's own emit reaches the same listener, after the core's.
  value("plugin:event|emit", {{"event", "kv-test://tick"}, {"payload", {{"n", 5}}}});
  ASSERT_TRUE(shell_->pump_until([&] { return page("return window.__got.length") == "6"; }, 5s));
  EXPECT_EQ(json::parse(page("return window.__got")),
            json::parse(R"([{"n":0},{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}])"));
  EXPECT_EQ(value("plugin:event|unlisten", {{"event", "kv-test://tick"}, {"eventId", id}}),
            nullptr);
  page("window.__off(); return true");
  ASSERT_TRUE(core.app().emit("kv-test://tick", {{"n", 99}}));
  ASSERT_TRUE(core.app().emit("kv-test://other", nullptr));
  page("await new Promise((r) => setTimeout(r, 100)); return true");
  shell_->pump_until([] { return false; }, 100ms);
  EXPECT_EQ(page("return window.__got.length"), "6");
}

TEST_F(ShellServicesTest, ClipboardTextReachesTheXClipboard) {
  const char* texts[] = {"hello", "第一段转录\n第二行", "  spaces and\ttabs  "};
  for (const char* t : texts) {
    EXPECT_EQ(value("plugin:clipboard-manager|write_text", {{"text", t}}), nullptr);
    const std::string read = beside_loop(
        [] { return kv::testing::run_capture("timeout 5 xclip -o -selection clipboard 2>&1"); });
    EXPECT_EQ(read, t);
  }
  EXPECT_EQ(refusal("plugin:clipboard-manager|read_text"),
            "Command plugin:clipboard-manager|read_text not allowed by ACL");
}

TEST_F(ShellServicesTest, AppPathAndLocaleAnswers) {
  struct Case {
    const char* cmd;
    json args;
    json want;
  };
  const Case cases[] = {
      {"plugin:app|name", json::object(), "Kestrovale"},
      {"plugin:app|version", json::object(), "0.5.1"},
      {"plugin:app|identifier", json::object(), "com.kestrovale.desktop"},
      {"plugin:path|join", {{"paths", {"/home/u/out", "会议.txt"}}}, "/home/u/out/会议.txt"},
      {"plugin:path|join", {{"paths", {"/a/b/", "../c", "./d.srt"}}}, "/a/c/d.srt"},
      {"plugin:path|basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {"plugin:path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"plugin:path|dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"plugin:path|extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, false},
      {"plugin:path|normalize", {{"path", "/a//b/./../c/"}}, "/a/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(value(c.cmd, c.args), c.want) << c.cmd << " " << c.args;
  // The window's ports carry no updater here (the program adds its own).
  EXPECT_EQ(refusal("plugin:updater|check"), "the updater is not available in this build");
  EXPECT_EQ(refusal("plugin:resources|close", {{"rid", 1}}), "no resource with id 1");

  struct Loc {
    const char* env;
    json want;
  };
  const Loc locales[] = {{"zh_TW.UTF-8", "zh-TW"},
                         {"en_US.UTF-8", "en-US"},
                         {"ja", "ja"},
                         {"sr_RS.UTF-8@latin", "sr-Latn-RS"},
                         {"C", nullptr},
                         {"C.UTF-8", nullptr}};
  const char* saved = std::getenv("LC_ALL");
  const std::string keep = saved ? saved : "";
  for (const Loc& l : locales) {
    setenv("LC_ALL", l.env, 1);
    EXPECT_EQ(value("plugin:os|locale"), l.want) << l.env;
  }
  if (saved)
    setenv("LC_ALL", keep.c_str(), 1);
  else
    unsetenv("LC_ALL");
  EXPECT_EQ(refusal("plugin:os|platform"), "Command plugin:os|platform not allowed by ACL");
}

TEST_F(ShellServicesTest, FileAccessOnlyReachesWhatADialogAdmitted) {
  ScratchDir dir;
  const fs::path picked = dir.path / "picked.txt";
  const fs::path other = dir.path / "other.txt";
  std::ofstream(picked) << "picked text";
  std::ofstream(other) << "other text";
  fs::create_directories(dir.path / "inner");
  std::ofstream(dir.path / "inner" / "inside.txt") << "inner";
  fs::create_symlink(other, dir.path / "link-to-other.txt");

  // Nothing is reachable before a dialog.
  for (const fs::path& p : {picked, other})
    EXPECT_EQ(refusal("plugin:fs|read_text_file", {{"path", p.string()}}),
              "forbidden path: " + p.string());

  dialogs_->open_answers.push_back(std::vector<std::string>{picked.string()});
  const json opened =
      value("plugin:dialog|open",
            {{"options",
              {{"multiple", true},
               {"directory", false},
               {"filters", {{{"name", "Audio"}, {"extensions", {"wav", "mp3"}}}}}}}});
  EXPECT_EQ(opened, json::array({picked.string()}));
  ASSERT_EQ(dialogs_->opened.size(), 1u);
  EXPECT_EQ(dialogs_->opened[0].filters.at(0).extensions, (std::vector<std::string>{"wav", "mp3"}));
  EXPECT_EQ(value("plugin:fs|read_text_file", {{"path", picked.string()}}), "picked text");
  // A picked file may also be played through the local-file scheme; its neighbour may not.
  EXPECT_TRUE(shell_->asset_scope().resolve(picked.string()).ok());
  EXPECT_FALSE(shell_->asset_scope().resolve(other.string()).ok());
  EXPECT_EQ(value("plugin:fs|exists", {{"path", picked.string()}}), true);
  EXPECT_EQ(value("plugin:fs|stat", {{"path", picked.string()}})["size"], 11);

  // Only the exact canonical path: no "..", no ".", no symlink out, no NUL, no neighbour.
  const std::string dotdot = (dir.path / "inner" / ".." / "picked.txt").string();
  const std::string dot = (dir.path / "." / "picked.txt").string();
  const std::string via_link = (dir.path / "link-to-other.txt").string();
  const std::string with_nul = picked.string() + std::string(1, '\0') + ".x";
  for (const std::string& p : {dotdot, dot, via_link, other.string(), std::string("picked.txt")}) {
    EXPECT_EQ(refusal("plugin:fs|read_text_file", {{"path", p}}), "forbidden path: " + p);
    EXPECT_EQ(refusal("plugin:fs|write_file", {{"path", p}, {"data", "x"}}),
              "forbidden path: " + p);
  }
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", with_nul}})["ok"], false);
  // An opened file is read, never written.
  EXPECT_EQ(refusal("plugin:fs|write_file", {{"path", picked.string()}, {"data", "x"}}),
            "forbidden path: " + picked.string());
  EXPECT_EQ(kv::testing::read_file(other), "other text");
  EXPECT_EQ(kv::testing::read_file(picked), "picked text");
  EXPECT_EQ(refusal("plugin:fs|read_dir", {{"path", dir.path.string()}}),
            "Command plugin:fs|read_dir not allowed by ACL");
}

TEST_F(ShellServicesTest, SaveTargetsAndChosenFoldersAreWritable) {
  ScratchDir dir;
  const fs::path target = dir.path / "export.srt";
  std::ofstream(target) << "old";
  EXPECT_EQ(refusal("plugin:fs|write_file", {{"path", target.string()}, {"data", "new"}}),
            "forbidden path: " + target.string());

  dialogs_->save_answers.push_back(target.string());
  EXPECT_EQ(
      value("plugin:dialog|save", {{"options",
                                    {{"defaultPath", "export.srt"},
                                     {"title", "Export"},
                                     {"filters", {{{"name", "SRT"}, {"extensions", {"srt"}}}}}}}}),
      target.string());
  EXPECT_EQ(dialogs_->saved.at(0).default_path, "export.srt");
  // Replace (the dialog asked the user), as text and as bytes.
  EXPECT_EQ(value("plugin:fs|write_file", {{"path", target.string()}, {"data", "1\n00:00"}}),
            nullptr);
  EXPECT_EQ(kv::testing::read_file(target), "1\n00:00");
  EXPECT_EQ(value("plugin:fs|write_file", {{"path", target.string()}, {"data", {80, 75, 3, 4}}}),
            nullptr);
  EXPECT_EQ(kv::testing::read_file(target), "PK\x03\x04");
  // Create-new over the existing file fails and leaves it as it was.
  EXPECT_NE(
      refusal("plugin:fs|write_file",
              {{"path", target.string()}, {"data", "lost?"}, {"options", {{"createNew", true}}}}),
      "");
  EXPECT_EQ(kv::testing::read_file(target), "PK\x03\x04");

  // A chosen folder: new files directly inside, create-new only.
  const fs::path folder = dir.path / "out";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "taken.txt") << "keep";
  dialogs_->open_answers.push_back(std::vector<std::string>{folder.string()});
  EXPECT_EQ(value("plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", false}}}}),
            folder.string());
  const json create_new = {{"createNew", true}};
  struct Case {
    fs::path path;
    json options;
    bool ok;
  };
  const Case cases[] = {
      {folder / "a.txt", create_new, true},
      {folder / "a.txt", create_new, false},          // now exists
      {folder / "taken.txt", create_new, false},      // existing
      {folder / "taken.txt", json::object(), false},  // replacing is not admitted
      {folder / "b.txt", json::object(), false},      // only create-new
      {folder / "sub" / "c.txt", create_new, false},  // not directly inside
  };
  for (const Case& c : cases) {
    json r = call("plugin:fs|write_file",
                  {{"path", c.path.string()}, {"data", "fresh"}, {"options", c.options}});
    EXPECT_EQ(r["ok"], c.ok) << c.path << " " << r.dump();
  }
  EXPECT_EQ(kv::testing::read_file(folder / "a.txt"), "fresh");
  EXPECT_EQ(kv::testing::read_file(folder / "taken.txt"), "keep");
  EXPECT_FALSE(fs::exists(folder / "b.txt"));
  EXPECT_FALSE(fs::exists(folder / "sub" / "c.txt"));
  // The safe-name probe: existence inside the folder, but no reading.
  EXPECT_EQ(value("plugin:fs|exists", {{"path", (folder / "taken.txt").string()}}), true);
  EXPECT_EQ(value("plugin:fs|exists", {{"path", (folder / "free.txt").string()}}), false);
  EXPECT_EQ(refusal("plugin:fs|read_text_file", {{"path", (folder / "taken.txt").string()}}),
            "forbidden path: " + (folder / "taken.txt").string());
  // A symlink planted in the folder is not followed by a create-new write.
  fs::create_symlink(dir.path / "escaped.txt", folder / "planted.txt");
  EXPECT_EQ(call("plugin:fs|write_file", {{"path", (folder / "planted.txt").string()},
                                          {"data", "x"},
                                          {"options", create_new}})["ok"],
            false);
  EXPECT_FALSE(fs::exists(dir.path / "escaped.txt"));
  // A cancelled dialog admits nothing.
  EXPECT_EQ(value("plugin:dialog|save", {{"options", json::object()}}), nullptr);
}

// A chosen target that is a pipe is refused without being opened (a write
// would wait for a reader, on the window's thread before): the reader the test
// holds gets nothing. A pipe picked to read is refused the same way. Every
// file call runs on the blocking pool.
TEST_F(ShellServicesTest, APipeIsRefusedWithoutWaitingAndFileWorkLeavesTheWindowsThread) {
  ScratchDir dir;
  const fs::path pipe = dir.path / "export.srt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  dialogs_->save_answers.push_back(pipe.string());
  ASSERT_EQ(value("plugin:dialog|save", {{"options", {{"defaultPath", "export.srt"}}}}),
            pipe.string());
  const int jobs_before = file_jobs_;
  ASSERT_EQ(refusal("plugin:fs|write_file", {{"path", pipe.string()}, {"data", "1\n00:00"}}),
            "failed to write " + pipe.string() + ": not a regular file");
  char buf[16];
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // nothing was written into it
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));

  // Picked in the open dialog, with no writer: refused, not waited on.
  const fs::path picked = dir.path / "picked.txt";
  ASSERT_EQ(::mkfifo(picked.c_str(), 0600), 0);
  dialogs_->open_answers.push_back(std::vector<std::string>{picked.string()});
  ASSERT_EQ(value("plugin:dialog|open", {{"options", {{"multiple", false}}}}), picked.string());
  EXPECT_EQ(refusal("plugin:fs|read_text_file", {{"path", picked.string()}}),
            "failed to read " + picked.string() + ": not a regular file");
  EXPECT_EQ(value("plugin:fs|exists", {{"path", picked.string()}}), true);
  EXPECT_EQ(file_jobs_ - jobs_before, 3);
}

// The program's data and log folders are no page's target, whatever a dialog
// shows: the database, the settings and the logs keep their bytes.
TEST_F(ShellServicesTest, NoPageWriteReachesTheProgramsOwnFolders) {
  const fs::path data = dirs_->data() / "com.kestrovale.desktop";
  const fs::path db = data / "kestrovale.db";
  const fs::path log = dirs_->log_dir() / "Kestrovale.log";
  kv::testing::write_file(db, std::string("SQLite format 3\0history", 23));
  kv::testing::write_file(log, "[2025-03-07][14:05:09][INFO][kestrovale_lib] kept\n");
  for (const fs::path& target : {db, log, data / "settings.json"}) {
    SCOPED_TRACE(target.string());
    dialogs_->save_answers.push_back(target.string());
    ASSERT_EQ(value("plugin:dialog|save", {{"options", json::object()}}), target.string());
    EXPECT_EQ(refusal("plugin:fs|write_file", {{"path", target.string()}, {"data", "exported"}}),
              "forbidden path: " + target.string() + " (inside the program's own folders)");
  }
  // A folder dialog showing the data folder: no new file inside it either.
  dialogs_->open_answers.push_back(std::vector<std::string>{data.string()});
  ASSERT_EQ(value("plugin:dialog|open", {{"options", {{"directory", true}}}}), data.string());
  const fs::path inside = data / "meeting.txt";
  EXPECT_EQ(refusal("plugin:fs|write_file", {{"path", inside.string()},
                                             {"data", "exported"},
                                             {"options", {{"createNew", true}}}}),
            "forbidden path: " + inside.string() + " (inside the program's own folders)");
  EXPECT_EQ(kv::testing::read_file(db), std::string("SQLite format 3\0history", 23));
  EXPECT_EQ(kv::testing::read_file(log), "[2025-03-07][14:05:09][INFO][kestrovale_lib] kept\n");
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  EXPECT_FALSE(fs::exists(inside));
}

// An export over an earlier one on a full disk: the earlier export stays
// whole (it was truncated first before) and nothing is left beside it.
TEST_F(ShellServicesTest, AFullDiskLeavesAnEarlierExportWhole) {
  ScratchDir dir;
  const fs::path disk = dir.path / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=32k") != 0)
    GTEST_SKIP() << "disk full not produced: mounting a tmpfs was refused";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path target = disk / "meeting.txt";
  const std::string earlier(21000, 'e');
  kv::testing::write_file(target, earlier);
  dialogs_->save_answers.push_back(target.string());
  ASSERT_EQ(value("plugin:dialog|save", {{"options", json::object()}}), target.string());
  EXPECT_EQ(refusal("plugin:fs|write_file",
                    {{"path", target.string()}, {"data", std::string(40000, 'n')}}),
            "failed to write " + target.string() + ": No space left on device (os error 28)");
  EXPECT_EQ(kv::testing::read_file(target), earlier);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(disk)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"meeting.txt"});
  // The same export once it fits replaces it.
  EXPECT_EQ(value("plugin:fs|write_file", {{"path", target.string()}, {"data", "short"}}), nullptr);
  EXPECT_EQ(kv::testing::read_file(target), "short");
}

TEST_F(ShellServicesTest, MessageDialogAnswersTheChosenButton) {
  dialogs_->message_answers = {true, false};
  EXPECT_EQ(value("plugin:dialog|message", {{"message", "Stop?"},
                                            {"title", "Recording"},
                                            {"kind", "warning"},
                                            {"okButtonLabel", "Stop"},
                                            {"cancelButtonLabel", "Keep"}}),
            true);
  EXPECT_EQ(value("plugin:dialog|message", {{"message", "Again?"}, {"buttons", "OkCancel"}}),
            false);
  ASSERT_EQ(dialogs_->messages.size(), 2u);
  EXPECT_EQ(dialogs_->messages[0].ok_label, "Stop");
  EXPECT_EQ(dialogs_->messages[0].cancel_label, "Keep");
  EXPECT_EQ(dialogs_->messages[0].kind, "warning");
  EXPECT_TRUE(dialogs_->messages[1].with_cancel);
  EXPECT_EQ(dialogs_->messages[1].ok_label, "");
}

TEST_F(ShellServicesTest, OpenerRefusesUrlsOutsideItsScope) {
  struct Case {
    const char* url;
  };
  const Case cases[] = {{"file:///etc/passwd"},
                        {"javascript:alert(1)"},
                        {"ftp://example.com/"},
                        {"https://user:secret@example.com/"},
                        {"http://user@example.com/"},
                        {"HTTPS://example.com/"},
                        {""}};
  for (const Case& c : cases)
    EXPECT_EQ(refusal("plugin:opener|open_url", {{"url", c.url}}),
              std::string("Not allowed to open url ") + c.url);
  EXPECT_EQ(refusal("plugin:opener|open_path", {{"path", "/etc"}}),
            "Command plugin:opener|open_path not allowed by ACL");
  // Accepted ones (checked without starting a browser).
  for (const char* url : {"https://example.com/docs?a=1", "http://127.0.0.1:8080/",
                          "mailto:a@example.com", "tel:+8612345"})
    EXPECT_TRUE(check_open_url(ctx_->grant, url).ok()) << url;
}

TEST_F(ShellServicesTest, NotificationsWithoutAServerAndPageLogRecords) {
  log::ScopedCapture cap;
  // This session bus has no notification server: logged, not an error.
  EXPECT_EQ(value("plugin:notification|notify",
                  {{"options", {{"title", "Kestrovale"}, {"body", "done"}}}}),
            nullptr);
  EXPECT_TRUE(shell_->pump_until(
      [&] { return !cap->matching("[app][notification] notify_failed").empty(); }, 10s));
  EXPECT_EQ(refusal("plugin:notification|request_permission"),
            "Command plugin:notification|request_permission not allowed by ACL");

  struct Case {
    int level;
    const char* location;
    log::Level want_level;
    const char* want_target;
  };
  const Case cases[] = {{5, "src/App.tsx", log::Level::Error, "webview:src/App.tsx"},
                        {4, "bridge", log::Level::Warn, "webview:bridge"},
                        {3, "", log::Level::Info, "webview"}};
  for (const Case& c : cases) {
    const std::string msg = fmt::format("[app][ui] probe_{}", c.level);
    json args = {{"level", c.level},
                 {"message", msg},
                 {"file", "x.ts"},
                 {"line", 3},
                 {"keyValues", json::object()}};
    if (*c.location) args["location"] = c.location;
    EXPECT_EQ(value("plugin:log|log", args), nullptr);
    const auto recs = cap->matching(msg);
    ASSERT_EQ(recs.size(), 1u) << msg;
    EXPECT_EQ(recs[0].level, c.want_level);
    EXPECT_EQ(recs[0].target, c.want_target);
  }
}

TEST_F(ShellServicesTest, NotificationBodiesAreEscapedOnlyForServersThatReadMarkup) {
  const std::string body = "a&b <i>.wav";
  struct Case {
    std::vector<std::string> caps;
    std::string want;
  };
  const Case cases[] = {{{"body", "body-markup"}, "a&amp;b &lt;i&gt;.wav"}, {{"body"}, body}};
  for (const Case& c : cases) {
    kv::testing::RecordingNotificationServer server(c.caps);
    ASSERT_TRUE(server.owned());
    EXPECT_EQ(value("plugin:notification|notify",
                    {{"options", {{"title", "Kestrovale"}, {"body", body}}}}),
              nullptr);
    ASSERT_TRUE(shell_->pump_until([&] { return !server.notices().empty(); }, 10s));
    const auto notices = server.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].summary, "Kestrovale");
    EXPECT_EQ(notices[0].body, c.want) << c.caps.size();
  }
}

// A notification server that takes the call and never answers: the page's call
// is answered at once, the loop keeps going round while the server holds the
// call, and the send ends as a logged failure within its bound.
TEST_F(ShellServicesTest, ANotificationServerThatNeverAnswersLeavesTheWindowResponsive) {
  kv::testing::RecordingNotificationServer server(
      {"body"}, kv::testing::RecordingNotificationServer::Answers::Never);
  ASSERT_TRUE(server.owned());
  log::ScopedCapture cap;
  EXPECT_EQ(value("plugin:notification|notify",
                  {{"options", {{"title", "Kestrovale"}, {"body", "talk.wav"}}}}),
            nullptr);
  ASSERT_TRUE(shell_->pump_until([&] { return !server.held().empty(); }, 10s));
  // With the call held, a round trip through the loop and the page completes,
  // and the window answers what it is asked.
  EXPECT_EQ(page("return 40 + 2"), "42");
  EXPECT_EQ(value("plugin:window|is_visible", kMain), false);
  EXPECT_TRUE(cap->matching("[app][notification] notify_failed").empty())
      << "the send had ended before the loop went round";
  ASSERT_TRUE(shell_->pump_until(
      [&] { return !cap->matching("[app][notification] notify_failed").empty(); }, 30s));
  const auto failed = cap->matching("[app][notification] notify_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Warn);
  EXPECT_NE(failed[0].message.find("Timeout"), std::string::npos) << failed[0].message;
  // Nothing was sent after the server let the bound pass.
  EXPECT_EQ(server.held(), std::vector<std::string>{"GetCapabilities"});
  EXPECT_TRUE(server.notices().empty());
}

TEST_F(ShellServicesTest, DroppedFilesReachThePageWithTheirPaths) {
  page(
      "window.__drag = []; for (const n of ['enter', 'over', 'drop', 'leave']) "
      "window.__KV__.listen('window://drag-' + n, (e) => window.__drag.push([n, e.payload])); "
      "return true");
  on_files_drag_motion(*drop_, 10, 20);
  on_files_drag_motion(*drop_, 12, 22);
  const std::string list =
      "file:///tmp/a%20b.wav\r\n# a comment\r\nfile://localhost/tmp/%E4%BC%9A.mp3\r\n"
      "https://example.com/x\r\nfile://otherhost/x.wav\r\nfile:///tmp/nul%00.wav\r\n";
  on_files_drag_data(*drop_, list.data(), static_cast<int>(list.size()), 12, 22);
  // A second drag that leaves without a drop.
  on_files_drag_motion(*drop_, 5, 5);
  on_files_drag_leave(*drop_);
  on_files_drag_leave(*drop_);  // a second leave is no new event
  ASSERT_TRUE(shell_->pump_until([&] { return page("return window.__drag.length") == "7"; }, 5s))
      << page("return window.__drag");
  page("await new Promise((r) => setTimeout(r, 50)); return true");
  const json got = json::parse(page("return window.__drag"));
  const json want = json::parse(R"([
    ["enter", {"paths": [], "position": {"x": 10, "y": 20}}],
    ["over", {"position": {"x": 10, "y": 20}}],
    ["over", {"position": {"x": 12, "y": 22}}],
    ["drop", {"paths": ["/tmp/a b.wav", "/tmp/会.mp3"], "position": {"x": 12, "y": 22}}],
    ["enter", {"paths": [], "position": {"x": 5, "y": 5}}],
    ["over", {"position": {"x": 5, "y": 5}}],
    ["leave", null]])");
  EXPECT_EQ(got, want);
}

// Start-up failed: every way the window comes up (the page's show and its
// start-up focus, a show from the shell, the tray's click and menu item, the
// fallback) is refused, and GTK never shows or maps the window; the page is
// unloaded, and a dead web process does not bring it back.
TEST_F(ShellServicesTest, AfterAFailedStartTheWindowStaysDownAndThePageIsGone) {
  log::ScopedCapture cap;
  auto* window = static_cast<GtkWidget*>(shell_->native_window());
  auto* view = static_cast<WebKitWebView*>(shell_->native_web_view());
  EXPECT_FALSE(shell_->start_abandoned());
  shell_->abandon_start();
  EXPECT_TRUE(shell_->start_abandoned());
  ASSERT_TRUE(shell_->start_window_show_fallback(100ms));
  for (const char* command : {"show", "set_focus"}) {
    std::optional<CommandReply> reply;
    services_->call("window", command, kMain, [&](CommandReply r) { reply = std::move(r); });
    ASSERT_TRUE(shell_->pump_until([&] { return reply.has_value(); }, 10s)) << command;
    EXPECT_TRUE(reply->ok) << command << " " << reply->value.dump();
  }
  shell_->show_main_window();
  shell_->handle_tray_icon_event(TrayClick::LeftUp);
  shell_->handle_tray_menu_event("main_window");
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->window_show_fallback_checked(); }, 60s));
  EXPECT_FALSE(gtk_widget_get_visible(window));
  EXPECT_FALSE(gtk_widget_get_mapped(window));
  EXPECT_EQ(shell_->main_window_visible(), std::optional<bool>(false));
  EXPECT_EQ(cap->matching("[app][window] show_refused reason=startup_failed").size(), 6u);
  EXPECT_EQ(cap->matching("[app][window] held reason=startup_failed").size(), 1u);

  auto uri = [&] {
    const char* u = webkit_web_view_get_uri(view);
    return std::string(u ? u : "");
  };
  ASSERT_TRUE(shell_->pump_until(
      [&] { return uri() == "about:blank" && !webkit_web_view_is_loading(view); }, 30s))
      << uri();
  EXPECT_FALSE(shell_->page_ready());
  EXPECT_EQ(page("return typeof window.__KV__"), "\"undefined\"");
  shell_->terminate_web_process();
  ASSERT_TRUE(shell_->pump_until(
      [&] { return !cap->matching("[app][window] web_process_terminated").empty(); }, 30s));
  // Reloading would have put the app's page back at once.
  EXPECT_NE(uri().rfind("kestrovale://", 0), 0u) << uri();
  EXPECT_FALSE(shell_->page_ready());
  EXPECT_FALSE(gtk_widget_get_mapped(window));
}

TEST_F(ShellServicesTest, ProcessExitFromThePageTakesTheExitPath) {
  std::vector<std::string> steps;
  run_events_.add_final_exit_step([&] { steps.push_back("flush"); });
  run_events_.add_final_exit_step([&] { steps.push_back("shutdown"); });
  on_ready_ = [this] {
    shell_->run_page_script(
        "await window.__KV__.invoke('plugin:process|exit', {code: 3}); return true",
        [](Result<std::string>) {});
  };
  EXPECT_EQ(shell_->run(), 3);
  EXPECT_EQ(steps, (std::vector<std::string>{"flush", "shutdown"}));
  EXPECT_FALSE(shell_->restart_granted());
}

TEST_F(ShellServicesTest, RestartEndsTheLoopThroughTheExitPathAndAsksForANewStart) {
  std::vector<std::string> steps;
  run_events_.add_final_exit_step([&] { steps.push_back("flush"); });
  on_ready_ = [this] {
    shell_->run_page_script("await window.__KV__.invoke('plugin:process|restart', {}); return true",
                            [](Result<std::string>) {});
  };
  EXPECT_EQ(shell_->run(), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"flush"}));
  EXPECT_TRUE(shell_->restart_granted());  // main() then replaces the process
}

// Two exit requests, the first held by an open recording, the second granted
// once it is closed: only a granted restart starts the program anew.
struct HeldExitCase {
  const char* name;
  const char* held;     // "restart" or "exit" (from the page)
  const char* granted;  // "restart", "exit" (from the page) or "tray quit"
  bool restarts;
};

void PrintTo(const HeldExitCase& c, std::ostream* os) { *os << c.name; }

class HeldExitTest : public ShellServicesTest,
                     public ::testing::WithParamInterface<HeldExitCase> {
 protected:
  void ask(const std::string& how) {
    if (how == "tray quit") return shell_->handle_tray_menu_event("quit");
    EXPECT_EQ(value("plugin:process|" + how, how == "exit" ? json{{"code", 0}} : json::object()),
              nullptr);
  }
};

TEST_P(HeldExitTest, TheGrantedRequestDecidesWhetherTheProgramStartsAgain) {
  const HeldExitCase& c = GetParam();
  std::vector<std::string> steps;
  run_events_.add_final_exit_step([&] { steps.push_back("final"); });
  page(
      "window.__exit = 0;"
      " window.__KV__.listen('recording://exit-requested', () => window.__exit++); return true");
  presence_->open = true;
  ask(c.held);
  ASSERT_TRUE(shell_->pump_until([&] { return page("return window.__exit") == "1"; }, 10s));
  EXPECT_FALSE(shell_->exiting());
  EXPECT_FALSE(shell_->restart_granted());
  presence_->open = false;  // the page stopped and saved the recording
  ask(c.granted);
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->exiting(); }, 10s));
  EXPECT_EQ(steps, std::vector<std::string>{"final"});
  EXPECT_EQ(shell_->restart_granted(), c.restarts);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HeldExitTest,
    ::testing::Values(HeldExitCase{"HeldRestartThenTrayQuit", "restart", "tray quit", false},
                      HeldExitCase{"HeldRestartThenPageExit", "restart", "exit", false},
                      HeldExitCase{"HeldExitThenRestart", "exit", "restart", true},
                      HeldExitCase{"HeldRestartThenRestart", "restart", "restart", true}),
    [](const ::testing::TestParamInfo<HeldExitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kv::platform::services
