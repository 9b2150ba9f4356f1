// What happens when something asks the program to end: an exit request is held
// back while a live recording is open (the window is shown and the page asked to
// finish it first); the final exit runs its steps in order on the main thread.
//
//   RunEvents ev;
//   ev.set_recording_presence(live_recording);            // once setup built it
//   if (ev.on_exit_requested(shell)) { /* cancelled */ }
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace kv::app {

// Filled by live recording: whether a recording is open (a paused one counts).
class RecordingPresence {
 public:
  virtual ~RecordingPresence() = default;
  virtual bool has_open_recording() = 0;
};

// The parts of the shell that the exit hold uses.
class ExitShell {
 public:
  virtual ~ExitShell() = default;
  virtual void show_main_window() = 0;
  virtual Status emit_event(const std::string& name, const nlohmann::json& payload) = 0;
};

class RunEvents {
 public:
  void set_recording_presence(std::shared_ptr<RecordingPresence> presence);
  // True when the request must be cancelled (a recording is open).
  bool on_exit_requested(ExitShell& shell);
  // Steps of the final exit, run in the order added (the analytics flush, then
  // the speech-library shutdown).
  void add_final_exit_step(std::function<void()> step);
  void on_exit();

 private:
  std::mutex mu_;
  std::shared_ptr<RecordingPresence> presence_;
  std::vector<std::function<void()>> final_steps_;
};

}  // namespace kv::app
