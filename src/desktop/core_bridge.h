// The desktop window layer over the headless core: the page's commands go to
// the core's dispatcher, the core's events to the page, and the core's tray
// state retitles the tray's menu.
//
//   CoreCommands commands(core);                       // DesktopShellOptions::commands
//   core.app().events().add_sink(std::make_shared<ShellEventSink>(*shell));
//   core.create_tray_state(std::make_shared<ShellTrayView>(*shell));
#pragma once

#include "app_core.h"
#include "desktop/desktop_shell.h"
#include "events/event_channel.h"
#include "tray/tray_menu_items.h"

namespace kv::platform {

class CoreCommands : public CommandInvoker {
 public:
  explicit CoreCommands(AppCore& core) : core_(core) {}
  void invoke(const std::string& name, nlohmann::json args, ReplyFn done) override;

 private:
  AppCore& core_;
};

class ShellEventSink : public events::EventSink {
 public:
  explicit ShellEventSink(DesktopShell& shell) : shell_(shell) {}
  void deliver(const std::string& event, const std::string& payload_json) override;

 private:
  DesktopShell& shell_;
};

class ShellTrayView : public tray::TrayMenuView {
 public:
  explicit ShellTrayView(DesktopShell& shell) : shell_(shell) {}
  Result<void, std::string> set_item_text(std::string_view id, const std::string& text) override;

 private:
  DesktopShell& shell_;
};

}  // namespace kv::platform
