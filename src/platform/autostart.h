// Start at login. On Linux this is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (~/.config when the variable
// is unset), whose Exec line starts this executable.
//
//   auto autostart =
//   kv::platform::make_xdg_autostart(kv::platform::default_xdg_autostart_options()); if (auto r =
//   autostart->enable(); !r) log(r.error());
//
// Errors are texts for the user's log. The entry is written to a temporary
// file in the same folder and renamed over the old one, so a reader sees the
// old entry or the new one, never a part.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // True when an entry exists and is on (see desktop_entry_is_on).
  virtual Result<bool, std::string> is_enabled() = 0;
  virtual Result<void, std::string> enable() = 0;
  virtual Result<void, std::string> disable() = 0;
};

struct XdgAutostartOptions {
  std::filesystem::path config_home;  // the folder that holds "autostart"
  std::filesystem::path executable;   // what the entry starts
  std::string name;                   // the entry's Name
  std::string identifier;             // the file is "<identifier>.desktop"
};

// $XDG_CONFIG_HOME (or $HOME/.config), /proc/self/exe, the product name and identifier.
XdgAutostartOptions default_xdg_autostart_options();

std::unique_ptr<Autostart> make_xdg_autostart(XdgAutostartOptions options);

// The Exec value that runs `path` with no arguments, quoted and escaped by the
// Desktop Entry rules so that no character of the path (space, quote, '$',
// '`', '\\', '%', line feed, ...) changes the command line. Other control
// characters cannot be written and fail.
Result<std::string, std::string> desktop_entry_exec(std::string_view path);

// Whether an entry with this text starts at login: not when its
// [Desktop Entry] group says Hidden=true, or has X-GNOME-Autostart-enabled
// with any value but true, as a desktop's own switch leaves it (the last
// value of a key counts; "1" is true as well).
bool desktop_entry_is_on(std::string_view text);

// The whole entry file.
Result<std::string, std::string> desktop_entry_text(const XdgAutostartOptions& options);

std::filesystem::path autostart_entry_path(const XdgAutostartOptions& options);

}  // namespace kv::platform
