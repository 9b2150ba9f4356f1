// Temporary stand-in until the headless core lands: the few settings commands the shell
// of the page calls, answered from memory the way the settings commands answer them.
#include "core_backend.h"

#include <mutex>

namespace kv::bridge_harness {
namespace {

class StandInCore final : public CoreBackend {
 public:
  CoreReply invoke(const std::string& command, const nlohmann::json& args) override {
    std::lock_guard lock(mu_);
    if (command == "get_ui_locale") return {true, ui_locale_};
    if (command == "set_ui_locale") {
      if (!args.contains("uiLocale") || !args["uiLocale"].is_string())
        return {false, "invalid args `uiLocale` for command `set_ui_locale`: missing or not text"};
      ui_locale_ = args["uiLocale"];
      return {true, ui_locale_};
    }
    if (command == "get_ui_theme") return {true, ui_theme_};
    if (command == "set_ui_theme") {
      const auto v = args.value("uiTheme", nlohmann::json());
      if (!(v == "system" || v == "light" || v == "dark"))
        return {false, "invalid args `uiTheme` for command `set_ui_theme`: unknown variant"};
      ui_theme_ = v;
      return {true, ui_theme_};
    }
    if (command == "set_tray_menu_labels") {
      if (!args.contains("mainWindow") || !args["mainWindow"].is_string() ||
          !args.contains("quit") || !args["quit"].is_string())
        return {false, "invalid args for command `set_tray_menu_labels`"};
      return {true, nullptr};
    }
    return {false, "Command " + command + " not found"};
  }
  void set_event_sink(EventSink sink) override { sink_ = std::move(sink); }

 private:
  std::mutex mu_;
  nlohmann::json ui_locale_ = "system";
  nlohmann::json ui_theme_ = "system";
  EventSink sink_;
};

}  // namespace

std::unique_ptr<CoreBackend> make_core_backend(const CoreOptions&) {
  return std::make_unique<StandInCore>();
}

}  // namespace kv::bridge_harness
