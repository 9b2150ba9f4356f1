/*
 * Checks what an exit request does while a recording is open and what runs at the final exit. A
 * request asks the registered recording presence, if there is one; when it reports an open
 * recording the exit is held, the main window is shown and an event goes out through the shell.
 * The fakes answer from flags and note their calls, so a test can compare the returned decision
 * with its side effects.
 */
#include "app/run_events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace kv::app {
namespace {

struct Presence : RecordingPresence {
  bool open = false;
  bool has_open_recording() override { return open; }
};

struct Shell : ExitShell {
  int shown = 0;
  std::vector<std::string> events;
  bool emit_fails = false;
  void show_main_window() override { ++shown; }
  Status emit_event(const std::string& name, const nlohmann::json& payload) override {
    // Returns before the name is noted, so a failed emit leaves events empty.
    if (emit_fails) return plain_error("no window");
    EXPECT_TRUE(payload.is_null());
    events.push_back(name);
    return {};
  }
};

TEST(RunEvents, ExitIsHeldOnlyWhileARecordingIsOpen) {
  struct Case { const char* name; bool registered; bool open; bool emit_fails; bool held; };
  const Case cases[] = {
      {"no state yet", false, false, false, false},
      {"no recording", true, false, false, false},
      {"recording (or paused)", true, true, false, true},
      {"recording, emit fails", true, true, true, true},
  };
  for (const Case& c : cases) {
    RunEvents ev;
    auto presence = std::make_shared<Presence>();
    presence->open = c.open;
    // Skipped in the first row: with no presence registered the exit goes ahead.
    if (c.registered) ev.set_recording_presence(presence);
    Shell shell;
    shell.emit_fails = c.emit_fails;
    log::ScopedCapture cap;
    EXPECT_EQ(ev.on_exit_requested(shell), c.held) << c.name;
    EXPECT_EQ(shell.shown, c.held ? 1 : 0) << c.name;
    EXPECT_EQ(cap->matching("[recording][event] exit_held").size(), c.held ? 1u : 0u) << c.name;
    if (c.held && !c.emit_fails) {
      EXPECT_EQ(shell.events, std::vector<std::string>{"recording://exit-requested"});
    } else {
      EXPECT_TRUE(shell.events.empty()) << c.name;
    }
    // A failed emit is a warning and nothing more: the last row is still held and the window still
    // shown.
    const auto warn = cap->matching("[recording][event] emit_failed error=");
    EXPECT_EQ(warn.size(), c.emit_fails ? 1u : 0u) << c.name;
    if (c.emit_fails) {
      EXPECT_EQ(warn[0].message, "[recording][event] emit_failed error=no window");
    }
  }
}

TEST(RunEvents, TwoRequestsDuringARecordingAreEachHeld) {
  RunEvents ev;
  auto presence = std::make_shared<Presence>();
  presence->open = true;
  ev.set_recording_presence(presence);
  Shell shell;
  // Holding leaves no mark behind: the second request shows the window and emits again, giving two
  // of each.
  EXPECT_TRUE(ev.on_exit_requested(shell));
  EXPECT_TRUE(ev.on_exit_requested(shell));
  EXPECT_EQ(shell.shown, 2);
  EXPECT_EQ(shell.events.size(), 2u);
  presence->open = false;  // stopped and saved: the next request goes ahead
  EXPECT_FALSE(ev.on_exit_requested(shell));
}

TEST(RunEvents, FinalExitStepsRunOnceInOrder) {
  RunEvents ev;
  std::vector<std::string> order;
  ev.add_final_exit_step([&] { order.push_back("analytics_flush"); });
  ev.add_final_exit_step([&] { order.push_back("speech_shutdown"); });
  ev.on_exit();
  // The second call must add nothing, or order would hold four entries.
  ev.on_exit();
  EXPECT_EQ(order, (std::vector<std::string>{"analytics_flush", "speech_shutdown"}));
}

}  // namespace
}  // namespace kv::app
