// The tray icon as a StatusNotifierItem of our own on the session bus, with its
// menu published through libdbusmenu. A left click reaches us as `Activate`; the
// host shows the menu itself on a right click. With no session bus or no tray
// host the item still exists and its handlers still work: the host is simply
// missing (logged once). Whether a host holds the item is tracked for the
// window's close policy: a watcher that took the item and reports a host (or
// says nothing about hosts) holds it; a watcher leaving the bus, or reporting
// its last host gone, drops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "desktop/desktop_shell.h"

namespace kv::platform {

struct TrayMenuItem {
  std::string id;
  std::string label;
};

class SniTray {
 public:
  struct Options {
    std::string id;       // the application identifier
    std::string title;    // "Kestrovale"
    std::string tooltip;  // "Kestrovale"
    std::span<const std::uint8_t> icon_rgba;
    int icon_width = 0, icon_height = 0;
    std::vector<TrayMenuItem> items;
    std::function<void(TrayClick)> on_icon;
    std::function<void(const std::string&)> on_menu;
    // Called on the main thread whenever hosted() changes.
    std::function<void(bool)> on_hosted;
  };
  // Main thread only.
  static Result<std::unique_ptr<SniTray>> create(Options options);
  virtual ~SniTray() = default;
  virtual Status set_label(const std::string& id, const std::string& label) = 0;
  virtual std::string label(const std::string& id) = 0;
  virtual std::string bus_name() = 0;
  // Whether a tray host currently shows the item (main thread).
  virtual bool hosted() = 0;
};

}  // namespace kv::platform
