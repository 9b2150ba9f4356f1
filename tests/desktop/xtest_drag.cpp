/*
 * Sets up a GTK drag source in the calling process and then drives it with fake pointer events.
 * The URI list hangs on the event box, and the drag-data-get handler reads it when the drop target
 * asks for the data. Each step before the release is flushed and then pumped, because GTK acts on
 * the events only while its loop runs.
 */
#include "xtest_drag.h"

// Xlib last: its macros (Status, Bool, None...) would rename things above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace kv::testing {

using namespace std::chrono_literals;

GtkWidget* xtest_drag_uris(std::vector<std::string> uris, int x, int y,
                           const std::function<void(std::chrono::milliseconds)>& pump) {
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  // The box owns the list, so it lives as long as the drag can ask for it.
  auto* offered = new std::vector<std::string>(std::move(uris));
  g_object_set_data_full(G_OBJECT(box), "kv-uris", offered,
                         [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK((+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint,
                                   gpointer data) {
                     const auto& list = *static_cast<std::vector<std::string>*>(data);
                     std::vector<gchar*> ptrs;
                     for (const std::string& u : list)
                       ptrs.push_back(const_cast<gchar*>(u.c_str()));
                     // gtk_selection_data_set_uris takes a null-terminated array.
                     ptrs.push_back(nullptr);
                     gtk_selection_data_set_uris(sel, ptrs.data());
                   })),
                   offered);
  gtk_widget_show_all(source);
  pump(300ms);

  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  auto pointer_to = [&](int px, int py) {
    XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
    XFlush(d);
    pump(30ms);
  };
  pointer_to(100, 100);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  pump(50ms);
  // Integer steps: for x = 300 the first is 100 + 200 * 1 / 20 = 110 and the twentieth is exactly
  // x. The moves carry the pointer past GTK's drag threshold.
  for (int i = 1; i <= 20; ++i) pointer_to(100 + (x - 100) * i / 20, 100 + (y - 100) * i / 20);
  // The release is flushed but not pumped, so the caller has to run the loop before the drop can
  // be seen.
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  return source;
}

}  // namespace kv::testing
