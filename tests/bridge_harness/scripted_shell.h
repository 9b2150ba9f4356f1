// The ports under the harness's real ShellServices: a window whose visible and
// focused states the test sets, dialogs that answer from queues the test fills,
// and desktop and process services that record what the page asked and do
// nothing. Thread-safe: the HTTP workers call in from several threads.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/services/shell_services.h"
#include "scripted_updater.h"

namespace kv::app {
class PathOpener;
}

namespace kv::bridge_harness {

class ScriptedShell {
 public:
  explicit ScriptedShell(std::optional<std::string> posix_locale)
      : posix_locale_(std::move(posix_locale)) {}

  // The four ports for ShellServices::bind (they refer back to this object).
  platform::services::ShellPorts ports();
  // The core's opener (folders shown in the file manager); it notes the paths in "opened".
  std::shared_ptr<app::PathOpener> path_opener();

  // {"open": [paths] | null, "save": path | null, "message": bool}: one answer
  // queued for the next dialog of that kind; an empty queue answers "cancelled".
  bool queue_dialog_answer(const nlohmann::json& request);
  // {"visible": bool, "focused": bool}; either may be left out.
  void set_window(const nlohmann::json& request);
  // What was asked of the dialogs, the desktop and the process, in order.
  nlohmann::json record();
  // The updater the ports carry (scripted by the test).
  ScriptedUpdater& updater() { return *updater_; }

 private:
  friend class ScriptedWindow;
  friend class ScriptedDialogs;
  friend class RecordingSystem;
  friend class RecordingProcess;
  friend class RecordingOpener;

  std::mutex mu_;
  std::optional<std::string> posix_locale_;
  bool visible_ = false;
  bool focused_ = false;
  bool maximized_ = false;
  std::deque<std::optional<std::vector<std::string>>> open_answers_;
  std::deque<std::optional<std::string>> save_answers_;
  std::deque<bool> message_answers_;
  nlohmann::json dialogs_ = nlohmann::json::array();
  nlohmann::json notifications_ = nlohmann::json::array();
  nlohmann::json clipboard_ = nlohmann::json::array();
  nlohmann::json urls_ = nlohmann::json::array();
  nlohmann::json revealed_ = nlohmann::json::array();
  nlohmann::json opened_ = nlohmann::json::array();
  nlohmann::json process_ = nlohmann::json::array();
  std::shared_ptr<ScriptedUpdater> updater_ = std::make_shared<ScriptedUpdater>();
};

}  // namespace kv::bridge_harness
