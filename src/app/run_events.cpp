/*
 * Decides whether an exit request is cancelled and runs the queued closing steps once the exit is
 * final. The presence and the steps are copied or taken under the mutex and then called without
 * it, so a callback may call back into the object without deadlocking.
 */
#include "app/run_events.h"

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace kv::app {

void RunEvents::set_recording_presence(std::shared_ptr<RecordingPresence> presence) {
  std::lock_guard lock(mu_);
  presence_ = std::move(presence);
}

bool RunEvents::on_exit_requested(ExitShell& shell) {
  std::shared_ptr<RecordingPresence> presence;
  {
    std::lock_guard lock(mu_);
    presence = presence_;
  }
  if (!presence || !presence->has_open_recording()) return false;
  KV_INFO("kestrovale_lib", "[recording][event] exit_held");
  shell.show_main_window();
  if (Status s = shell.emit_event("recording://exit-requested", nullptr); !s)
    KV_WARN("kestrovale_lib", "[recording][event] emit_failed error={}", s.error().message());
  return true;
}

void RunEvents::add_final_exit_step(std::function<void()> step) {
  std::lock_guard lock(mu_);
  final_steps_.push_back(std::move(step));
}

void RunEvents::on_exit() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(mu_);
    // The swap empties the list, so a second call does not repeat these steps.
    steps.swap(final_steps_);
  }
  for (auto& step : steps) step();
}

}  // namespace kv::app
