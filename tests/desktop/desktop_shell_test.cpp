// The window layer in this process, with the real WebKitGTK under Xvfb.
#include "desktop/desktop_shell.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "app/setup.h"
#include "desktop_session_support.h"
#include "desktop_test_support.h"
#include "base/log.h"
#include "desktop/core_bridge.h"
#include "desktop/shell_setup_platform.h"
#include "support/test_core.h"

namespace kv::platform {
namespace {
using namespace std::chrono_literals;
using kv::testing::ScratchDir;
using kv::testing::write_tone_wav;

// Commands the page may call here: the theme, a slow one answered from another
// thread, a coded failure; everything else is unknown.
class TestCommands : public CommandInvoker {
 public:
  void invoke(const std::string& name, nlohmann::json args, ReplyFn done) override {
    {
      std::lock_guard lock(mu_);
      names_.push_back(name);
    }
    if (name == "get_ui_theme") return done(CommandReply::resolve("system"));
    if (name == "echo") return done(CommandReply::resolve(args));
    if (name == "coded")
      return done(CommandReply::reject({{"code", "412002"}, {"message", "设置写入失败"}}));
    if (name == "held") {  // answered when the test says (answer_held)
      std::lock_guard lock(mu_);
      held_.push_back(std::move(done));
      return;
    }
    if (name == "slow") {
      std::thread([done] {
        std::this_thread::sleep_for(50ms);
        done(CommandReply::resolve("late"));
      }).detach();
      return;
    }
    done(CommandReply::reject("Command " + name + " not found"));
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Answers every held call from a thread of its own, as a late handler does.
  void answer_held(const std::string& value) {
    std::vector<ReplyFn> calls;
    {
      std::lock_guard lock(mu_);
      calls.swap(held_);
    }
    std::thread([calls = std::move(calls), value] {
      for (const ReplyFn& done : calls) done(CommandReply::resolve(value));
    }).join();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<ReplyFn> held_;
};

// Forwards to the test's commands, or to the real core once a test plugs it in.
class RoutedCommands : public CommandInvoker {
 public:
  explicit RoutedCommands(CommandInvoker* to) : to_(to) {}
  void route(CommandInvoker* to) { to_ = to; }
  void invoke(const std::string& name, nlohmann::json args, ReplyFn done) override {
    to_.load()->invoke(name, std::move(args), std::move(done));
  }

 private:
  std::atomic<CommandInvoker*> to_;
};

struct Presence : app::RecordingPresence {
  std::atomic<bool> open{false};
  bool has_open_recording() override { return open; }
};

class DesktopShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_ = std::make_unique<kv::testing::UserDirs>();
    for (const auto& [k, v] : dirs_->env()) setenv(k.c_str(), v.c_str(), 1);
    // A session bus of this test's own: a tray watcher one test puts on it is
    // seen by no other.
    ASSERT_FALSE(bus_.address().empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    table_ = kv::testing::placeholder_table();
    ctx_ = std::make_unique<app::ApplicationContext>(app::generated_context(table_->table()));
    run_events_.set_recording_presence(presence_);
    DesktopShellOptions o;
    o.context = ctx_.get();
    o.commands = &routed_;
    o.run_events = &run_events_;
    auto s = DesktopShell::create(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    shell_ = std::move(*s);
    ASSERT_TRUE(shell_->pump_until([&] { return shell_->page_ready(); }, 20s))
        << "the page never reported itself ready";
  }
  void TearDown() override { shell_.reset(); }

  // Runs `body` in the page and answers its JSON result (or "error: <text>").
  std::string page(const std::string& body) {
    std::optional<std::string> out;
    shell_->run_page_script(
        body, [&](Result<std::string> r) { out = r ? *r : "error: " + r.error().message(); });
    EXPECT_TRUE(shell_->pump_until([&] { return out.has_value(); }, 10s)) << body;
    return out.value_or("timeout");
  }
  // A D-Bus call made from another thread while this one runs the loop.
  GVariant* bus(const std::string& dest, const std::string& path, const std::string& iface,
                const std::string& method, GVariant* args) {
    auto f = std::async(std::launch::async,
                        [=] { return kv::testing::bus_call(dest, path, iface, method, args); });
    shell_->pump_until([&] { return f.wait_for(0ms) == std::future_status::ready; }, 10s);
    return f.get();
  }
  bool visible() { return shell_->main_window_visible().value_or(false); }

  kv::testing::PrivateBus bus_;
  std::unique_ptr<kv::testing::UserDirs> dirs_;
  std::unique_ptr<assets::OwnedAssetTable> table_;
  std::unique_ptr<app::ApplicationContext> ctx_;
  TestCommands commands_;
  RoutedCommands routed_{&commands_};
  app::RunEvents run_events_;
  std::shared_ptr<Presence> presence_ = std::make_shared<Presence>();
  std::unique_ptr<DesktopShell> shell_;
};

TEST_F(DesktopShellTest, MainWindowStartsHiddenWithoutFrameAt1000x700) {
  EXPECT_TRUE(shell_->has_main_window());
  EXPECT_EQ(shell_->main_window_visible(), std::optional<bool>(false));
  EXPECT_EQ(shell_->main_window_decorated(), std::optional<bool>(false));
  EXPECT_EQ(shell_->main_window_size(), (std::optional<std::pair<int, int>>({1000, 700})));
  EXPECT_EQ(shell_->main_window_title(), std::optional<std::string>("Kestrovale"));
  EXPECT_EQ(page("return location.href"), "\"kestrovale://app/index.html\"");
  EXPECT_EQ(page("return document.documentElement.dataset.ready"), "\"true\"");
}

// The window shows the program's own pages: painted on the CPU (no GL
// compositor and its painting threads), no back-forward cache, WebKit's
// smallest caches. The screenshot test below shows that it still paints.
TEST_F(DesktopShellTest, TheWebViewKeepsNoPageCacheAndPaintsWithoutAGlCompositor) {
  auto* view = static_cast<WebKitWebView*>(shell_->native_web_view());
  ASSERT_NE(view, nullptr);
  WebKitSettings* st = webkit_web_view_get_settings(view);
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(st),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_FALSE(webkit_settings_get_enable_page_cache(st));
  EXPECT_EQ(webkit_web_context_get_cache_model(webkit_web_view_get_context(view)),
            WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

TEST_F(DesktopShellTest, SetupShowsTheHiddenWindowAfterThreeSeconds) {
  ShellSetupPlatform platform(*shell_, ctx_->config.identifier, KV_APP_EXE);
  app::SetupModules modules;
  log::ScopedCapture cap;
  const auto start = std::chrono::steady_clock::now();
  auto r = app::setup_app(platform, modules);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_FALSE(cap->matching("[app][startup] stage=setup_completed").empty());
  EXPECT_FALSE(visible());
  // The fallback's clock started inside setup: only its lower bound is fixed.
  // How late it comes on a loaded machine is not, so the wait is for the state.
  ASSERT_TRUE(shell_->pump_until([&] { return visible(); }, 60s));
  EXPECT_TRUE(shell_->window_show_fallback_checked());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  const auto warn = cap->matching("[app][startup] window_show_fallback");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_EQ(shell_->main_window_title(), std::optional<std::string>("Kestrovale"));
}

TEST_F(DesktopShellTest, FallbackLeavesAShownWindowAlone) {
  log::ScopedCapture cap;
  ASSERT_TRUE(shell_->start_window_show_fallback(300ms));
  shell_->show_main_window();
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->window_show_fallback_checked(); }, 30s));
  EXPECT_TRUE(visible());
  EXPECT_TRUE(cap->matching("window_show_fallback").empty());
}

TEST_F(DesktopShellTest, FallbackLeavesAWindowHiddenAfterItShowedHidden) {
  // Shown by the page, then closed to the tray before the fallback's check:
  // the fallback must not bring it back.
  log::ScopedCapture cap;
  ASSERT_TRUE(shell_->start_window_show_fallback(300ms));
  shell_->show_main_window();
  gtk_widget_hide(static_cast<GtkWidget*>(shell_->native_window()));
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->window_show_fallback_checked(); }, 30s));
  EXPECT_FALSE(visible());
  EXPECT_TRUE(cap->matching("window_show_fallback").empty());
}

TEST_F(DesktopShellTest, FallbackOfADroppedShellNeverTouchesTheNextOne) {
  log::ScopedCapture cap;
  ASSERT_TRUE(shell_->start_window_show_fallback(200ms));
  // The fallback wakes while the main loop is busy, and the shell is dropped
  // before the loop gets to the fallback's check.
  std::this_thread::sleep_for(500ms);
  shell_.reset();
  DesktopShellOptions o;
  o.context = ctx_.get();
  o.commands = &routed_;
  o.run_events = &run_events_;
  auto next = DesktopShell::create(std::move(o));
  ASSERT_TRUE(next) << next.error().message();
  shell_ = std::move(*next);
  shell_->pump_until([] { return false; }, 800ms);
  EXPECT_FALSE(visible());
  EXPECT_TRUE(cap->matching("window_show_fallback").empty());
}

TEST_F(DesktopShellTest, CloseHidesAndTheTrayBringsTheWindowBack) {
  log::ScopedCapture cap;
  kv::testing::ScriptedWatcher watcher(bus_.address());
  ASSERT_TRUE(watcher.owns_name());
  ASSERT_TRUE(shell_->create_tray());
  const std::string name = shell_->tray_bus_name();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(shell_->tray_hosted());
  EXPECT_EQ(watcher.items(), std::vector<std::string>{name});
  shell_->show_main_window();
  ASSERT_TRUE(shell_->pump_until([&] { return visible(); }, 2s));
  shell_->close_main_window();
  ASSERT_TRUE(shell_->pump_until([&] { return !visible(); }, 2s));
  EXPECT_TRUE(shell_->has_main_window());  // hidden, not destroyed

  // The host's left click: Activate on our StatusNotifierItem.
  GVariant* r = bus(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                    g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(r);
  g_variant_unref(r);
  ASSERT_TRUE(shell_->pump_until([&] { return visible(); }, 2s));

  struct Case {
    const char* id;
    bool shows;
  };
  const Case cases[] = {{"Main_window", false}, {"", false}, {"main_window", true}};
  for (const Case& c : cases) {
    shell_->close_main_window();
    ASSERT_TRUE(shell_->pump_until([&] { return !visible(); }, 2s));
    shell_->handle_tray_menu_event(c.id);
    EXPECT_EQ(shell_->pump_until([&] { return visible(); }, 300ms), c.shows) << c.id;
  }
  for (TrayClick click :
       {TrayClick::LeftDown, TrayClick::Right, TrayClick::Middle, TrayClick::Double}) {
    shell_->close_main_window();
    ASSERT_TRUE(shell_->pump_until([&] { return !visible(); }, 2s));
    shell_->handle_tray_icon_event(click);
    EXPECT_FALSE(shell_->pump_until([&] { return visible(); }, 200ms));
  }
  // Its properties, as a tray host reads them.
  GVariant* tip = bus(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  ASSERT_TRUE(tip);
  GVariant* inner = nullptr;
  g_variant_get(tip, "(v)", &inner);
  const gchar* title = nullptr;
  g_variant_get_child(inner, 2, "&s", &title);
  EXPECT_STREQ(title, "Kestrovale");
  g_variant_unref(inner);
  g_variant_unref(tip);
}

TEST_F(DesktopShellTest, TrayMenuLabelsAreRetitled) {
  ASSERT_TRUE(shell_->create_tray());
  EXPECT_EQ(shell_->tray_menu_labels(),
            (std::optional<std::pair<std::string, std::string>>({"Main window", "Quit"})));
  struct Case {
    const char* main;
    const char* quit;
  };
  const Case cases[] = {{"主窗口", "退出"}, {"", ""}, {"Main window", "Quit"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(shell_->set_tray_menu_labels(c.main, c.quit));
    EXPECT_EQ(shell_->tray_menu_labels(),
              (std::optional<std::pair<std::string, std::string>>({c.main, c.quit})));
  }
  ASSERT_TRUE(shell_->set_tray_menu_labels("主窗口", "退出"));
  // The menu as the host sees it over D-Bus.
  // The menu server exports itself once the loop has run; ask until it answers.
  GVariant* layout = nullptr;
  for (int attempt = 0; attempt < 20 && !layout; ++attempt) {
    layout = bus(shell_->tray_bus_name(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) shell_->pump_until([] { return false; }, 100ms);
  }
  ASSERT_TRUE(layout);
  gchar* text = g_variant_print(layout, FALSE);
  const std::string printed = text;
  g_free(text);
  g_variant_unref(layout);
  EXPECT_NE(printed.find("主窗口"), std::string::npos) << printed;
  EXPECT_NE(printed.find("退出"), std::string::npos) << printed;
}

TEST_F(DesktopShellTest, PageInvokesCommandsAndSeesRejections) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"return await window.__KV__.invoke('get_ui_theme', {})", "\"system\""},
      {"try { await window.__KV__.invoke('nope', {}); return 'resolved'; } catch (e) { return e; }",
       "\"Command nope not found\""},
      {"try { await window.__KV__.invoke('coded', {}); } catch (e) { return e; }",
       R"({"code":"412002","message":"设置写入失败"})"},
      {"return await window.__KV__.invoke('slow', {})", "\"late\""},
      {"return await window.__KV__.invoke('echo', {aB: [1, 'x', null]})", R"({"aB":[1,"x",null]})"},
      {"try { await window.__KV__.invoke('plugin:fs|read_dir', {}); } catch (e) { return e; }",
       "\"Command plugin:fs|read_dir not allowed by ACL\""},
      {"try { await window.__KV__.invoke('plugin:window|set_size', {}); } catch (e) { return e; }",
       "\"Command plugin:window|set_size not allowed by ACL\""},
      // The raw protocol: a JSON text answer.
      {"return await window.webkit.messageHandlers.kestrovale.postMessage("
       "{key: window.__KV_BRIDGE_KEY__, cmd: 'get_ui_theme', args: {}})",
       R"("{\"ok\":true,\"value\":\"system\"}")"},
  };
  // Compared as JSON values: the web view hands a script's object result over
  // without keeping its key order.
  for (const Case& c : cases) {
    const std::string got = page(c.body);
    EXPECT_EQ(nlohmann::json::parse(got, nullptr, false), nlohmann::json::parse(c.want))
        << c.body << "\n  answered: " << got;
  }
  const auto names = commands_.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "plugin:fs|read_dir"), 0);
}

// A call that waits (a dialog the user takes a while over) keeps no hold on
// the page's message, only on the context its answer is made in: WebKit lets
// go of the message as soon as its handler returns, and the late answer,
// given from another thread, still reaches the page.
TEST_F(DesktopShellTest, AWaitingCallKeepsNoHoldOnThePagesMessage) {
  struct Seen {
    int messages = 0;
    int released = 0;
  } seen;
  // Each message the page posts, watched from the start of its signal's emission.
  const guint signal_id = g_signal_lookup("script-message-with-reply-received",
                                          WEBKIT_TYPE_USER_CONTENT_MANAGER);
  const gulong hook = g_signal_add_emission_hook(
      signal_id, 0,
      [](GSignalInvocationHint*, guint n, const GValue* params, gpointer p) -> gboolean {
        auto* s = static_cast<Seen*>(p);
        if (n < 2 || !G_VALUE_HOLDS_OBJECT(&params[1])) return TRUE;
        ++s->messages;
        g_object_weak_ref(
            G_OBJECT(g_value_get_object(&params[1])),
            [](gpointer p, GObject*) { ++static_cast<Seen*>(p)->released; }, p);
        return TRUE;  // stays for the next emission
      },
      &seen, nullptr);

  const std::string calls =
      "window.__kvHeld = Promise.all([1, 2, 3].map((i) => window.__KV__.invoke('held', {i})));"
      " return true";
  ASSERT_EQ(page(calls), "true");
  ASSERT_TRUE(shell_->pump_until([&] { return commands_.held() == 3; }, 10s));
  // The three calls wait; their messages are let go all the same.
  EXPECT_TRUE(shell_->pump_until([&] { return seen.released >= 3; }, 10s))
      << seen.released << " of " << seen.messages << " messages released while their calls wait";
  EXPECT_EQ(commands_.held(), 3u);

  commands_.answer_held("answered late");
  EXPECT_EQ(nlohmann::json::parse(page("return await window.__kvHeld"), nullptr, false),
            nlohmann::json::parse(R"(["answered late","answered late","answered late"])"));
  g_signal_remove_emission_hook(signal_id, hook);
}

TEST_F(DesktopShellTest, ArgumentsNestedTooDeepAreRefusedAsInvalidArgs) {
  auto nested = [&](int levels) {
    return page(
        fmt::format("let v = []; for (let i = 1; i < {}; i++) v = [v];"
                    "try {{ await window.__KV__.invoke('echo', {{x: v}}); return 'resolved'; }}"
                    " catch (e) {{ return String(e); }}",
                    levels));
  };
  EXPECT_EQ(nested(511), "\"resolved\"");
  EXPECT_EQ(
      nested(512),
      "\"invalid args `x` for command `echo`: recursion limit exceeded at line 1 column 517\"");
  // As deep as the web view itself still posts: refused by the shell, not copied.
  EXPECT_EQ(
      nested(10000),
      "\"invalid args `x` for command `echo`: recursion limit exceeded at line 1 column 517\"");
  EXPECT_EQ(page("return await window.__KV__.invoke('get_ui_theme', {})"), "\"system\"");
  const auto names = commands_.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "echo"), 1) << "only the readable call ran";
}

TEST_F(DesktopShellTest, TheRealCoreAnswersThePage) {
  kv::testing::TestCore test_core([](AppCoreOptions&) {}, /*start=*/false);
  AppCore& core = *test_core.core;
  ASSERT_TRUE(shell_->create_tray());
  ASSERT_TRUE(core.create_tray_state(std::make_shared<ShellTrayView>(*shell_)));
  ASSERT_TRUE(core.open_database());
  ASSERT_TRUE(core.init_modules());
  ASSERT_TRUE(core.register_states());
  CoreCommands commands(core);
  routed_.route(&commands);
  core.app().events().add_sink(std::make_shared<ShellEventSink>(*shell_));
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"return await window.__KV__.invoke('get_ui_theme', {})", "\"system\""},
      {"try { await window.__KV__.invoke('nope', {}); return 'resolved'; } catch (e) { return e; }",
       "\"Command nope not found\""},
      {"try { await window.__KV__.invoke('plugin:fs|read_dir', {}); } catch (e) { return e; }",
       "\"Command plugin:fs|read_dir not allowed by ACL\""},
      {"return await window.__KV__.invoke('set_tray_menu_labels', {mainWindow: '主窗口', quit: "
       "'退出'})",
       "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(page(c.body), c.want) << c.body;
  // Arguments that are not an object reach the core as sent, which refuses them
  // (the loopback harness answers the same).
  for (const char* args : {"[true]", "'dark'", "5", "null"}) {
    EXPECT_EQ(page(fmt::format("try {{ await window.__KV__.invoke('set_ui_theme', {}); return "
                               "'resolved'; }} catch (e) {{ return e; }}",
                               args)),
              "\"invalid args `uiTheme` for command `set_ui_theme`: command set_ui_theme missing "
              "required key uiTheme\"")
        << args;
  }
  EXPECT_EQ(shell_->tray_menu_labels(),
            (std::optional<std::pair<std::string, std::string>>({"主窗口", "退出"})));
  // An event the core emits reaches the page's listener.
  page(
      "window.__got = null; window.__KV__.listen('model://state-changed', (e) => "
      "{ window.__got = e; }); return true");
  ASSERT_TRUE(core.app().emit("model://state-changed", nullptr));
  ASSERT_TRUE(
      shell_->pump_until([&] { return page("return window.__got !== null") == "true"; }, 5s));
  EXPECT_EQ(nlohmann::json::parse(page("return window.__got")),
            nlohmann::json::parse(R"({"event":"model://state-changed","payload":null})"));
  routed_.route(&commands_);
}

TEST_F(DesktopShellTest, OnlyTheTopFrameWithTheKeyMayInvoke) {
  // A wrong key from the top frame itself.
  EXPECT_EQ(page("try { await window.webkit.messageHandlers.kestrovale.postMessage("
                 "{key: 'guess', cmd: 'wrong_key_probe', args: {}}); return 'answered'; }"
                 " catch (e) { return 'refused'; }"),
            "\"refused\"");
  // A sandboxed frame (as the diagram frame is): no key, and its own posts refused.
  const std::string frame = R"JS(
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts');
    f.srcdoc = `<script>
      (async () => {
        const out = {key: typeof window.__KV_BRIDGE_KEY__, kv: typeof window.__KV__};
        try {
          const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrovale;
          if (!h) { out.post = 'no handler'; }
          else {
            await h.postMessage({key: 'guess', cmd: 'frame_probe', args: {}});
            out.post = 'answered';
          }
        } catch (e) { out.post = 'refused'; }
        try { out.parent = typeof parent.__KV_BRIDGE_KEY__; } catch (e) { out.parent = 'blocked'; }
        parent.postMessage(out, '*');
      })();
    <\/script>`;
    const result = new Promise((resolve) => window.addEventListener('message', (ev) => resolve(ev.data), {once: true}));
    document.body.appendChild(f);
    return await result;
  )JS";
  const nlohmann::json r = nlohmann::json::parse(page(frame));
  EXPECT_EQ(r["key"], "undefined");
  EXPECT_EQ(r["kv"], "undefined");
  EXPECT_TRUE(r["post"] == "refused" || r["post"] == "no handler") << r.dump();
  EXPECT_EQ(r["parent"], "blocked");
  const auto names = commands_.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "frame_probe"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "wrong_key_probe"), 0);
}

TEST_F(DesktopShellTest, EventsReachThePageInOrder) {
  page(
      "window.__seen = []; window.__KV__.listen('test://seq', (e) => "
      "window.__seen.push(e.payload.n));"
      " return true");
  std::thread emitter([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(shell_->emit_event("test://seq", {{"n", i}}));
  });
  emitter.join();
  std::string seen;
  ASSERT_TRUE(shell_->pump_until(
      [&] {
        seen = page("return window.__seen.length");
        return seen == "200";
      },
      10s))
      << seen;
  std::string want = "[";
  for (int i = 0; i < 200; ++i) want += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(page("return window.__seen"), want + "]");
}

TEST_F(DesktopShellTest, ExitIsHeldWhileARecordingIsOpen) {
  page(
      "window.__exit = 0;"
      " window.__KV__.listen('recording://exit-requested', () => window.__exit++); return true");
  presence_->open = true;
  log::ScopedCapture cap;
  shell_->handle_tray_menu_event("quit");
  ASSERT_TRUE(shell_->pump_until([&] { return page("return window.__exit") == "1"; }, 5s));
  EXPECT_TRUE(visible());
  EXPECT_EQ(cap->matching("[recording][event] exit_held").size(), 1u);
}

TEST_F(DesktopShellTest, CloseWithoutATrayHostIsAnExitRequest) {
  std::vector<std::string> steps;
  run_events_.add_final_exit_step([&] { steps.push_back("final"); });
  page(
      "window.__exit = 0;"
      " window.__KV__.listen('recording://exit-requested', () => window.__exit++); return true");
  log::ScopedCapture cap;
  ASSERT_TRUE(shell_->create_tray());
  EXPECT_FALSE(shell_->tray_hosted());  // no watcher on this bus
  // While recording, the exit is held: the window stays, shown, and the page is asked.
  presence_->open = true;
  shell_->show_main_window();
  shell_->close_main_window();
  ASSERT_TRUE(shell_->pump_until([&] { return page("return window.__exit") == "1"; }, 10s));
  EXPECT_TRUE(visible());
  EXPECT_FALSE(shell_->exiting());
  EXPECT_EQ(cap->matching("[recording][event] exit_held").size(), 1u);
  {
    // A host that appears later takes the icon: closing hides again.
    kv::testing::ScriptedWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.owns_name());
    ASSERT_TRUE(shell_->pump_until([&] { return shell_->tray_hosted(); }, 20s));
    shell_->close_main_window();
    ASSERT_TRUE(shell_->pump_until([&] { return !visible(); }, 10s));
    // The watcher's last host goes, and another comes.
    watcher.set_host(false);
    ASSERT_TRUE(shell_->pump_until([&] { return !shell_->tray_hosted(); }, 20s));
    watcher.set_host(true);
    ASSERT_TRUE(shell_->pump_until([&] { return shell_->tray_hosted(); }, 20s));
  }  // the watcher leaves the bus
  ASSERT_TRUE(shell_->pump_until([&] { return !shell_->tray_hosted(); }, 20s));
  // No recording: the close ends the program through the final exit.
  presence_->open = false;
  shell_->show_main_window();
  shell_->close_main_window();
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->exiting(); }, 10s));
  EXPECT_EQ(steps, std::vector<std::string>{"final"});
  EXPECT_EQ(cap->matching("[app][window] close_requested action=exit reason=no_tray_host").size(),
            2u);
}

TEST_F(DesktopShellTest, ASecondSignalEndsAHeldExitThroughTheFinalSteps) {
  std::vector<std::string> steps;
  run_events_.add_final_exit_step([&] { steps.push_back("analytics flush"); });
  run_events_.add_final_exit_step([&] { steps.push_back("speech-library shutdown"); });
  page(
      "window.__exit = 0;"
      " window.__KV__.listen('recording://exit-requested', () => window.__exit++); return true");
  presence_->open = true;
  log::ScopedCapture cap;
  // The loop runs as in the program; the test acts from a timer on it, each
  // step once the one before has shown its effect.
  struct Script {
    log::ScopedCapture* cap;
    int stage = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 60s;
    bool gave_up = false;
  } script{&cap};
  g_timeout_add(
      20,
      [](gpointer p) -> gboolean {
        auto* sc = static_cast<Script*>(p);
        if (std::chrono::steady_clock::now() > sc->deadline) {
          sc->gave_up = true;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        if (sc->stage == 0) {
          ::kill(::getpid(), SIGTERM);
          sc->stage = 1;
        } else if (sc->stage == 1 &&
                   !(*sc->cap)->matching("[recording][event] exit_held").empty()) {
          ::kill(::getpid(), SIGTERM);  // while the first one's exit is held
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &script);
  const int code = shell_->run();
  ASSERT_FALSE(script.gave_up);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(shell_->exiting());
  EXPECT_EQ(steps, (std::vector<std::string>{"analytics flush", "speech-library shutdown"}));
  const auto received = cap->matching("[app][exit] signal_received");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].level, log::Level::Info);
  EXPECT_NE(received[0].message.find("signal=SIGTERM held_before=false"), std::string::npos);
  EXPECT_NE(received[1].message.find("signal=SIGTERM held_before=true"), std::string::npos);
  EXPECT_EQ(cap->matching("[recording][event] exit_held").size(), 1u);
  EXPECT_TRUE(visible());  // the held exit showed the window
  EXPECT_EQ(page("return window.__exit"), "1");
}

TEST_F(DesktopShellTest, NavigationAwayFromTheAppIsRefused) {
  for (const char* url : {"https://example.invalid/", "file:///etc/passwd", "data:text/html,x"}) {
    page(std::string("location.href = '") + url + "'; return true");
    shell_->pump_until([] { return false; }, 300ms);
    EXPECT_EQ(page("return location.href"), "\"kestrovale://app/index.html\"") << url;
  }
  EXPECT_EQ(page("return window.open('https://example.invalid/') === null"), "true");
}

TEST_F(DesktopShellTest, ADeadWebProcessGetsThePageBack) {
  log::ScopedCapture cap;
  shell_->terminate_web_process();
  ASSERT_TRUE(
      shell_->pump_until([&] { return !cap->matching("web_process_terminated").empty(); }, 5s));
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->page_ready(); }, 20s));
  EXPECT_EQ(page("return await window.__KV__.invoke('get_ui_theme', {})"), "\"system\"");
}

TEST_F(DesktopShellTest, LocalFileSchemeServesAdmittedFilesWithRanges) {
  ScratchDir d;
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  const auto file = d.path / "clip one.wav";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string url =
      "asset://localhost/' + encodeURIComponent(" + nlohmann::json(file.string()).dump() + ") + '";
  auto fetch = [&](const std::string& headers) {
    return nlohmann::json::parse(page(
        "try { const r = await fetch('" + url + "', {headers: " + headers +
        "});"
        " return {status: r.status, range: r.headers.get('Content-Range'), body: await r.text()}; }"
        " catch (e) { return {status: -1, error: String(e)}; }"));
  };
  EXPECT_EQ(fetch("{}")["status"], 403);  // not admitted yet
  ASSERT_TRUE(shell_->asset_scope().admit(file));
  auto whole = fetch("{}");
  EXPECT_EQ(whole["status"], 200) << whole.dump();
  EXPECT_EQ(whole["body"], bytes);
  auto part = fetch("{Range: 'bytes=10-19'}");
  EXPECT_EQ(part["status"], 206) << part.dump();
  EXPECT_EQ(part["range"], "bytes 10-19/1000");
  EXPECT_EQ(part["body"], bytes.substr(10, 10));
  auto tail = fetch("{Range: 'bytes=-5'}");
  EXPECT_EQ(tail["body"], bytes.substr(995));
  EXPECT_EQ(fetch("{Range: 'bytes=2000-'}")["status"], 416);
  // Traversal spelled with escapes never reaches the file.
  const std::string sneaky = (d.path / "x" / ".." / "clip one.wav").string();
  auto t = nlohmann::json::parse(
      page("try { const r = await fetch('asset://localhost/' + "
           "encodeURIComponent(" +
           nlohmann::json(sneaky).dump() + ")); return r.status; } catch (e) { return -1; }"));
  EXPECT_EQ(t, 403);
  // The admitted name made a FIFO since (by another program): not found at
  // once, where an open by name would wait for a writer on the window's thread.
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(fetch("{}")["status"], 404);
  // A link put where the admitted file was serves nothing of what it leads to.
  std::filesystem::remove(file);
  std::ofstream(d.path / "other.wav", std::ios::binary) << "other bytes";
  std::filesystem::create_symlink(d.path / "other.wav", file);
  auto linked = fetch("{}");
  EXPECT_NE(linked["status"], 200) << linked.dump();
  EXPECT_EQ(linked.value("body", std::string()).find("other bytes"), std::string::npos);
}

// The web view's own media player on an admitted file longer than one answer of
// the local-file scheme: its length is known in full, and a seek past the first
// answer lands.
TEST_F(DesktopShellTest, TheMediaPlayerPlaysAnAdmittedWavLongerThanOneAnswer) {
  ScratchDir d;
  const auto file = d.path / "long clip #1 100%.wav";
  write_tone_wav(file, 200);  // 6.4 MB
  ASSERT_GT(std::filesystem::file_size(file), 4u << 20);
  ASSERT_TRUE(shell_->asset_scope().admit(file));
  ASSERT_EQ(page("const a = new Audio(); a.preload = 'auto';"
                 " const m = {a, events: []}; window.__media = m;"
                 " for (const e of ['loadedmetadata', 'seeked', 'playing', 'error'])"
                 "   a.addEventListener(e, () => m.events.push(e));"
                 " a.src = window.__KV_LOCAL_FILE_BASE__ + encodeURIComponent(" +
                 nlohmann::json(file.string()).dump() + "); a.load(); return true"),
            "true");
  nlohmann::json state;
  auto wait_for = [&](const std::string& event) {
    return shell_->pump_until(
        [&] {
          state = nlohmann::json::parse(page(
              "const a = window.__media.a; return {events: window.__media.events,"
              " duration: a.duration, time: a.currentTime, error: a.error ? a.error.code : 0}"));
          const auto& ev = state["events"];
          return std::find(ev.begin(), ev.end(), event) != ev.end() ||
                 std::find(ev.begin(), ev.end(), "error") != ev.end();
        },
        30s);
  };
  ASSERT_TRUE(wait_for("loadedmetadata")) << state.dump();
  ASSERT_EQ(state["error"], 0) << state.dump();
  EXPECT_NEAR(state["duration"].get<double>(), 200.0, 0.05) << state.dump();

  page("window.__media.a.currentTime = 190; return true");
  ASSERT_TRUE(wait_for("seeked")) << state.dump();
  EXPECT_EQ(state["error"], 0) << state.dump();
  EXPECT_GE(state["time"].get<double>(), 189.9) << state.dump();

  page(
      "const m = window.__media;"
      " m.a.play().catch((e) => m.events.push('refused ' + e)); return true");
  ASSERT_TRUE(wait_for("playing")) << state.dump();
  EXPECT_EQ(state["error"], 0) << state.dump();
  page(
      "const a = window.__media.a;"
      " a.pause(); a.removeAttribute('src'); a.load(); return true");
}

TEST_F(DesktopShellTest, ScreenshotOfTheShownWindow) {
  shell_->show_main_window();
  ASSERT_TRUE(shell_->pump_until([&] { return visible(); }, 2s));
  ASSERT_TRUE(shell_->page_ready());
  EXPECT_EQ(page("return document.getElementById('status').textContent"), "\"准备就绪 · Ready\"");
  const std::string shot = std::string(KV_BINARY_DIR) + "/desktop-screenshot.png";
  // The first paint after showing can take a moment under Xvfb: shoot until it is there.
  int colours = 0;
  for (int attempt = 0; attempt < 15 && colours <= 1; ++attempt) {
    shell_->pump_until([] { return false; }, 1000ms);
    colours = kv::testing::shoot_window("Kestrovale", shot);
  }
  EXPECT_GT(colours, 1);
  ASSERT_TRUE(std::filesystem::exists(shot));
}

}  // namespace
}  // namespace kv::platform
