// The long run of the bridge's load in the real window (tests/desktop/bridge_stress.h):
// 100,000 calls with the dialogs, drags, reloads and ended web processes in
// between. Run under a display and a session bus, ideally with WebKit's own
// allocator off and the sanitizers on, so that every free is checked:
//   Malloc=1 dbus-run-session -- xvfb-run -n 99 build-sanitize/bench/bench_bridge_stress
// Prints the counts and the time; exits 1 when a call was not settled once or
// the page stopped answering. Optional first argument: the number of calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/desktop/bridge_stress.h"

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  kv::testing::BridgeStressPlan plan;
  plan.at_once = static_cast<int>(std::clamp(calls / 20, 10L, 5000L));
  plan.burst_size = static_cast<int>(std::clamp(calls / 100, 10L, 1000L));
  plan.bursts = static_cast<int>(std::max(1L, (calls - 2 * plan.at_once) / plan.burst_size));
  plan.dialog_rounds = std::max(1, plan.bursts / 10);
  plan.drags = std::max(1, plan.bursts / 20);
  plan.reloads = std::max(1, plan.bursts / 20);
  plan.web_process_ends = std::max(1, plan.bursts / 30);
  plan.progress = true;

  const auto t0 = std::chrono::steady_clock::now();
  std::string error;
  auto rig = kv::testing::BridgeStressRig::create(&error);
  if (!rig) {
    std::fprintf(stderr, "set-up failed: %s\n", error.c_str());
    return 1;
  }
  const auto t1 = std::chrono::steady_clock::now();
  const kv::testing::BridgeStressReport r = rig->run(plan);
  const auto t2 = std::chrono::steady_clock::now();
  const double setup_s = std::chrono::duration<double>(t1 - t0).count();
  const double run_s = std::chrono::duration<double>(t2 - t1).count();
  std::printf("plan: %d at once (twice), %d bursts of %d, %d dialog rounds, %d drags, %d reloads, "
              "%d web process ends\n",
              plan.at_once, plan.bursts, plan.burst_size, plan.dialog_rounds, plan.drags,
              plan.reloads, plan.web_process_ends);
  std::printf("page: %llu sent, %llu settled, %llu unexpected%s%s\n",
              static_cast<unsigned long long>(r.page_sent),
              static_cast<unsigned long long>(r.page_settled),
              static_cast<unsigned long long>(r.page_unexpected),
              r.first_unexpected.empty() ? "" : ", first: ", r.first_unexpected.c_str());
  std::printf("events: %llu seen, %llu out of order\n",
              static_cast<unsigned long long>(r.events_seen),
              static_cast<unsigned long long>(r.events_out_of_order));
  std::printf("shell: %llu handed on, %llu answered, %llu answered again, %llu dropped\n",
              static_cast<unsigned long long>(r.handed),
              static_cast<unsigned long long>(r.answered),
              static_cast<unsigned long long>(r.answered_twice),
              static_cast<unsigned long long>(r.dropped));
  std::printf("dialogs answered: %d, drops seen: %d, reloads: %d, alive: %s\n",
              r.dialogs_answered, r.drops_seen, r.reloads, r.alive ? "yes" : "no");
  std::printf("time: set-up %.1f s, run %.1f s, %.0f page calls/s\n", setup_s, run_s,
              run_s > 0 ? static_cast<double>(r.page_sent) / run_s : 0.0);
  std::printf("result: %s\n", r.failure.empty() ? "ok" : r.failure.c_str());
  return r.failure.empty() ? 0 : 1;
}
