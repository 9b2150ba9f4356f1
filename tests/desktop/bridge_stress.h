// A load on the page's bridge in the real window: the program's own built page
// over a real core, put together as the program does (shell, its services, the
// drop target, the event sink), with every command and every service call
// counted on its way in and on its way back. The page sends thousands of calls
// at once and in bursts (sync and async commands, refused ones, large answers,
// answers that come from the blocking pool, events echoed back), opens the
// shell's dialogs and has them answered (GTK's open, save and folder choosers
// and a message box; the folder by typing its path as a user does), has files
// dragged onto it, and is reloaded and its web process ended with calls in
// flight. The in-suite test runs a small plan; bench/bridge_stress_bench.cpp a
// long one.
//
//   auto rig = kv::testing::BridgeStressRig::create(&error);   // main thread, under a display
//   kv::testing::BridgeStressReport r = rig->run(plan);
//   // r.failure is empty when every call was settled once and the program lives
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kv::testing {

struct BridgeStressPlan {
  int at_once = 1000;      // calls sent in one go, at the start and again at the end
  int bursts = 10;         // then this many bursts, one after another...
  int burst_size = 100;    // ...of this many calls each
  int dialog_rounds = 1;   // rounds of the dialogs, each answered while a burst is in flight
  int drags = 1;           // files dragged onto the window while a burst is in flight
  int reloads = 1;         // page reloads with a burst in flight
  int web_process_ends = 1;  // the web process ended with a burst in flight
  bool progress = false;   // a line on standard error per step (the long run)
};

// The shell's view: what reached the commands and the services, and their answers.
struct BridgeCounts {
  std::atomic<std::uint64_t> handed{0};    // calls handed on
  std::atomic<std::uint64_t> answered{0};  // first answers
  std::atomic<std::uint64_t> twice{0};     // answers after the first (each one a fault)
  std::atomic<std::uint64_t> dropped{0};   // calls released unanswered (each one a fault)
};

struct BridgeStressReport {
  // The page's view, over the page generations that saw their calls through.
  std::uint64_t page_sent = 0;
  std::uint64_t page_settled = 0;
  std::uint64_t page_unexpected = 0;  // answers other than the call's expected one
  std::string first_unexpected;
  std::uint64_t events_seen = 0;       // echoed events that came back
  std::uint64_t events_out_of_order = 0;
  // The shell's view, once every call handed on was answered.
  std::uint64_t handed = 0;
  std::uint64_t answered = 0;
  std::uint64_t answered_twice = 0;
  std::uint64_t dropped = 0;
  int dialogs_answered = 0;
  int drops_seen = 0;
  int reloads = 0;
  bool alive = false;  // the page answers a call through the bridge at the end
  std::string failure;  // empty: all of the above as it must be
};

class BridgeStressRig {
 public:
  // Sets up the per-user folders, the core and the window with the page (main
  // thread; needs a display and a session bus). Null with `error` on failure.
  static std::unique_ptr<BridgeStressRig> create(std::string* error);
  virtual ~BridgeStressRig() = default;
  virtual BridgeStressReport run(const BridgeStressPlan& plan) = 0;
};

}  // namespace kv::testing
