// A notification server for tests: owns org.freedesktop.Notifications on the
// session bus from its own thread (the shell's main loop may block on a call to
// it), lists the capabilities it is given and records every Notify. A silent
// one answers nothing: it keeps every call unanswered until it goes.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::testing {

// Serves D-Bus calls from a GLib main loop on a private context, while the test reads the results
// from its own thread. The constructor returns once the name is owned or lost, or after 20
// seconds, so a test should check owned() first. Calls reach on_call on the server thread, which
// records them under mu_; notices() and held() hand out copies under the same lock. The destructor
// ends the loop and joins the thread, and run() does the remaining cleanup there.
class RecordingNotificationServer {
 public:
  struct Notice {
    std::string summary;
    std::string body;
  };

  enum class Answers { Always, Never };

  explicit RecordingNotificationServer(std::vector<std::string> capabilities,
                                       Answers answers = Answers::Always)
      : caps_(std::move(capabilities)), answers_(answers) {
    // Started in the body, when the members declared after thread_ exist too: run() uses the
    // mutex, the condition and the state.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return state_ != State::Starting; });
  }

  ~RecordingNotificationServer() {
    {
      std::lock_guard lock(mu_);
      // The quit is queued on ctx_ and not called directly, because one made just before
      // g_main_loop_run would be lost. Holding mu_ keeps the loop alive meanwhile, as run() clears
      // loop_ under it before dropping the loop.
      if (loop_)
        g_main_context_invoke(
            ctx_,
            [](gpointer l) {
              g_main_loop_quit(static_cast<GMainLoop*>(l));
              return G_SOURCE_REMOVE;
            },
            loop_);
    }
    // Joined outside the lock, since run() takes mu_ again after the loop ends and would otherwise
    // deadlock with this thread.
    if (thread_.joinable()) thread_.join();
  }

  // Tells the present state: it turns false again if the name is lost later.
  bool owned() {
    std::lock_guard lock(mu_);
    return state_ == State::Owned;
  }

  std::vector<Notice> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

  // The calls a silent server holds, by method name, in arrival order.
  std::vector<std::string> held() {
    std::lock_guard lock(mu_);
    return held_names_;
  }

 private:
  enum class State { Starting, Owned, Lost };

  // GDBus checks incoming calls against these signatures before on_call sees them, which lets the
  // Notify branch read its arguments by fixed index.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/>"
      "<arg type='s'/><arg type='as'/><arg type='a{sv}'/><arg type='i'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' "
      "direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer self) {
    auto* s = static_cast<RecordingNotificationServer*>(self);
    const std::string m = method;
    // Tested before the method name, so a silent server holds GetCapabilities as well as Notify.
    if (s->answers_ == Answers::Never) {
      std::lock_guard lock(s->mu_);
      s->held_.push_back(inv);  // the invocation's reference is kept
      s->held_names_.push_back(m);
      return;
    }
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : s->caps_) g_variant_builder_add(&b, "s", c.c_str());
      // g_variant_new consumes the builder. With no capabilities the reply is still a valid empty
      // array, as the builder was given its type.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      // "&s" borrows the text from params without copying; the Notice makes its own copies before
      // the call returns.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        // Recorded before the reply is sent, so a client that has its answer can count on the
        // notice being in notices().
        std::lock_guard lock(s->mu_);
        s->notices_.push_back({summary, body});
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "kv", "1", "1.2"));
    } else {
      // CloseNotification is the one listed method left, and it has no out arguments, so the reply
      // is empty.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  void run() {
    ctx_ = g_main_context_new();
    // GDBus delivers callbacks to the context that is the thread's default at registration, so
    // this must precede the registering and owning below.
    g_main_context_push_thread_default(ctx_);
    GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    guint reg = 0, own = 0;
    if (bus) {
      // The object is registered before the name is requested, so that whoever sees the name
      // appear finds the object behind it.
      reg = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
      own = g_bus_own_name_on_connection(
          bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* s = static_cast<RecordingNotificationServer*>(self);
            std::lock_guard lock(s->mu_);
            s->state_ = State::Owned;
            s->cv_.notify_all();
          },
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* s = static_cast<RecordingNotificationServer*>(self);
            std::lock_guard lock(s->mu_);
            s->state_ = State::Lost;
            s->cv_.notify_all();
          },
          this, nullptr);
    } else {
      // Without a bus the state still changes, which ends the constructor's wait at once; the loop
      // runs all the same until the destructor quits it.
      std::lock_guard lock(mu_);
      state_ = State::Lost;
      cv_.notify_all();
      g_clear_error(&err);
    }
    {
      std::lock_guard lock(mu_);
      loop_ = loop;
    }
    g_main_loop_run(loop);
    {
      // Long past the caller's wait: the answers only release the invocations.
      std::lock_guard lock(mu_);
      // Each return call gives up the invocation's reference, so the pointers are dropped right
      // after. held_names_ is left as it was.
      for (GDBusMethodInvocation* inv : held_)
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NoReply",
                                                   "the test server never answers");
      held_.clear();
    }
    // The session connection is shared within the process and may outlive this server, so the name
    // and the object are given back explicitly.
    if (own) g_bus_unown_name(own);
    if (reg) g_dbus_connection_unregister_object(bus, reg);
    if (bus) {
      // Messages are sent asynchronously; the flush gets the error replies out before the
      // reference is dropped.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    {
      std::lock_guard lock(mu_);
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  std::vector<std::string> caps_;
  // Like caps_, read on the server thread without the lock: neither changes after construction.
  Answers answers_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<Notice> notices_;
  std::vector<GDBusMethodInvocation*> held_;
  std::vector<std::string> held_names_;
};

}  // namespace kv::testing
