// What the page's shell services stand on: the main window, the native dialogs,
// the desktop's own services and the process. Each is an interface so that the
// services can be driven by scripted doubles; the GTK forms are in
// gtk_services.h. This header shows no GTK type.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/updater/updater.h"

namespace kv::platform::services {

// The main window, which has no frame of its own: the page's title bar drives it.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void close() = 0;  // as the close button: hidden, the program goes on
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_visible() = 0;
  virtual bool is_focused() = 0;
  virtual void set_focus() = 0;
  // "light", "dark", or none for the system's.
  virtual void set_theme(std::optional<std::string> theme) = 0;
  virtual std::string theme() = 0;  // "light" or "dark"
  virtual void set_background_color(int r, int g, int b, int a) = 0;
  virtual Status start_dragging() = 0;
  virtual std::string title() = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct OpenDialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::string default_path;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;  // a file name, or a path
  std::vector<FileFilter> filters;
};

struct MessageDialogOptions {
  std::string title;
  std::string message;
  std::string kind;          // "info", "warning", "error"
  std::string ok_label;      // empty: the platform's OK
  std::string cancel_label;  // empty: the platform's Cancel
  bool with_cancel = true;
};

// Native dialogs. Each answers once, on the main thread; none = cancelled.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  using PathsDone = std::function<void(std::optional<std::vector<std::string>>)>;
  using PathDone = std::function<void(std::optional<std::string>)>;
  virtual void open(const OpenDialogOptions& options, PathsDone done) = 0;
  virtual void save(const SaveDialogOptions& options, PathDone done) = 0;
  // True when the user chose the OK button.
  virtual void message(const MessageDialogOptions& options, std::function<void(bool)> done) = 0;
};

// The desktop's own services.
class SystemServices {
 public:
  virtual ~SystemServices() = default;
  virtual Status write_clipboard_text(const std::string& text) = 0;
  // Hands a URL (already checked) to the desktop's default handler.
  virtual Status open_url(const std::string& url) = 0;
  // Shows a file in the file manager, or opens its folder.
  virtual Status reveal_item(const std::string& path) = 0;
  // Sends a notification without waiting for the desktop's notification
  // server: `done` runs once, later, with the outcome (no server, or one that
  // does not answer within a bound, is an error the caller logs, not the page's
  // failure).
  virtual void notify(const std::string& title, const std::string& body,
                      std::function<void(Status)> done) = 0;
  // The user's locale as a POSIX name (e.g. "zh_TW.UTF-8"); none when unset.
  virtual std::optional<std::string> posix_locale() = 0;
};

// Ending the program through its own exit path (the exit hold and the final
// exit's steps still run).
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

// The shell's updater is the platform's (platform/updater/updater.h).
using ::kv::updater::DownloadEvent;
using ::kv::updater::UpdateOffer;
using ::kv::updater::Updater;

}  // namespace kv::platform::services
