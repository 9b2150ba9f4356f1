/*
 * Implements the shell's window, dialog, system and process ports on GTK, WebKitGTK and GIO, and
 * feeds the web view's drag signals to a FileDropTarget. Dialogs and notifications answer after
 * the call has returned: their callback goes to the heap, travels through the C API as user data,
 * and is freed by the handler that ends the exchange. GTK work belongs on the main thread; a
 * notification moves itself there. Dragging a file runs from motion through a postponed leave or a
 * drop to the arrival of the data, with DropWiring holding the state between signals.
 */
#include "desktop/services/gtk_services.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <string_view>
// Xlib names its status type with a macro, which would rename ours.
#undef Status

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/app_info.h"
#include "base/log.h"

namespace kv::platform::services {
namespace {

constexpr const char* kTarget = "kestrovale_lib::shell_services";

// Copies the message before the error is freed and leaves `err` null, so the variable can serve
// another call. A null error, or one without a message, gives the fallback.
std::string take_error(GError*& err, const char* fallback) {
  std::string m = err && err->message ? err->message : fallback;
  g_clear_error(&err);
  return m;
}

// The frameless main window. Without a window manager that maximises (a bare
// X server), maximising is done here: the window fills the monitor's work area
// and gets its size back when restored.
class GtkWindowControl final : public WindowControl {
 public:
  // The shell's window and web view must exist by now, as signals are connected to both here. The
  // focus handlers get the shell itself as their data, while on_press gets this object, which
  // therefore has to live as long as the view can deliver presses.
  explicit GtkWindowControl(DesktopShell& shell)
      : shell_(shell),
        window_(GTK_WINDOW(shell.native_window())),
        view_(WEBKIT_WEB_VIEW(shell.native_web_view())) {
    // Read before set_theme can overwrite the same setting: system_dark_ is what an unset theme
    // goes back to.
    GtkSettings* st = gtk_settings_get_default();
    gboolean dark = FALSE;
    if (st) g_object_get(st, "gtk-application-prefer-dark-theme", &dark, nullptr);
    system_dark_ = dark != FALSE;
    g_signal_connect(window_, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer s) -> gboolean {
                       (void)static_cast<DesktopShell*>(s)->emit_event("window://focus", nullptr);
                       // FALSE lets GTK's own focus handling run after this one.
                       return FALSE;
                     }),
                     &shell_);
    // The press that starts a title-bar drag: window managers want its position and time.
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWindowControl::on_press), this);
    g_signal_connect(window_, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer s) -> gboolean {
                       (void)static_cast<DesktopShell*>(s)->emit_event("window://blur", nullptr);
                       return FALSE;
                     }),
                     &shell_);
  }

  void show() override { shell_.show_main_window(); }
  void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  void close() override { shell_.close_main_window(); }
  void minimize() override { gtk_window_iconify(window_); }

  // Where the window manager maximises, GTK's window state decides which way to go. Elsewhere
  // emulated_maximized_ and saved_ hold the state, and both halves of the toggle must keep them in
  // step.
  void toggle_maximize() override {
    if (wm_maximizes()) {
      if (gtk_window_is_maximized(window_))
        gtk_window_unmaximize(window_);
      else
        gtk_window_maximize(window_);
      return;
    }
    if (emulated_maximized_) {
      gtk_window_resize(window_, saved_.width, saved_.height);
      gtk_window_move(window_, saved_.x, saved_.y);
      emulated_maximized_ = false;
      return;
    }
    // Taken before the window is moved, for the next call to put back. A 1200x800 window at 100,60
    // on a work area of 1920x1040 at 0,40 moves to 0,40 and fills it; the next toggle resizes it
    // to 1200x800 and returns it to 100,60.
    gtk_window_get_position(window_, &saved_.x, &saved_.y);
    gtk_window_get_size(window_, &saved_.width, &saved_.height);
    GdkRectangle area{0, 0, 0, 0};
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    // The monitor under the window is preferred, then the primary one, then the first listed. A
    // window that is not realized has no GdkWindow to look up, and a display may have no primary
    // monitor.
    GdkMonitor* m = nullptr;
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_)))
      m = gdk_display_get_monitor_at_window(d, gw);
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (m) gdk_monitor_get_workarea(m, &area);
    // The area keeps its zeros when no monitor was found; the window is then left as it is instead
    // of being resized to nothing.
    if (area.width > 0 && area.height > 0) {
      gtk_window_move(window_, area.x, area.y);
      gtk_window_resize(window_, area.width, area.height);
    }
    emulated_maximized_ = true;
  }

  // Must choose between the two sources the way toggle_maximize does, or the answer would not
  // match what the toggle does next.
  bool is_maximized() override {
    return wm_maximizes() ? gtk_window_is_maximized(window_) != FALSE : emulated_maximized_;
  }
  bool is_visible() override { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; }
  bool is_focused() override { return gtk_window_is_active(window_) != FALSE; }
  void set_focus() override {
    // Focusing maps the window: after a failed start the shell refuses it.
    if (shell_.start_abandoned()) return shell_.show_main_window();
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    // Presenting the window does not choose a widget inside it; the view needs the focus for key
    // presses to reach the page.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  // An empty theme returns to the preference noted at construction. Any string other than "dark"
  // switches GTK to light, while theme() gives back the string as it was set.
  void set_theme(std::optional<std::string> theme) override {
    theme_ = std::move(theme);
    if (GtkSettings* st = gtk_settings_get_default())
      g_object_set(st, "gtk-application-prefer-dark-theme",
                   theme_ ? (*theme_ == "dark" ? TRUE : FALSE) : (system_dark_ ? TRUE : FALSE),
                   nullptr);
  }
  std::string theme() override {
    if (theme_) return *theme_;
    return system_dark_ ? "dark" : "light";
  }

  // GdkRGBA takes channels from 0.0 to 1.0, so 255 becomes 1.0 and 51 becomes 0.2. Dividing by
  // 255.0 and not 255 keeps the fraction that integer division would drop.
  void set_background_color(int r, int g, int b, int a) override {
    const GdkRGBA c{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
    webkit_web_view_set_background_color(view_, &c);
  }

  // Hands the move over to the window manager, which then follows the pointer itself; success
  // means that the request was made, not that the window moved.
  Status start_dragging() override {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return plain_error("the window is not shown");
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return plain_error("no pointer");
    int x = 0, y = 0;
    // Root coordinates, which is what gtk_window_begin_move_drag expects, and not a position
    // within the window.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    guint32 time = gtk_get_current_event_time();
    int button = 1;
    // The press event may be long handled when this runs, leaving no current event to take a time
    // from. The press noted by on_press therefore wins; button 1 and the current event's time
    // serve only until a first press was seen.
    if (press_.time != 0) {
      button = press_.button;
      time = press_.time;
    }
    gtk_window_begin_move_drag(window_, button, x, y, time);
    return {};
  }

  std::string title() override {
    const char* t = gtk_window_get_title(window_);
    return t ? t : "";
  }

 private:
  // Notes presses anywhere in the view, because whether one starts a drag is known only when
  // start_dragging is called. FALSE passes the press on, so the page still gets its click.
  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer p) {
    auto* self = static_cast<GtkWindowControl*>(p);
    self->press_.x = static_cast<int>(e->x_root);
    self->press_.y = static_cast<int>(e->y_root);
    self->press_.button = static_cast<int>(e->button);
    self->press_.time = e->time;
    return FALSE;
  }

  // Asked again on each use and not stored, since a window manager can start or be replaced while
  // the program runs. Support for the vertical state is taken as support for maximising as a
  // whole.
  bool wm_maximizes() {
    GdkScreen* s = gtk_widget_get_screen(GTK_WIDGET(window_));
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_SCREEN(s))
      return gdk_x11_screen_supports_net_wm_hint(
                 s, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT")) != FALSE;
#endif
    return true;  // other backends: the compositor maximises
  }

  DesktopShell& shell_;
  GtkWindow* window_;
  WebKitWebView* view_;
  bool system_dark_ = false;
  // Empty while the system's preference applies.
  std::optional<std::string> theme_;
  bool emulated_maximized_ = false;
  // The geometry to restore; it has meaning only while emulated_maximized_ is true.
  struct {
    int x = 0, y = 0, width = 0, height = 0;
  } saved_;
  // The latest press in the view; a time of 0 means none has been seen.
  struct {
    int x = 0, y = 0, button = 1;
    guint32 time = 0;
  } press_;
};

// Adds the filters in the order given. With an empty list the chooser has no filter and shows all
// files.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // Extensions match in any case ("*.[wW][aA][vV]").
      std::string pattern = "*.";
      // Only letters become a two-case class; digits and other signs are copied, so "mp3" gives
      // "*.[mM][pP]3".
      for (char c : ext) {
        if (std::isalpha(static_cast<unsigned char>(c)))
          pattern += fmt::format("[{}{}]", static_cast<char>(std::tolower(c)),
                                 static_cast<char>(std::toupper(c)));
        else if (c == '*' && ext.size() == 1)
          pattern += '*';
        else
          pattern += c;
      }
      gtk_file_filter_add_pattern(ff, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, ff);  // takes the floating reference
  }
}

// Each method returns while its dialog is still open, and `done` is called later from the main
// loop with the answer.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}

  void open(const OpenDialogOptions& o, PathsDone done) override {
    GtkFileChooserNative* n = gtk_file_chooser_native_new(
        o.title.empty() ? nullptr : o.title.c_str(), parent_,
        o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
    // A folder dialog answers with one folder even if `multiple` is set.
    gtk_file_chooser_set_select_multiple(fc, o.multiple && !o.directory);
    // The answers are read as file names, which a remote location may not have.
    gtk_file_chooser_set_local_only(fc, TRUE);
    if (!o.directory) add_filters(fc, o.filters);
    // Here default_path is the folder to start in; a relative one is ignored and the chooser picks
    // its own.
    if (!o.default_path.empty() && o.default_path[0] == '/')
      gtk_file_chooser_set_current_folder(fc, o.default_path.c_str());
    run(n, [done = std::move(done)](GtkFileChooser* fc, bool accepted) {
      if (!accepted) return done(std::nullopt);
      std::vector<std::string> out;
      // The list and the names in it belong to the caller: each name is freed once copied, and the
      // list cells after the loop.
      GSList* names = gtk_file_chooser_get_filenames(fc);
      for (GSList* l = names; l; l = l->next) {
        out.emplace_back(static_cast<char*>(l->data));
        g_free(l->data);
      }
      g_slist_free(names);
      // An accepted dialog that yields no name is reported as a cancel, so `done` never gets an
      // empty list.
      done(out.empty() ? std::nullopt : std::optional(out));
    });
  }

  void save(const SaveDialogOptions& o, PathDone done) override {
    GtkFileChooserNative* n =
        gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), parent_,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
    // The chooser asks before it accepts the name of an existing file, so a path handed to `done`
    // needs no second question about replacing it.
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_local_only(fc, TRUE);
    add_filters(fc, o.filters);
    if (!o.default_path.empty()) {
      // An absolute path is split into folder and name: "/home/u/x.srt" opens "/home/u" with
      // "x.srt" filled in. For "/x.srt" the slash is at 0, and a length of 1 keeps "/" where 0
      // would give an empty folder. A bare "x.srt" sets the name alone.
      const auto slash = o.default_path.rfind('/');
      if (slash != std::string::npos && o.default_path[0] == '/') {
        gtk_file_chooser_set_current_folder(fc,
                                            o.default_path.substr(0, slash ? slash : 1).c_str());
        gtk_file_chooser_set_current_name(fc, o.default_path.substr(slash + 1).c_str());
      } else {
        gtk_file_chooser_set_current_name(fc, o.default_path.c_str());
      }
    }
    run(n, [done = std::move(done)](GtkFileChooser* fc, bool accepted) {
      // A cancel and an accepted dialog without a local name both end up null here and are
      // answered the same way.
      char* name = accepted ? gtk_file_chooser_get_filename(fc) : nullptr;
      if (!name) return done(std::nullopt);
      std::string out = name;
      g_free(name);
      done(out);
    });
  }

  void message(const MessageDialogOptions& o, std::function<void(bool)> done) override {
    // A kind other than "error" or "warning" is shown as information.
    const GtkMessageType type = o.kind == "error"     ? GTK_MESSAGE_ERROR
                                : o.kind == "warning" ? GTK_MESSAGE_WARNING
                                                      : GTK_MESSAGE_INFO;
    // The text goes in as an argument of "%s", so a percent sign in a message or file name is not
    // read as a format directive.
    GtkWidget* d = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                          o.message.c_str());
    if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(d), o.title.c_str());
    if (o.with_cancel)
      gtk_dialog_add_button(GTK_DIALOG(d),
                            o.cancel_label.empty() ? "_Cancel" : o.cancel_label.c_str(),
                            GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), o.ok_label.empty() ? "_OK" : o.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    // Pressing Enter answers OK, also when there is a cancel button.
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    // The callback has to outlive this method, as showing the dialog does not wait. The response
    // handler takes it over and destroys the dialog, so it is used and freed once.
    auto* cb = new std::function<void(bool)>(std::move(done));
    g_signal_connect(
        d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
          std::unique_ptr<std::function<void(bool)>> f(static_cast<std::function<void(bool)>*>(p));
          // The dialog goes before the callback runs, which may then open another one without this
          // one still in the way. Closing the window or pressing Escape arrives as a different
          // response and counts as false.
          gtk_widget_destroy(GTK_WIDGET(dlg));
          (*f)(response == GTK_RESPONSE_OK);
        }),
        cb);
    gtk_widget_show(d);
  }

 private:
  using Finish = std::function<void(GtkFileChooser*, bool)>;
  // Shows a chooser and passes its answer to `finish`. Takes over the caller's reference to `n`,
  // which keeps the chooser alive until the response; a response other than accept is reported as
  // false.
  void run(GtkFileChooserNative* n, Finish finish) {
    auto* cb = new Finish(std::move(finish));
    g_signal_connect(n, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer p) {
                       std::unique_ptr<Finish> f(static_cast<Finish*>(p));
                       (*f)(GTK_FILE_CHOOSER(dlg), response == GTK_RESPONSE_ACCEPT);
                       // Released only after `finish`, which still reads the chosen names from the
                       // chooser.
                       g_object_unref(dlg);
                     }),
                     cb);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
  }
  GtkWindow* parent_;
};

// A path that is not an existing folder is treated as a file, so "/home/u/a.wav" opens "/home/u"
// even when the file itself is gone.
Status open_folder_of(const std::string& path) {
  const std::string folder = std::filesystem::is_directory(path)
                                 ? path
                                 : std::filesystem::path(path).parent_path().string();
  // Escapes what a URI cannot hold as it stands, and gives null for a relative path.
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (!uri) return plain_error(fmt::format("not a local path: {}", folder));
  GError* err = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok)
    return plain_error(fmt::format("failed to open {}: {}", folder, take_error(err, "no handler")));
  return {};
}

// A notification over the desktop's org.freedesktop.Notifications service.
// Every step is an asynchronous D-Bus call answered on the main loop, so a
// server that never answers costs the window nothing; the whole send has one
// bound, after which it ends as an error.
constexpr std::chrono::milliseconds kNotificationWait{5000};
constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// One send, passed as user data from step to step: idle source, session bus, GetCapabilities,
// Notify. A single pending callback holds it at a time, and it must either pass it to the next
// call or end it with finish, which frees it.
struct NotificationSend {
  std::string title;
  std::string body;
  std::function<void(Status)> done;
  // One fixed point for the whole chain, on the steady clock so that a change of the system time
  // neither shortens nor stretches it.
  std::chrono::steady_clock::time_point deadline;
  // Null until the bus has answered; from then on a reference this struct owns.
  GDBusConnection* bus = nullptr;

  ~NotificationSend() {
    if (bus) g_object_unref(bus);
  }
  // What is left of the bound for the next call; none once it has passed.
  std::optional<int> remaining_ms() const {
    // If the bus took 1200 ms and GetCapabilities 800 ms of the 5000, Notify is given the
    // remaining 3000.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a whole millisecond counts as passed. Negative values
    // must not get through: GDBus reads a timeout of -1 as its own default, which would undo the
    // bound.
    if (left.count() <= 0) return std::nullopt;
    return static_cast<int>(left.count());
  }
  // Calls `done` and then frees the send, so `s` must not be touched after this. Callers return
  // straight away.
  static void finish(NotificationSend* s, Status outcome) {
    std::unique_ptr<NotificationSend> owned(s);
    if (owned->done) owned->done(std::move(outcome));
  }
};

std::string markup_escaped(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = escaped ? escaped : "";
  g_free(escaped);
  return out;
}

// The answer's content, the notification's id, is dropped: a sent notification is not changed or
// closed later.
void on_notify_answered(GObject* src, GAsyncResult* res, gpointer p) {
  auto* s = static_cast<NotificationSend*>(p);
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  if (!r) return NotificationSend::finish(s, plain_error(take_error(err, "no notification server")));
  g_variant_unref(r);
  NotificationSend::finish(s, {});
}

// Chooses the form of the body, then sends Notify. A failed GetCapabilities does not end the send
// as long as time is left.
void on_capabilities(GObject* src, GAsyncResult* res, gpointer p) {
  auto* s = static_cast<NotificationSend*>(p);
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  bool markup = false;
  if (r) {
    GVariantIter* it = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(r, "(as)", &it);
    // "&s" lends the string from the variant, so `cap` is not freed here and is valid only inside
    // the loop.
    while (g_variant_iter_loop(it, "&s", &cap))
      if (std::string_view(cap) == "body-markup") markup = true;
    g_variant_iter_free(it);
    g_variant_unref(r);
  }
  // Checked while `err` is still set: a call that timed out is then reported in its own words, and
  // the fallback covers an answer that came in just too late.
  const auto left = s->remaining_ms();
  if (!left) {
    // The server let the bound pass without listing what it reads.
    return NotificationSend::finish(s, plain_error(take_error(err, "Timeout was reached")));
  }
  g_clear_error(&err);  // a server that cannot say what it reads gets plain text
  // A server that reads markup in bodies would take a file name such as "a&b <i>.wav"
  // for markup: the body is escaped for it, so the name shows as written.
  const std::string shown = markup ? markup_escaped(s->body) : s->body;
  // The id 0 asks for a new notification instead of replacing one, the null pointers stand for
  // empty lists of actions and hints, and -1 leaves the display time to the server. The variant
  // copies its strings, so `shown` may go out of scope before the answer.
  g_dbus_connection_call(
      s->bus, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify",
      g_variant_new("(susssasa{sv}i)", app_info::kProductName, 0u, "", s->title.c_str(),
                    shown.c_str(), nullptr, nullptr, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, *left, nullptr, &on_notify_answered, s);
}

void on_session_bus(GObject*, GAsyncResult* res, gpointer p) {
  auto* s = static_cast<NotificationSend*>(p);
  GError* err = nullptr;
  // Stored in the send at once, so its destructor drops the reference whichever way the chain
  // ends.
  s->bus = g_bus_get_finish(res, &err);
  if (!s->bus) return NotificationSend::finish(s, plain_error(take_error(err, "no session bus")));
  const auto left = s->remaining_ms();
  if (!left) return NotificationSend::finish(s, plain_error("Timeout was reached"));
  g_dbus_connection_call(s->bus, kNotificationsName, kNotificationsPath, kNotificationsName,
                         "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, *left, nullptr, &on_capabilities, s);
}

// Starts a send from the main loop, whichever thread asks: the calls' answers
// come back to the context they were made from.
void send_notification(const std::string& title, const std::string& body,
                       std::function<void(Status)> done) {
  // The bound starts when the send is asked for, so time spent waiting for a busy main loop counts
  // against it.
  auto* s = new NotificationSend{title, body, std::move(done),
                                 std::chrono::steady_clock::now() + kNotificationWait};
  GSource* src = g_idle_source_new();
  // Idle sources otherwise run after events and redraws; at default priority a busy window does
  // not hold the send back while its bound runs.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_session_bus, p);
        return G_SOURCE_REMOVE;
      },
      s, nullptr);
  g_source_attach(src, g_main_context_default());
  // The context holds its own reference once the source is attached.
  g_source_unref(src);
}

class GioSystemServices final : public SystemServices {
 public:
  Status write_clipboard_text(const std::string& text) override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return plain_error("no clipboard");
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    // A clipboard manager, when there is one, keeps the text after the program ends.
    gtk_clipboard_store(cb);
    return {};
  }

  Status open_url(const std::string& url) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err))
      return plain_error(fmt::format("failed to open {}: {}", url, take_error(err, "no handler")));
    return {};
  }

  // Success means that the file manager was asked. Its failure comes later, in the reply handler,
  // which opens the folder instead and can only log if that fails too.
  Status reveal_item(const std::string& path) override {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return plain_error(fmt::format("not a local path: {}", path));
    if (!bus) {
      g_clear_error(&err);
      Status s = open_folder_of(path);
      g_free(uri);
      return s;
    }
    // The file manager selects the item; without one, its folder is opened.
    const gchar* items[] = {uri, nullptr};
    // The reply arrives after this method has returned, so the fallback needs its own copy of the
    // path; the handler frees it on success and failure alike.
    auto* folder_path = new std::string(path);
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::string> path(static_cast<std::string*>(p));
          GError* e = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
          if (r) {
            g_variant_unref(r);
            return;
          }
          KV_INFO(kTarget, "[app][opener] file_manager_unavailable error={}",
                  log::cut(take_error(e, "")));
          if (Status s = open_folder_of(*path); !s)
            KV_WARN(kTarget, "[app][opener] reveal_failed error={}", log::cut(s.error().message()));
        },
        folder_path);
    // The message holds a copy of the URI, and the pending call keeps the connection alive, so
    // both can be let go before the reply.
    g_free(uri);
    g_object_unref(bus);
    return {};
  }

  void notify(const std::string& title, const std::string& body,
              std::function<void(Status)> done) override {
    send_notification(title, body, std::move(done));
  }

  // The first variable that is set and not empty wins: with LC_ALL empty, LC_MESSAGES unset and
  // LANG "de_DE.UTF-8", the answer is "de_DE.UTF-8", encoding suffix included.
  std::optional<std::string> posix_locale() override {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(var);
      if (v && *v) return std::string(v);
    }
    return std::nullopt;
  }
};

class ShellProcess final : public ProcessControl {
 public:
  explicit ShellProcess(DesktopShell& shell) : shell_(shell) {}
  void exit(int code) override { shell_.request_exit(code); }
  void restart() override { shell_.request_restart(); }

 private:
  DesktopShell& shell_;
};

// Drag handling state per web view.
struct DropWiring {
  FileDropTarget* target;
  // The idle source that will report a leave; 0 when none is waiting.
  guint pending_leave = 0;
  // True from a drop with files until its data arrives.
  bool awaiting_data = false;
  // Where the drop happened, kept for the moment its data arrives.
  int x = 0, y = 0;
};

// Goes by the types the drag offers, before any data is transferred, so what the list contains is
// not yet known.
bool carries_files(GdkDragContext* ctx) {
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
  return false;
}

// Runs when neither a motion nor a drop came in time to cancel it. The id is cleared because the
// source ends with this call, and removing it again later would name a source that no longer
// exists.
gboolean deferred_leave(gpointer p) {
  auto* w = static_cast<DropWiring*>(p);
  w->pending_leave = 0;
  w->target->leave();
  return G_SOURCE_REMOVE;
}

}  // namespace

// The ports keep references to the shell, which must outlive them.
ShellPorts make_gtk_ports(DesktopShell& shell) {
  ShellPorts p;
  p.window = std::make_unique<GtkWindowControl>(shell);
  p.dialogs = std::make_unique<GtkDialogs>(GTK_WINDOW(shell.native_window()));
  p.system = std::make_unique<GioSystemServices>();
  p.process = std::make_unique<ShellProcess>(shell);
  p.emit = [&shell](const std::string& name, const nlohmann::json& payload) {
    return shell.emit_event(name, payload);
  };
  p.admit_playback = [&shell](const std::string& path) { return shell.asset_scope().admit(path); };
  return p;
}

void on_files_drag_motion(FileDropTarget& target, int x, int y) { target.over(x, y); }

void on_files_drag_leave(FileDropTarget& target) { target.leave(); }

// GTK reports a failed transfer as a negative length. That, like null data, becomes an empty list,
// so the target still sends its drop and the page is not left inside a drag.
void on_files_drag_data(FileDropTarget& target, const char* data, int length, int x, int y) {
  target.drop_uri_list(
      data && length > 0 ? std::string(data, static_cast<std::size_t>(length)) : "", x, y);
}

// Opens a folder (a file's folder) with the desktop's default handler.
class GioPathOpener final : public app::PathOpener {
 public:
  Result<void, std::string> open_path(const std::string& path) override {
    if (Status s = open_folder_of(path); !s) return Err(s.error().message());
    return {};
  }
};

std::shared_ptr<app::PathOpener> make_gtk_path_opener() {
  return std::make_shared<GioPathOpener>();
}

void attach_file_drop(DesktopShell& shell, FileDropTarget& target) {
  GtkWidget* view = GTK_WIDGET(shell.native_web_view());
  // The view owns the wiring and deletes it when it goes itself. `target` is only pointed to and
  // must live at least as long.
  auto* w = new DropWiring{&target};
  g_object_set_data_full(G_OBJECT(view), "kv-file-drop", w, [](gpointer p) {
    auto* w = static_cast<DropWiring*>(p);
    // A leave still waiting would run on the deleted wiring.
    if (w->pending_leave) g_source_remove(w->pending_leave);
    delete w;
  });
  // Connected before the web view's own handlers run (they are RUN_LAST), so a
  // drag with files stops here.
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time,
                                  gpointer p) -> gboolean {
                     auto* w = static_cast<DropWiring*>(p);
                     // FALSE leaves drags without files, such as selected text, to the web view.
                     if (!carries_files(ctx)) return FALSE;
                     // A motion after a leave shows that the drag is still here, so the page is
                     // not told of a leave.
                     if (w->pending_leave) {
                       g_source_remove(w->pending_leave);
                       w->pending_leave = 0;
                     }
                     on_files_drag_motion(*w->target, x, y);
                     // Returning TRUE claims the drag, and the source then needs a status from
                     // here; without one it would not learn that a drop is accepted.
                     gdk_drag_status(ctx, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   w);
  g_signal_connect(view, "drag-leave",
                   G_CALLBACK(+[](GtkWidget* v, GdkDragContext* ctx, guint, gpointer p) {
                     auto* w = static_cast<DropWiring*>(p);
                     if (!carries_files(ctx)) return;
                     // The web view was kept from seeing this drag's motions, so it should not get
                     // its leave either.
                     g_signal_stop_emission_by_name(v, "drag-leave");
                     // GTK sends a leave just before a drop: only a leave with no drop after it
                     // counts.
                     if (!w->pending_leave) w->pending_leave = g_idle_add(&deferred_leave, w);
                   }),
                   w);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* v, GdkDragContext* ctx, gint x, gint y, guint time,
                                  gpointer p) -> gboolean {
                     auto* w = static_cast<DropWiring*>(p);
                     if (!carries_files(ctx)) return FALSE;
                     // Left waiting, the idle call could run before the data arrives, and the page
                     // would see a leave followed by a drop.
                     if (w->pending_leave) {
                       g_source_remove(w->pending_leave);
                       w->pending_leave = 0;
                     }
                     // The flag and position are set before the request, so they are in place
                     // however soon the answer comes.
                     w->awaiting_data = true;
                     w->x = x;
                     w->y = y;
                     gtk_drag_get_data(v, ctx, gdk_atom_intern_static_string("text/uri-list"),
                                       time);
                     return TRUE;
                   }),
                   w);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* v, GdkDragContext* ctx, gint, gint,
                                  GtkSelectionData* sel, guint, guint time, gpointer p) {
                     auto* w = static_cast<DropWiring*>(p);
                     // Data that was not asked for by the handler above answers a request of the
                     // web view's own and goes on to it.
                     if (!w->awaiting_data) return;
                     w->awaiting_data = false;
                     g_signal_stop_emission_by_name(v, "drag-data-received");
                     on_files_drag_data(
                         *w->target,
                         reinterpret_cast<const char*>(gtk_selection_data_get_data(sel)),
                         gtk_selection_data_get_length(sel), w->x, w->y);
                     // Ends the drag for the source: TRUE reports success, and FALSE tells it not
                     // to delete the originals as it would after a move.
                     gtk_drag_finish(ctx, TRUE, FALSE, time);
                   }),
                   w);
}

namespace {
// readlink adds no terminating NUL, so the string is built from the returned length. A failure
// gives an empty path, on which restart_process does nothing.
std::string read_own_executable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
// Read at start: an installed update swaps the install folder, after which
// /proc/self/exe names the replaced tree while this path holds the new version.
const std::string g_start_executable = read_own_executable();
}  // namespace

// Starts the program again in this same process with its old arguments. It returns only if the
// path is unknown or execv fails, so a caller has to be ready to go on.
void restart_process() {
  const std::string exe = g_start_executable;
  if (exe.empty()) return;
  std::vector<std::string> args;
  {
    // The arguments are stored one after another, each ended by a NUL, so splitting there keeps
    // spaces and empty arguments intact.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string a;
    while (std::getline(in, a, '\0')) args.push_back(a);
  }
  // Without a readable command line the program still gets its own path as argv[0].
  if (args.empty()) args.push_back(exe);
  // These pointers lead into the strings in `args`, which must not change from here on; execv
  // finds the end of the list by the null added last.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  // Reached only on failure, since a successful execv does not return.
  KV_ERROR(kTarget, "[app][process] restart_failed error={}", std::strerror(errno));
}

}  // namespace kv::platform::services
