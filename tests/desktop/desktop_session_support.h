// What a desktop session gives a program, for the desktop tests: a private
// session bus, a scripted tray watcher on it, the window manager's close, and
// the accessibility tree through which a user's screen reader (and these
// tests) read and press a dialog.
#pragma once

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_test_support.h"

namespace kv::testing {

inline std::map<std::string, std::string> inherited_env() {
  std::map<std::string, std::string> e;
  for (char** p = environ; *p; ++p) {
    const std::string kv = *p;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) e[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return e;
}

// A session bus of the test's own (a dbus-daemon with the session
// configuration), so that what a test puts on it is seen by no other test.
class PrivateBus {
 public:
  PrivateBus()
      : daemon_("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"},
                inherited_env()) {
    if (!daemon_.wait_for("\n", std::chrono::seconds(30))) return;
    const std::string out = daemon_.output();
    address_ = out.substr(0, out.find('\n'));
  }
  // "" when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  Child daemon_;
  std::string address_;
};

// A StatusNotifierWatcher as a tray host's desktop runs it: it owns the
// watcher's name, takes items and reports whether a host is registered. It
// answers on a thread of its own. `address` "": the session bus.
class ScriptedWatcher {
 public:
  explicit ScriptedWatcher(std::string address = {}, bool host = true) : host_(host) {
    thread_ = std::thread([this, address = std::move(address)] { run(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  ~ScriptedWatcher() {
    {
      std::lock_guard lock(mu_);
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  // Whether it owns the watcher's name.
  bool owns_name() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // A host comes or goes, with the signal a watcher sends for it.
  void set_host(bool host) {
    host_ = host;
    std::lock_guard lock(mu_);
    if (conn_)
      g_dbus_connection_emit_signal(
          conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
          host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
          nullptr);
  }

 private:
  static constexpr const char* kXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)XML";

  void run(const std::string& given) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    std::string address = given;
    if (address.empty()) {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      address = a ? a : "";
      g_free(a);
    }
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool owned = false;
    if (conn && info) {
      static const GDBusInterfaceVTable vtable = {
          &ScriptedWatcher::on_method, &ScriptedWatcher::on_property, nullptr, {}};
      g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned = code == 1;  // the primary owner
        g_variant_unref(r);
      }
    }
    {
      std::lock_guard lock(mu_);
      loop_ = loop;
      conn_ = conn;
      owned_ = owned;
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop);
    {
      std::lock_guard lock(mu_);
      loop_ = nullptr;
      conn_ = nullptr;
    }
    if (conn) {
      // Leaving the bus gives the name up, as a watcher that stops would.
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (info) g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void on_method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer self) {
    auto* w = static_cast<ScriptedWatcher*>(self);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      const std::string name = service && service[0] != '/' ? service : sender;
      {
        // An item registered again is the same item.
        std::lock_guard lock(w->mu_);
        if (std::find(w->items_.begin(), w->items_.end(), name) == w->items_.end())
          w->items_.push_back(name);
      }
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", name.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer self) {
    auto* w = static_cast<ScriptedWatcher*>(self);
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(w->host_.load());
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
      std::lock_guard lock(w->mu_);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& i : w->items_) g_variant_builder_add(&b, "s", i.c_str());
      return g_variant_builder_end(&b);
    }
    return nullptr;
  }

  std::atomic<bool> host_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::vector<std::string> items_;
};

// Polls `pred` until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The window manager's close of the window named `name`: WM_DELETE_WINDOW, as
// a desktop sends it for the title bar's close or Alt+F4. False: no such window.
bool send_window_close(const std::string& name);

// A top-level window as the X server has it (no window manager runs under
// Xvfb: the program's windows are the root window's own children).
struct XTopLevel {
  unsigned long id = 0;
  long pid = 0;           // _NET_WM_PID; 0 when unset
  bool viewable = false;  // mapped, and so on screen
  bool dialog = false;    // _NET_WM_WINDOW_TYPE_DIALOG
  int width = 0, height = 0;
};

// One connection to the X server, kept for a test's length. Xvfb may refuse
// a connection made while another client connects, so a test that watches
// the screen opens this before it starts the program, and polls through it
// rather than connecting for each look.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool connected() const { return display_ != nullptr; }
  // The root window's children, bottom to top in stacking order.
  std::vector<XTopLevel> top_levels();

 private:
  void* display_ = nullptr;  // Display*
};

// A dialog of process `pid` as the accessibility tree shows it.
struct AccessibleDialog {
  std::vector<std::string> texts;    // its labels
  std::vector<std::string> buttons;  // its push buttons' names
  bool pressed = false;              // its first button was pressed
};

namespace detail {
inline std::string atspi_name(AtspiAccessible* a) {
  gchar* n = atspi_accessible_get_name(a, nullptr);
  std::string s = n ? n : "";
  g_free(n);
  return s;
}

inline void collect(AtspiAccessible* node, AccessibleDialog& out, AtspiAccessible** first_button,
                    int depth) {
  if (depth > 30) return;
  const AtspiRole role = atspi_accessible_get_role(node, nullptr);
  if (role == ATSPI_ROLE_LABEL) out.texts.push_back(atspi_name(node));
  if (role == ATSPI_ROLE_PUSH_BUTTON) {
    out.buttons.push_back(atspi_name(node));
    if (!*first_button) *first_button = static_cast<AtspiAccessible*>(g_object_ref(node));
  }
  const gint n = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!c) continue;
    collect(c, out, first_button, depth + 1);
    g_object_unref(c);
  }
}
}  // namespace detail

// Looks once for an alert or dialog window of process `pid`; `press` presses
// its first button as a user's click would. The first look finds the
// accessibility bus, reading the X root window: a test makes it before it
// starts the program (see XServer on why).
inline std::optional<AccessibleDialog> find_accessible_dialog(pid_t pid, bool press) {
  static const bool ready = [] {
    atspi_init();
    return true;
  }();
  (void)ready;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::nullopt;
  atspi_accessible_clear_cache(desktop);
  std::optional<AccessibleDialog> found;
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      const gint windows = atspi_accessible_get_child_count(app, nullptr);
      for (gint w = 0; w < windows && !found; ++w) {
        AtspiAccessible* win = atspi_accessible_get_child_at_index(app, w, nullptr);
        if (!win) continue;
        const AtspiRole role = atspi_accessible_get_role(win, nullptr);
        if (role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_DIALOG) {
          AccessibleDialog d;
          AtspiAccessible* button = nullptr;
          detail::collect(win, d, &button, 0);
          if (press && button)
            d.pressed = atspi_action_do_action(ATSPI_ACTION(button), 0, nullptr) != FALSE;
          if (button) g_object_unref(button);
          found = d;
        }
        g_object_unref(win);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// Waits for the dialog of `pid` that has a label containing `needle`, presses
// its button and answers what it showed (nullopt: none within `timeout`).
inline std::optional<AccessibleDialog> press_accessible_dialog(pid_t pid, const std::string& needle,
                                                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto d = find_accessible_dialog(pid, false)) {
      for (const std::string& t : d->texts)
        if (t.find(needle) != std::string::npos) return find_accessible_dialog(pid, true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

}  // namespace kv::testing
