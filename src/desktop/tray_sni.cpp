/*
 * Exports a tray item on the session bus, publishes its menu through libdbusmenu and registers it
 * with the watcher. Setup builds the menu, connects, exports the object, asks for a bus name and
 * only then registers, so a host that hears of the item can already query it. Host clicks travel
 * back through static callbacks, which receive the object as user data, to the handlers in the
 * options. Registration replies, watcher signals and the watcher's arrival or departure all end in
 * one hosted flag, whose changes are reported to the owner. Without a bus, setup still succeeds
 * and the labels can be read and changed.
 */
#include "desktop/tray_sni.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <map>
#include <string_view>

#include <fmt/core.h>

#include "base/log.h"

namespace kv::platform {
namespace {

constexpr const char* kTarget = "kestrovale_lib::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// A property added here also needs a branch in on_property, and a method one in on_method if it
// should do anything. GDBus rejects names that are not declared here before they reach those
// callbacks.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

class SniTrayImpl final : public SniTray {
 public:
  explicit SniTrayImpl(Options o) : o_(std::move(o)) {}

  // Also runs after init failed or found no bus, so the bus steps check what was acquired. The
  // name watch and the signal subscription go first, since their callbacks use this object.
  ~SniTrayImpl() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (conn_ && host_signal_id_) g_dbus_connection_signal_unsubscribe(conn_, host_signal_id_);
    if (conn_ && owns_name_)
      g_dbus_connection_call(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", bus_name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    if (conn_ && reg_id_) g_dbus_connection_unregister_object(conn_, reg_id_);
    // Replies still queued (the host's menu click that quit the program) and the
    // name release go out before the process can end.
    if (conn_) g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    for (auto& [id, item] : items_) g_object_unref(item);
    if (root_) g_object_unref(root_);
    if (server_) g_object_unref(server_);
    if (info_) g_dbus_node_info_unref(info_);
    if (conn_) g_object_unref(conn_);
  }

  Status init() {
    // The menu exists whether or not a bus does: its labels are our state.
    root_ = dbusmenu_menuitem_new();
    // The dbusmenu protocol keeps id 0 for the root, so items count from 1: three items get 1, 2
    // and 3.
    int next = 1;
    for (const TrayMenuItem& it : o_.items) {
      DbusmenuMenuitem* mi = dbusmenu_menuitem_new_with_id(next++);
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, it.label.c_str());
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      // The item owns this copy of the string id and frees it with itself; on_item_activated reads
      // it back under the same key.
      g_object_set_data_full(G_OBJECT(mi), "kv-id", g_strdup(it.id.c_str()), g_free);
      g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(&SniTrayImpl::on_item_activated), this);
      dbusmenu_menuitem_child_append(root_, mi);
      items_[it.id] = mi;
    }

    GError* err = nullptr;
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!conn_) {
      KV_WARN(kTarget, "[app][tray] host_unavailable error={}",
              log::cut(err ? err->message : "no bus"));
      g_clear_error(&err);
      // A missing bus is not an error: the menu above is complete, bus_name() is empty and
      // hosted() stays false.
      return {};
    }
    server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(server_, root_);

    info_ = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (!info_) {
      Status s = plain_error(fmt::format("tray introspection: {}", err->message));
      g_clear_error(&err);
      return s;
    }
    // There is no setter, since kIntrospection declares every property read-only.
    static const GDBusInterfaceVTable vtable = {&SniTrayImpl::on_method, &SniTrayImpl::on_property,
                                                nullptr, {}};
    reg_id_ = g_dbus_connection_register_object(conn_, kItemPath, info_->interfaces[0], &vtable,
                                                this, nullptr, &err);
    if (!reg_id_) {
      Status s = plain_error(fmt::format("tray object: {}", err->message));
      g_clear_error(&err);
      return s;
    }
    // Process 4242 gets org.kde.StatusNotifierItem-4242-1. The suffix is fixed, so a second tray
    // in the same process would form the same name.
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", getpid());
    // The name is ours before any host hears of it.
    GVariant* owned = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!owned) {
      KV_WARN(kTarget, "[app][tray] name_unavailable error={}",
              log::cut(err ? err->message : "unknown"));
      g_clear_error(&err);
    } else {
      g_variant_unref(owned);
      owns_name_ = true;
    }
    // Hosts coming and going behind the watcher change who holds the item.
    host_signal_id_ = g_dbus_connection_signal_subscribe(
        conn_, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant*, gpointer self) {
          // The subscription names no member, so other signals of the watcher's interface arrive
          // here too and are passed over.
          const std::string_view s = signal;
          if (s == "StatusNotifierHostRegistered" || s == "StatusNotifierHostUnregistered")
            static_cast<SniTrayImpl*>(self)->refresh_host();
        },
        this, nullptr);
    register_with_host(/*log_missing=*/true);
    // A tray host that starts later gets the item too; one that leaves drops it.
    watch_id_ = g_bus_watch_name_on_connection(
        conn_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          auto* t = static_cast<SniTrayImpl*>(self);
          // The watch also reports a watcher that was there before it began, and registered_ stops
          // a second registration then. After a watcher restart the handler below has cleared the
          // flag, so the item registers again.
          if (!t->registered_) t->register_with_host(false);
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* t = static_cast<SniTrayImpl*>(self);
          // Warns only when a host is lost; a watcher absent from the start was already logged by
          // the first registration.
          if (t->hosted_)
            KV_WARN(kTarget, "[app][tray] host_unavailable error=the watcher left the bus");
          t->registered_ = false;
          t->set_hosted(false);
        },
        this, nullptr);
    return {};
  }

  Status set_label(const std::string& id, const std::string& label) override {
    auto it = items_.find(id);
    if (it == items_.end()) return plain_error(fmt::format("no tray menu item {}", id));
    if (!dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str()))
      return plain_error(fmt::format("cannot set the text of tray menu item {}", id));
    return {};
  }

  // An unknown id and an item without a label both give an empty string.
  std::string label(const std::string& id) override {
    auto it = items_.find(id);
    if (it == items_.end()) return {};
    const char* l = dbusmenu_menuitem_property_get(it->second, DBUSMENU_MENUITEM_PROP_LABEL);
    return l ? l : "";
  }

  std::string bus_name() override { return conn_ ? bus_name_ : std::string(); }

  bool hosted() override { return hosted_; }

 private:
  // Blocks the calling thread for up to two seconds, and refresh_host can add two more.
  // NO_AUTO_START keeps the call from launching a watcher through bus activation.
  void register_with_host(bool log_missing) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        conn_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
        nullptr, &err);
    if (r) {
      g_variant_unref(r);
      // Must be set before refresh_host, which returns at once while it is false.
      registered_ = true;
      KV_INFO(kTarget, "[app][tray] registered name={}", bus_name_);
      refresh_host();
    } else {
      registered_ = false;
      if (log_missing)
        KV_WARN(kTarget, "[app][tray] host_unavailable error={}",
                log::cut(err ? err->message : "unknown"));
      set_hosted(false);
    }
    g_clear_error(&err);
  }

  // Asks the watcher whether any host is registered; a watcher that does not
  // say is taken at its word of having taken the item.
  void refresh_host() {
    if (!registered_) return;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        conn_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
    // Stays true when the call fails, times out or yields something other than a boolean; only an
    // explicit false clears it.
    bool host = true;
    if (r) {
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(v);
      g_variant_unref(v);
      g_variant_unref(r);
    }
    g_clear_error(&err);
    // Warns on the first answer and on each loss, not on repeats. Answers of false, false, true,
    // false warn at the first and the last: the second finds hosted_ false and host_known_ true.
    if (!host && (hosted_ || !host_known_))
      KV_WARN(kTarget, "[app][tray] host_unavailable error=the watcher has no host");
    host_known_ = true;
    set_hosted(host);
  }

  // The flag changes before the callback, so hosted() called from inside it gives the new value.
  // The first call can come during create(), before the caller holds the tray.
  void set_hosted(bool hosted) {
    if (hosted == hosted_) return;
    hosted_ = hosted;
    if (o_.on_hosted) o_.on_hosted(hosted);
  }

  static void on_item_activated(DbusmenuMenuitem* mi, guint, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kv-id"));
    auto* t = static_cast<SniTrayImpl*>(self);
    if (id && t->o_.on_menu) t->o_.on_menu(id);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* inv,
                        gpointer self) {
    auto* t = static_cast<SniTrayImpl*>(self);
    const std::string m = method;
    // Activate is the host's left click (delivered on release); the others do nothing.
    if (m == "Activate" && t->o_.on_icon) t->o_.on_icon(TrayClick::LeftUp);
    // None of the four declared methods returns anything, so an empty reply suits them all,
    // ignored ones included; without it the host would wait for its timeout. It goes out after
    // on_icon returns.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer self) {
    auto* t = static_cast<SniTrayImpl*>(self);
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(t->o_.id.c_str());
    if (p == "Title") return g_variant_new_string(t->o_.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "IconPixmap") return t->pixmaps();
    if (p == "ToolTip") {
      // An empty pixmap list. g_variant_new consumes the builder, so it is neither ended nor
      // cleared here. The tooltip text goes into the title slot, after the icon name and pixmaps.
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &b, t->o_.tooltip.c_str(), "");
    }
    return nullptr;
  }

  // The icon as ARGB32 in network byte order, as the protocol wants.
  GVariant* pixmaps() {
    // Moves alpha to the front byte by byte, so the machine's endianness does not matter: 11 22 33
    // FF becomes FF 11 22 33. Trailing bytes short of a whole pixel stay zero; with 10 bytes, only
    // the pixels at 0 and 4 are converted.
    std::vector<std::uint8_t> argb(o_.icon_rgba.size());
    for (std::size_t i = 0; i + 3 < o_.icon_rgba.size(); i += 4) {
      argb[i] = o_.icon_rgba[i + 3];
      argb[i + 1] = o_.icon_rgba[i];
      argb[i + 2] = o_.icon_rgba[i + 1];
      argb[i + 3] = o_.icon_rgba[i + 2];
    }
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(&b, "(ii@ay)", o_.icon_width, o_.icon_height, bytes);
    return g_variant_builder_end(&b);
  }

  // icon_rgba in here is a span, not a copy: its pixels must outlive the tray, because they are
  // read whenever a host asks for the icon.
  Options o_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  // Holds the creation reference of each item, released in the destructor.
  std::map<std::string, DbusmenuMenuitem*> items_;
  guint reg_id_ = 0, watch_id_ = 0, host_signal_id_ = 0;
  bool owns_name_ = false;
  bool registered_ = false;  // the watcher took the item
  bool hosted_ = false;
  bool host_known_ = false;
  std::string bus_name_;
};

}  // namespace

Result<std::unique_ptr<SniTray>> SniTray::create(Options options) {
  // Built on the heap before init, because init hands out its address to callbacks. If init fails,
  // the destructor releases whatever was set up so far.
  auto t = std::make_unique<SniTrayImpl>(std::move(options));
  KV_TRY_STATUS(t->init());
  return std::unique_ptr<SniTray>(std::move(t));
}

}  // namespace kv::platform
