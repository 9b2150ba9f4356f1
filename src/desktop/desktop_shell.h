// The desktop window layer on GTK 3 and WebKitGTK: the main window "main" with
// the embedded frontend, the command bridge to the page, the tray, exit requests
// and the local-file scheme. This header shows no GTK type.
//
// Threads: create() and run() on the main thread; the window, tray and event
// calls below may come from any thread (they are carried out on the main thread
// and, where they answer, awaited).
//
// The bridge, injected into the top frame of the main window only while it
// shows a page of the app origin (kestrovale://app/):
//   window.__KV_BRIDGE_KEY__: this run's random key
//   window.webkit.messageHandlers.kestrovale.postMessage({key, cmd, args})
//     -> Promise of a JSON text {"ok":true,"value":v} or {"ok":false,"error":e}
//        (e: {code,message} or a text); a wrong key or another frame is refused
//   window.__KV_DELIVER_EVENT__(name, payload): called for each event, in order
//   window.__KV__: invoke(cmd,args) / listen(event,cb) / ready() over the same
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/application_context.h"
#include "app/path_scope.h"
#include "app/run_events.h"
#include "base/result.h"

namespace kv::platform {

// The answer to one invocation: a value, or a rejection (a text or {code, message}).
struct CommandReply {
  bool ok = true;
  nlohmann::json value;
  static CommandReply resolve(nlohmann::json v) { return {true, std::move(v)}; }
  static CommandReply reject(nlohmann::json e) { return {false, std::move(e)}; }
};
using ReplyFn = std::function<void(CommandReply)>;

// The application's commands. `done` may be called from any thread, once.
class CommandInvoker {
 public:
  virtual ~CommandInvoker() = default;
  virtual void invoke(const std::string& name, nlohmann::json args, ReplyFn done) = 0;
};

// The shell's own services, for "plugin:" calls that passed the grant.
class PluginServices {
 public:
  virtual ~PluginServices() = default;
  virtual void call(const std::string& service, const std::string& command, nlohmann::json args,
                    ReplyFn done) = 0;
};

enum class TrayClick { LeftUp, LeftDown, Right, Middle, Double };

struct DesktopShellOptions {
  const app::ApplicationContext* context = nullptr;  // outlives the shell
  CommandInvoker* commands = nullptr;
  PluginServices* plugins = nullptr;                 // null: granted calls are unavailable
  app::RunEvents* run_events = nullptr;
  // Runs once on the main thread when the loop is ready, after the main window exists.
  std::function<void()> on_ready;
  // Called on the main thread when the page reports itself ready.
  std::function<void()> on_page_ready;
};

class DesktopShell : public app::ExitShell {
 public:
  // Initialises GTK; error when there is no display.
  static Result<std::unique_ptr<DesktopShell>> create(DesktopShellOptions options);
  ~DesktopShell() override = default;

  // Runs the event loop until the final exit; returns the exit code.
  virtual int run() = 0;

  virtual bool has_main_window() = 0;
  virtual Status set_main_window_title(const std::string& title) = 0;
  virtual std::optional<bool> main_window_visible() = 0;
  void show_main_window() override = 0;
  // As the window's close button: a close request (hidden while a tray host
  // shows the icon, otherwise an exit request).
  virtual void close_main_window() = 0;
  virtual std::optional<std::string> main_window_title() = 0;
  virtual std::optional<std::pair<int, int>> main_window_size() = 0;
  virtual std::optional<bool> main_window_decorated() = 0;

  // Start-up failed and its dialog is to be all the user sees: the window is
  // hidden and stays so for the rest of the run (a show, the page's focus, the
  // tray, the fallback and a second launch are refused and bring the dialog
  // forward instead), and the page is unloaded and its calls refused, so that
  // nothing behind the dialog pretends to work. Any thread.
  virtual void abandon_start() = 0;
  virtual bool start_abandoned() = 0;

  // Starts the thread that shows the window after `delay` if nothing else did.
  virtual bool start_window_show_fallback(std::chrono::milliseconds delay) = 0;
  // True once the fallback has made its one check (whatever it found).
  virtual bool window_show_fallback_checked() = 0;

  // The tray icon and its menu ("main_window", "quit").
  virtual Status create_tray() = 0;
  virtual Status set_tray_menu_labels(const std::string& main_window, const std::string& quit) = 0;
  // One item's text ("main_window" or "quit").
  virtual Status set_tray_menu_item_text(const std::string& id, const std::string& text) = 0;
  virtual std::optional<std::pair<std::string, std::string>> tray_menu_labels() = 0;
  // The tray's two handlers; the platform tray calls them, tests may too.
  virtual void handle_tray_menu_event(const std::string& id) = 0;
  virtual void handle_tray_icon_event(TrayClick click) = 0;
  // The D-Bus name the tray item is published under ("" when not on a bus).
  virtual std::string tray_bus_name() = 0;
  // Whether a tray host shows the icon. While none does, closing the window is
  // an exit request instead of hiding it (a hidden window could not come back).
  virtual bool tray_hosted() = 0;

  // Events to the page, delivered in the order emitted.
  Status emit_event(const std::string& name, const nlohmann::json& payload) override = 0;
  // The same with the payload already written as JSON text.
  virtual Status emit_event_text(const std::string& name, const std::string& payload_json) = 0;
  // An exit request (tray Quit, the page's process exit, closing the window
  // without a tray host, SIGTERM and SIGINT): held while recording.
  virtual void request_exit(int code) = 0;
  // An exit request with status 0 after which the program starts anew. The
  // restart belongs to this request: held, it is gone, and a later ordinary
  // exit request ends the program.
  virtual void request_restart() = 0;
  // True once the exit that was granted came from request_restart() (main()
  // then starts the program again after the loop has ended).
  virtual bool restart_granted() = 0;
  // True once the final exit has run (its steps done, the loop told to end).
  virtual bool exiting() = 0;

  virtual app::PathScope& asset_scope() = 0;

  // Runs `body` as an async function in the page's top frame and answers its
  // result as JSON text (tests and diagnostics).
  virtual void run_page_script(const std::string& body,
                               std::function<void(Result<std::string>)> done) = 0;
  virtual bool page_ready() = 0;
  // Ends the web process (as a crash would); the page is then reloaded.
  virtual void terminate_web_process() = 0;
  // Iterates the loop until `pred` holds or `timeout` passes (main thread; tests).
  virtual bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) = 0;

  // The GtkWindow and the WebKitWebView, for the page's services (main thread).
  virtual void* native_window() = 0;
  virtual void* native_web_view() = 0;
};

// The app origin's start address, e.g. "kestrovale://app/index.html".
std::string app_url(const std::string& path);

}  // namespace kv::platform
