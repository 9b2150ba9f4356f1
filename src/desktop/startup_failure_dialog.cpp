/*
 * Runs a modal GTK dialog in its own nested main loop, so the caller blocks until it is closed.
 * SIGTERM and SIGINT become a Close response inside that loop. The flag and the pointer let other
 * code ask whether the dialog is up or bring it forward; both are set just before the loop and
 * cleared before the widget is destroyed.
 */
#include "desktop/startup_failure_dialog.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "base/app_info.h"

namespace kv::platform {
namespace {

std::atomic<bool> g_showing{false};
GtkWidget* g_dialog = nullptr;  // while shown (main thread)

gboolean close_on_signal(gpointer dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  // Keeps the source installed after it fires, so the ids are still valid when g_source_remove
  // gets them after the run.
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool show_startup_failure_dialog(const std::string& summary, const std::string& detail) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable set to an empty string counts as unset.
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
  if (!gtk_init_check(nullptr, nullptr)) return false;

  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", summary.c_str());
  if (!detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), app_info::kProductName);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

  // The session ending closes the dialog rather than leaving it behind.
  const guint term = g_unix_signal_add(SIGTERM, &close_on_signal, dialog);
  const guint intr = g_unix_signal_add(SIGINT, &close_on_signal, dialog);
  g_showing = true;
  g_dialog = dialog;
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Cleared before the destroy, so a raise cannot present a dead widget.
  g_dialog = nullptr;
  g_showing = false;
  g_source_remove(term);
  g_source_remove(intr);
  gtk_widget_destroy(dialog);
  // The window's removal reaches the display before the process ends.
  if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
  return true;
}

bool startup_failure_dialog_showing() { return g_showing.load(); }

void raise_startup_failure_dialog() {
  if (g_dialog) gtk_window_present_with_time(GTK_WINDOW(g_dialog), GDK_CURRENT_TIME);
}

}  // namespace kv::platform
