// GTK 3 + WebKitGTK 4.1 implementation of the desktop window layer.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <openssl/rand.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "assets/asset_serving.h"
#include "dispatcher/dispatcher.h"
#include "base/log.h"
#include "platform/byte_range.h"
#include "desktop/desktop_shell.h"
#include "desktop/admitted_file.h"
#include "desktop/local_file_route.h"
#include "desktop/startup_failure_dialog.h"
#include "desktop/tray_sni.h"
#include "runtime/runtime.h"

namespace kv::platform {
namespace {

constexpr const char* kTarget = "kestrovale_lib";
constexpr const char* kScheme = "kestrovale";
constexpr const char* kOrigin = "kestrovale://app";
constexpr const char* kAssetScheme = "asset";
constexpr const char* kHandler = "kestrovale";

std::thread::id g_main_thread;

// Queues `fn` on the default main context. An attached source is always run by
// the thread that iterates the loop; g_main_context_invoke would instead run it
// at once on the calling thread whenever no thread holds the context (between
// two iterations), which puts GTK calls on the wrong thread.
void queue_on_main(GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, fn, data, destroy);
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

// Runs `fn` on the main thread and waits for it; directly when already there.
template <class F>
auto on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (std::this_thread::get_id() == g_main_thread) return fn();
  struct Box {
    F fn;
    std::promise<R> done;
  };
  auto* box = new Box{std::move(fn), {}};
  auto fut = box->done.get_future();
  queue_on_main(
      [](gpointer p) -> gboolean {
        auto* b = static_cast<Box*>(p);
        if constexpr (std::is_void_v<R>) {
          b->fn();
          b->done.set_value();
        } else {
          b->done.set_value(b->fn());
        }
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<Box*>(p); });
  return fut.get();
}

// Posts `fn` to the main loop without waiting.
void post_main(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  queue_on_main(
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// When the web process gives memory back: WebKit measures its footprint (its
// private dirty pages) against this limit and, past the strict share, frees
// its caches, collects and drops compiled code; past the conservative share it
// keeps less cached. The pages rest near 50 MB; a long transcript can take
// several times that, and the release then bounds it (WebKit's default limit
// is a share of the machine's memory, up to 3 GB).
WebKitMemoryPressureSettings* web_process_memory_pressure() {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, 256);
  webkit_memory_pressure_settings_set_conservative_threshold(s, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(s, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(s, 10.0);
  return s;
}

std::string random_key() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The kernel's generator is the fallback; a key is never left predictable.
    std::ifstream u("/dev/urandom", std::ios::binary);
    u.read(reinterpret_cast<char*>(raw), sizeof raw);
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  const std::string_view u(uri);
  const std::string_view o(kOrigin);
  return u.size() >= o.size() + 1 && u.substr(0, o.size()) == o && u[o.size()] == '/';
}

// Injected at document start into the top frame of app pages only: the key, the
// default event entry (the frontend replaces it with its own) and a small helper
// over the same protocol for pages without a bridge module of their own. Media
// elements take admitted files from `media_base` (empty: the local-file scheme).
std::string bridge_script(const std::string& key, const std::string& media_base) {
  return fmt::format(R"JS((() => {{
  if (window.__KV_BRIDGE_KEY__) return;
  const key = {};
  Object.defineProperty(window, '__KV_BRIDGE_KEY__', {{value: key, writable: false, configurable: false}});
  if ({}) Object.defineProperty(window, '__KV_LOCAL_FILE_BASE__', {{value: {}, writable: false, configurable: false}});
  const handler = window.webkit.messageHandlers.{};
  const listeners = new Map();
  const post = (cmd, args) => handler.postMessage({{key, cmd: String(cmd), args: args === undefined ? {{}} : args}});
  const emit = (event, payload) => {{
    const s = listeners.get(event);
    if (!s) return;
    for (const cb of Array.from(s)) {{ try {{ cb({{event, payload}}); }} catch (e) {{ console.error(e); }} }}
  }};
  window.__KV_DELIVER_EVENT__ = emit;
  const api = {{
    invoke(cmd, args) {{
      return post(cmd, args).then((t) => {{
        const r = typeof t === 'string' ? JSON.parse(t) : t;
        if (r && r.ok) return r.value;
        throw (r ? r.error : 'bridge failure');
      }});
    }},
    listen(event, cb) {{
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => {{ const s = listeners.get(event); if (s) s.delete(cb); }};
    }},
    ready() {{ return post('__ready__', {{}}); }},
  }};
  Object.defineProperty(window, '__KV__', {{value: Object.freeze(api), writable: false, configurable: false}});
}})();)JS",
                     nlohmann::json(key).dump(), media_base.empty() ? "false" : "true",
                     nlohmann::json(media_base).dump(), kHandler);
}

void finish_error(WebKitURISchemeRequest* req, int status, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, "text/plain");
  // The page reads the status of a refused local file too.
  SoupMessageHeaders* hdr = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(hdr, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(resp, hdr);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(s);
  g_bytes_unref(bytes);
}

class GtkDesktopShell final : public DesktopShell {
 public:
  explicit GtkDesktopShell(DesktopShellOptions o) : o_(std::move(o)), key_(random_key()) {}

  ~GtkDesktopShell() override {
    *alive_ = false;
    for (guint id : signal_sources_) g_source_remove(id);
    tray_.reset();
    if (window_) gtk_widget_destroy(window_);
  }

  Status init() {
    const app::WindowConfig& wc = o_.context->config.windows.at(0);
    label_ = wc.label;
    build_web_context();
    build_window(wc);
    watch_signals();
    return {};
  }

  int run() override {
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* s = static_cast<GtkDesktopShell*>(self);
          if (s->o_.on_ready) s->o_.on_ready();
          return G_SOURCE_REMOVE;
        },
        this);
    running_ = true;
    gtk_main();
    running_ = false;
    return exit_code_;
  }

  bool has_main_window() override {
    return on_main([this] { return window_ != nullptr; });
  }

  Status set_main_window_title(const std::string& title) override {
    return on_main([&]() -> Status {
      if (!window_) return plain_error("window not found");
      gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
      return {};
    });
  }

  std::optional<std::string> main_window_title() override {
    return on_main([this]() -> std::optional<std::string> {
      if (!window_) return std::nullopt;
      const char* t = gtk_window_get_title(GTK_WINDOW(window_));
      return std::string(t ? t : "");
    });
  }

  std::optional<std::pair<int, int>> main_window_size() override {
    return on_main([this]() -> std::optional<std::pair<int, int>> {
      if (!window_) return std::nullopt;
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      return std::make_pair(w, h);
    });
  }

  std::optional<bool> main_window_decorated() override {
    return on_main([this]() -> std::optional<bool> {
      if (!window_) return std::nullopt;
      return gtk_window_get_decorated(GTK_WINDOW(window_)) != FALSE;
    });
  }

  std::optional<bool> main_window_visible() override {
    return on_main([this]() -> std::optional<bool> {
      if (!window_) return std::nullopt;
      return gtk_widget_get_visible(window_) != FALSE;
    });
  }

  void show_main_window() override {
    on_main([this] {
      if (!window_) {
        KV_WARN(kTarget, "[app][window] main_window_missing");
        return;
      }
      // Start-up failed and says so: nothing comes up behind its dialog,
      // which comes forward instead.
      if (abandoned_ || startup_failure_dialog_showing()) {
        KV_INFO(kTarget, "[app][window] show_refused reason=startup_failed");
        raise_startup_failure_dialog();
        return;
      }
      // Show, unminimize, focus: each attempted whatever the one before did.
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    });
  }

  void close_main_window() override {
    on_main([this] {
      if (!window_) return;
      GdkEvent* ev = gdk_event_new(GDK_DELETE);
      ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
      ev->any.send_event = TRUE;
      if (ev->any.window) gtk_main_do_event(ev);
      gdk_event_free(ev);
    });
  }

  void abandon_start() override {
    on_main([this] {
      if (abandoned_.exchange(true)) return;
      KV_INFO(kTarget, "[app][window] held reason=startup_failed");
      if (!window_) return;
      gtk_widget_hide(window_);
      // The page would run on without its modules, every call failing: it
      // goes, and what it still sends is refused (see handle_message).
      page_ready_ = false;
      webkit_web_view_stop_loading(view_);
      webkit_web_view_load_uri(view_, "about:blank");
    });
  }

  bool start_abandoned() override { return abandoned_.load(); }

  bool start_window_show_fallback(std::chrono::milliseconds delay) override {
    try {
      Thread t("window-show-fallback", 0, [this, alive = alive_, delay] {
        std::this_thread::sleep_for(delay);
        // The check runs on the main thread, where the shell is also destroyed,
        // so a shell dropped meanwhile (tests build and drop shells) is never touched.
        post_main([this, alive] {
          if (!*alive) return;
          // No window: end. Visible: end. Hidden, or the query failed: show it,
          // unless it was shown before: then the page did its part and the user
          // hid it (to the tray), which the fallback must not undo.
          fallback_checked_ = true;
          if (!has_main_window()) return;
          const std::optional<bool> visible = main_window_visible();
          if (visible.value_or(false) || shown_once_) return;
          KV_WARN(kTarget, "[app][startup] window_show_fallback");
          show_main_window();
        });
      });
      t.detach();
      return true;
    } catch (...) {
      return false;
    }
  }

  bool window_show_fallback_checked() override { return fallback_checked_.load(); }

  Status create_tray() override {
    return on_main([this]() -> Status {
      const auto& ctx = *o_.context;
      if (ctx.default_window_icon.empty()) return plain_error("missing app icon");
      SniTray::Options opt;
      opt.id = ctx.config.identifier;
      opt.title = ctx.config.product_name;
      opt.tooltip = ctx.config.product_name;
      opt.icon_rgba = ctx.default_window_icon;
      opt.icon_width = ctx.icon_width;
      opt.icon_height = ctx.icon_height;
      opt.items = {{"main_window", "Main window"}, {"quit", "Quit"}};
      opt.on_icon = [this](TrayClick c) { handle_tray_icon_event(c); };
      opt.on_menu = [this](const std::string& id) { handle_tray_menu_event(id); };
      auto t = SniTray::create(std::move(opt));
      if (!t) return t.error();
      tray_ = std::move(*t);
      return {};
    });
  }

  Status set_tray_menu_labels(const std::string& main_window, const std::string& quit) override {
    return on_main([&]() -> Status {
      if (!tray_) return plain_error("tray not created");
      KV_TRY_STATUS(tray_->set_label("main_window", main_window));
      KV_TRY_STATUS(tray_->set_label("quit", quit));
      return {};
    });
  }

  Status set_tray_menu_item_text(const std::string& id, const std::string& text) override {
    return on_main([&]() -> Status {
      if (!tray_) return plain_error("tray not created");
      return tray_->set_label(id, text);
    });
  }

  std::optional<std::pair<std::string, std::string>> tray_menu_labels() override {
    return on_main([this]() -> std::optional<std::pair<std::string, std::string>> {
      if (!tray_) return std::nullopt;
      return std::make_pair(tray_->label("main_window"), tray_->label("quit"));
    });
  }

  void handle_tray_menu_event(const std::string& id) override {
    if (id == "quit") request_exit(0);
    else if (id == "main_window") show_main_window();
  }

  void handle_tray_icon_event(TrayClick click) override {
    if (click == TrayClick::LeftUp) show_main_window();
  }

  std::string tray_bus_name() override {
    return on_main([this] { return tray_ ? tray_->bus_name() : std::string(); });
  }

  bool tray_hosted() override {
    return on_main([this] { return tray_ && tray_->hosted(); });
  }

  Status emit_event(const std::string& name, const nlohmann::json& payload) override {
    std::string text;
    try {
      text = payload.dump();
    } catch (const std::exception& e) {
      return plain_error(fmt::format("event payload: {}", e.what()));
    }
    return emit_event_text(name, text);
  }

  Status emit_event_text(const std::string& name, const std::string& payload_json) override {
    std::string script = fmt::format(
        "window.__KV_DELIVER_EVENT__ && window.__KV_DELIVER_EVENT__({}, {});",
        nlohmann::json(name).dump(), payload_json);
    {
      std::lock_guard lock(events_mu_);
      events_.push_back(std::move(script));
    }
    // One drain per emit keeps the queue's order; each drain takes all pending.
    post_main([this] { drain_events(); });
    return {};
  }

  void request_exit(int code) override {
    post_main([this, alive = alive_, code] {
      if (*alive) exit_now_or_hold(code, /*forced=*/false);
    });
  }

  void request_restart() override {
    post_main([this, alive = alive_] {
      if (*alive) exit_now_or_hold(0, /*forced=*/false, /*restart=*/true);
    });
  }

  bool restart_granted() override {
    return on_main([this] { return restart_granted_; });
  }

  bool exiting() override {
    return on_main([this] { return exiting_; });
  }

  app::PathScope& asset_scope() override { return scope_; }

  void run_page_script(const std::string& body,
                       std::function<void(Result<std::string>)> done) override {
    auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
    post_main([this, body, cb] {
      webkit_web_view_call_async_javascript_function(
          view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::function<void(Result<std::string>)>> f(
                static_cast<std::function<void(Result<std::string>)>*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
              std::string msg = err ? err->message : "script failed";
              g_clear_error(&err);
              (*f)(plain_error(msg));
              return;
            }
            char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
            std::string out = json ? json : "null";
            g_free(json);
            g_object_unref(v);
            (*f)(out);
          },
          cb);
    });
  }

  bool page_ready() override { return page_ready_.load(); }

  void terminate_web_process() override {
    on_main([this] { webkit_web_view_terminate_web_process(view_); });
  }

  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void* native_window() override { return window_; }
  void* native_web_view() override { return view_; }

 private:
  void build_web_context() {
    const std::string id = o_.context->config.identifier;
    const std::string data = std::string(g_get_user_data_dir()) + "/" + id + "/webview";
    const std::string cache = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // The window shows the program's own pages, served from memory: WebKit's
    // document-viewer model keeps no page cache and the smallest memory cache,
    // and the web process gives memory back well before the system is short.
    WebKitMemoryPressureSettings* pressure = web_process_memory_pressure();
    web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                   dm, "memory-pressure-settings", pressure,
                                                   nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(dm);
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
    for (const char* s : {kScheme, kAssetScheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(sm, s);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s);
    }
    webkit_web_context_register_uri_scheme(web_context_, kScheme, &GtkDesktopShell::serve_app,
                                           this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, kAssetScheme,
                                           &GtkDesktopShell::serve_local_file, this, nullptr);
    // The media player does not read custom schemes: media gets the loopback route.
    auto route = LocalFileRoute::start(scope_, random_key());
    if (route)
      media_route_ = std::move(*route);
    else
      KV_WARN(kTarget, "[app][media] local_file_route_unavailable error={}",
              log::cut(route.error().message()));
  }

  void build_window(const app::WindowConfig& wc) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), wc.width, wc.height);
    gtk_window_set_decorated(GTK_WINDOW(window_), wc.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window_), wc.resizable);
    const auto& icon = o_.context->default_window_icon;
    if (!icon.empty()) {
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               o_.context->icon_width, o_.context->icon_height,
                                               o_.context->icon_width * 4, nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(window_), pb);
      g_object_unref(pb);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDesktopShell::on_delete), this);
    g_signal_connect(window_, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkDesktopShell*>(self)->shown_once_ = true;
                     }),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkDesktopShell::on_configure), this);

    ucm_ = webkit_user_content_manager_new();
    // The key goes into the top frame only, and only for pages of the app origin.
    const std::string script =
        bridge_script(key_, media_route_ ? media_route_->base_url() : std::string());
    const gchar* allow[] = {"kestrovale://app/*", nullptr};
    WebKitUserScript* us = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm_, us);
    webkit_user_script_unref(us);
    g_signal_connect(ucm_, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(&GtkDesktopShell::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kHandler, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", ucm_, nullptr));
    WebKitSettings* st = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(st, FALSE);
    webkit_settings_set_enable_page_cache(st, FALSE);  // no back-forward cache
    // The pages are flat documents: painted on the CPU into one backing store
    // they need no GL compositor, whose painting threads each keep their own GL
    // context and caches (with a software GL, as on machines without a GPU,
    // over 100 MB in the web process for these pages).
    webkit_settings_set_hardware_acceleration_policy(st, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_allow_file_access_from_file_urls(st, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(st, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkDesktopShell::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkDesktopShell::on_create), this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(&GtkDesktopShell::on_web_process_terminated), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));  // the window itself stays hidden
    start_url_ = app_url(wc.url);
    webkit_web_view_load_uri(view_, start_url_.c_str());
  }

  void drain_events() {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(events_mu_);
      batch.swap(events_);
    }
    for (const std::string& s : batch)
      webkit_web_view_evaluate_javascript(view_, s.c_str(), static_cast<gssize>(s.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer self) {
    auto* s = static_cast<GtkDesktopShell*>(self);
    if (ev->width != s->last_w_ || ev->height != s->last_h_) {
      s->last_w_ = ev->width;
      s->last_h_ = ev->height;
      (void)s->emit_event("window://resized", nullptr);
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer self) {
    auto* s = static_cast<GtkDesktopShell*>(self);
    // Closing hides the window while a tray host shows the icon that brings it
    // back. With none, a hidden window could never be reached again: the close
    // becomes an exit request (held, with the window kept, while recording).
    if (s->tray_ && s->tray_->hosted()) {
      gtk_widget_hide(w);
      return TRUE;
    }
    KV_INFO(kTarget, "[app][window] close_requested action=exit reason=no_tray_host");
    s->request_exit(0);
    return TRUE;
  }

  // The final exit, unless a recording holds it back (then the window is shown
  // and the page asked to finish it). `forced` skips the hold; `restart` is
  // this request's own: a held one leaves nothing behind. Main thread.
  // True when held.
  bool exit_now_or_hold(int code, bool forced, bool restart = false) {
    if (exiting_) return false;
    if (!forced && o_.run_events && o_.run_events->on_exit_requested(*this)) return true;
    exiting_ = true;
    exit_code_ = code;
    restart_granted_ = restart;
    if (o_.run_events) o_.run_events->on_exit();
    if (gtk_main_level() > 0) gtk_main_quit();
    return false;
  }

  // SIGTERM (the session ending, a service stop) and SIGINT reach the loop as
  // exit requests; the handlers GLib installs only wake the loop. A second
  // signal while the first one's exit is held ends the program all the same,
  // through the same final steps.
  void watch_signals() {
    struct Sig {
      int number;
      GSourceFunc fn;
    };
    const Sig sigs[] = {
        {SIGTERM,
         [](gpointer p) -> gboolean {
           static_cast<GtkDesktopShell*>(p)->on_signal("SIGTERM");
           return G_SOURCE_CONTINUE;
         }},
        {SIGINT,
         [](gpointer p) -> gboolean {
           static_cast<GtkDesktopShell*>(p)->on_signal("SIGINT");
           return G_SOURCE_CONTINUE;
         }},
    };
    for (const Sig& sig : sigs)
      signal_sources_.push_back(g_unix_signal_add(sig.number, sig.fn, this));
  }

  void on_signal(const char* name) {
    if (startup_failure_dialog_showing()) return;  // the dialog closes itself on it
    if (exiting_) return;
    const bool forced = signal_exit_held_;
    KV_INFO(kTarget, "[app][exit] signal_received signal={} held_before={}", name,
            forced ? "true" : "false");
    signal_exit_held_ = exit_now_or_hold(0, forced);
  }

  // The signal's handlers answer whether they handled the message.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* msg,
                             WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<GtkDesktopShell*>(self)->handle_message(msg, reply);
    return TRUE;
  }

  // An answer's value is made in the context WebKit made the page's message
  // in, as WebKit's own examples do: a value of a context of ours (another
  // JavaScript machine) is taken apart by WebKit against the wrong one, which
  // frees some of its strings twice under load (WebKit's allocator panics; the
  // system allocator reports a double free inside the reply).
  static void reply_with(WebKitScriptMessageReply* reply, JSCContext* context,
                         const CommandReply& r) {
    const std::string text = reply_text(r);
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  // The answer as the page reads it. An answer that cannot be written as JSON
  // (a text that is not UTF-8) becomes a rejection saying so: this runs in a
  // GLib callback, where a throw would end the program, and the page's call
  // must settle either way.
  static std::string reply_text(const CommandReply& r) {
    try {
      nlohmann::json env = r.ok ? nlohmann::json{{"ok", true}, {"value", r.value}}
                                : nlohmann::json{{"ok", false}, {"error", r.value}};
      return env.dump();
    } catch (const std::exception& e) {
      KV_WARN(kTarget, "[app][bridge] reply_unwritable error={}", e.what());
      return nlohmann::json{{"ok", false},
                            {"error", fmt::format("the answer cannot be written: {}", e.what())}}
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }

  // A text member of the page's message; none when absent or not a text.
  static std::optional<std::string> text_member(JSCValue* msg, const char* name) {
    if (!jsc_value_is_object(msg) || !jsc_value_object_has_property(msg, name)) return std::nullopt;
    JSCValue* v = jsc_value_object_get_property(msg, name);
    std::optional<std::string> out;
    if (jsc_value_is_string(v)) {
      char* text = jsc_value_to_string(v);
      out = text ? text : "";
      g_free(text);
    }
    g_object_unref(v);
    return out;
  }

  // The call's arguments, read from their JSON text with the nesting limit of
  // every outside text (never copied from a value of unknown depth); an absent
  // member is {}. Errors are the dispatcher's "invalid args" rejection.
  static Result<nlohmann::json, std::string> read_args(JSCValue* msg, const std::string& cmd) {
    if (!jsc_value_object_has_property(msg, "args")) return nlohmann::json::object();
    JSCValue* v = jsc_value_object_get_property(msg, "args");
    std::optional<std::string> text;
    if (jsc_value_is_undefined(v)) {
      text = "{}";
    } else if (char* t = jsc_value_to_json(v, 0)) {
      text = t;
      g_free(t);
    } else {
      jsc_context_clear_exception(jsc_value_get_context(msg));  // e.g. nested too deep for JSON
    }
    g_object_unref(v);
    if (!text) return Err(ipc::invalid_args_text("args", cmd, "the arguments have no JSON form"));
    auto body = ipc::read_invoke_args(cmd, *text);
    if (!body) return Err(std::move(body).error());
    return std::get<0>(std::move(body->value));
  }

  void handle_message(JSCValue* msg, WebKitScriptMessageReply* reply) {
    const std::optional<std::string> key = text_member(msg, "key");
    const std::optional<std::string> command = text_member(msg, "cmd");
    // Only the top frame of "main" showing an app page holds the key.
    if (!key || !command || !same_key(*key, key_) ||
        !is_app_uri(webkit_web_view_get_uri(view_))) {
      KV_WARN(kTarget, "[app][bridge] invoke_refused reason=untrusted_caller");
      webkit_script_message_reply_return_error_message(reply, "invoke refused: untrusted caller");
      return;
    }
    if (abandoned_) {
      webkit_script_message_reply_return_error_message(reply, "invoke refused: start-up failed");
      return;
    }
    const std::string& cmd = *command;
    auto read = read_args(msg, cmd);
    if (!read) {
      reply_with(reply, jsc_value_get_context(msg), CommandReply::reject(read.error()));
      return;
    }
    nlohmann::json args = std::move(*read);
    if (cmd == "__ready__") {
      if (!page_ready_.exchange(true)) KV_INFO(kTarget, "[app][window] page_ready");
      if (o_.on_page_ready) o_.on_page_ready();
      reply_with(reply, jsc_value_get_context(msg), CommandReply::resolve(nullptr));
      return;
    }
    // The reply and the message's context stay alive until the answer, which
    // may come from another thread; it is always delivered on the main
    // thread. The message itself is not kept.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(msg)));
    ReplyFn done = [reply, context](CommandReply r) {
      post_main([reply, context, r = std::move(r)] {
        reply_with(reply, context, r);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    if (cmd.rfind("plugin:", 0) == 0) {
      if (Status s = o_.context->grant.check(cmd, label_, true); !s) {
        done(CommandReply::reject(s.error().message()));
        return;
      }
      const auto bar = cmd.find('|');
      const std::string service = cmd.substr(7, bar == std::string::npos ? 0 : bar - 7);
      const std::string command = bar == std::string::npos ? "" : cmd.substr(bar + 1);
      if (!o_.plugins) {
        done(CommandReply::reject(fmt::format("Command {} not found", cmd)));
        return;
      }
      o_.plugins->call(service, command, std::move(args), std::move(done));
      return;
    }
    if (!o_.commands) {
      done(CommandReply::reject(fmt::format("Command {} not found", cmd)));
      return;
    }
    o_.commands->invoke(cmd, std::move(args), std::move(done));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* s = static_cast<GtkDesktopShell*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    const std::string u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_app_uri(uri) || u == "about:blank" || u == "about:srcdoc"))
      return FALSE;  // the app's own pages, and empty frames
    // Everything else leaves the app: only a user's link inside the opener's
    // scope is handed to the system's handler; the view never navigates away.
    webkit_policy_decision_ignore(d);
    if (webkit_navigation_action_is_user_gesture(a) && s->o_.context->grant.opener_allows(u)) {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err))
        KV_WARN(kTarget, "[app][window] open_link_failed error={}",
                log::cut(err ? err->message : ""));
      g_clear_error(&err);
    } else {
      KV_WARN(kTarget, "[app][window] navigation_refused url={}", log::cut(u));
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no second window, ever
  }

  static void on_web_process_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
    auto* s = static_cast<GtkDesktopShell*>(self);
    KV_WARN(kTarget, "[app][window] web_process_terminated reason={}", static_cast<int>(reason));
    if (s->abandoned_) return;  // start-up failed: no page comes back
    // Reload so that the page can still answer, e.g. an exit held for a recording.
    s->page_ready_ = false;
    webkit_web_view_load_uri(v, s->start_url_.c_str());
  }

  static void serve_app(WebKitURISchemeRequest* req, gpointer self) {
    auto* s = static_cast<GtkDesktopShell*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (!is_app_uri(uri)) {
      finish_error(req, 404, "not found");
      return;
    }
    std::string path = std::string(uri).substr(std::string_view(kOrigin).size());
    if (const auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    auto served = assets::serve_app_asset(s->o_.context->assets, path);
    if (!served) {
      finish_error(req, 500, "the start page is missing");
      return;
    }
    const gsize n = served->bytes.size();
    auto* heap = new std::vector<std::uint8_t>(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), n, [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(n));
    webkit_uri_scheme_response_set_content_type(resp, served->content_type.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void serve_local_file(WebKitURISchemeRequest* req, gpointer self) {
    auto* s = static_cast<GtkDesktopShell*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    auto raw = app::asset_url_path(uri ? uri : "");
    if (!raw) {
      finish_error(req, 403, raw.error().message());
      return;
    }
    // Opened once and read from what was opened (as the media route does).
    const AdmittedFile file = open_admitted_file(s->scope_, *raw);
    if (!file.file) {
      finish_error(req, file.status, file.refusal);
      return;
    }
    const std::uint64_t size = file.size;
    const char* range_header = nullptr;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req))
      range_header = soup_message_headers_get_one(h, "Range");
    auto range =
        parse_byte_range(range_header ? range_header : "", size, kLocalFileMaxAnswerBytes);
    if (!range) {
      finish_error(req, 416, "range not satisfiable");
      return;
    }
    std::uint64_t len = size == 0 ? 0 : range->end - range->start + 1;
    auto* buf = new std::vector<char>(len);
    // A file that shrank since it was measured gives what is left.
    std::size_t got = 0;
    while (got < len) {
      const long n = file.file->read_at(buf->data() + got, len - got, range->start + got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    buf->resize(got);
    len = got;
    GBytes* bytes = g_bytes_new_with_free_func(
        buf->data(), len, [](gpointer p) { delete static_cast<std::vector<char>*>(p); }, buf);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(len));
    webkit_uri_scheme_response_set_content_type(resp, local_file_media_type(*raw).c_str());
    SoupMessageHeaders* hdr = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(hdr, "Accept-Ranges", "bytes");
    soup_message_headers_append(hdr, "Access-Control-Allow-Origin", kOrigin);
    soup_message_headers_append(hdr, "Access-Control-Expose-Headers", "Content-Range, Content-Length");
    if (range->partial) {
      webkit_uri_scheme_response_set_status(resp, 206, "Partial Content");
      const std::string cr = fmt::format("bytes {}-{}/{}", range->start, range->end, size);
      soup_message_headers_append(hdr, "Content-Range", cr.c_str());
    } else {
      webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    }
    webkit_uri_scheme_response_set_http_headers(resp, hdr);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  DesktopShellOptions o_;
  std::string key_;
  std::string label_;
  std::string start_url_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::unique_ptr<SniTray> tray_;
  app::PathScope scope_;
  std::unique_ptr<LocalFileRoute> media_route_;  // after scope_: it serves from it
  std::mutex events_mu_;
  std::deque<std::string> events_;
  std::atomic<bool> page_ready_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> fallback_checked_{false};
  std::atomic<bool> abandoned_{false};  // start-up failed (abandon_start)
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  bool exiting_ = false;
  bool restart_granted_ = false;   // the granted exit was a restart (main thread)
  bool signal_exit_held_ = false;  // a signal's exit request is being held
  bool shown_once_ = false;        // the window was shown at least once (main thread)
  std::vector<guint> signal_sources_;
  int last_w_ = 0, last_h_ = 0;
  int exit_code_ = 0;
};

}  // namespace

std::string app_url(const std::string& path) {
  return std::string(kOrigin) + "/" + (path.empty() || path[0] != '/' ? path : path.substr(1));
}

Result<std::unique_ptr<DesktopShell>> DesktopShell::create(DesktopShellOptions options) {
  if (!options.context) return plain_error("no application context");
  if (!gtk_init_check(nullptr, nullptr)) return plain_error("cannot open the display");
  g_main_thread = std::this_thread::get_id();
  auto s = std::make_unique<GtkDesktopShell>(std::move(options));
  KV_TRY_STATUS(s->init());
  return std::unique_ptr<DesktopShell>(std::move(s));
}

}  // namespace kv::platform
