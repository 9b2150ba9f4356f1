/*
 * Turns characters into fake key events and uses them to enter a path in a GTK file chooser.
 * sym_of picks a keysym and a shift flag, key sends the presses and releases, and
 * xtest_type_location places pointer and focus before the first key goes out.
 */
#include "xtest_keys.h"

// Xlib last: its macros (Status, Bool, None...) would rename things above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace kv::testing {
namespace {

using namespace std::chrono_literals;

// Shift goes down before the key and up after it, so the press in between counts as shifted.
void key(Display* d, KeySym sym, bool shift) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  const KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
  XFlush(d);
}

// 'Q' gives XK_q's value with shift set, because key presses a physical key and shift makes the
// capital. '_' as shift plus minus assumes a US-like layout.
KeySym sym_of(char c, bool* shift) {
  *shift = false;
  if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
  if (c >= 'A' && c <= 'Z') {
    *shift = true;
    return XK_a + (c - 'A');
  }
  if (c >= '0' && c <= '9') return XK_0 + (c - '0');
  switch (c) {
    case '/':
      return XK_slash;
    case '.':
      return XK_period;
    case '-':
      return XK_minus;
    case '_':
      *shift = true;
      return XK_minus;
  }
  return NoSymbol;
}

}  // namespace

void xtest_point_at(GtkWidget* window, const Pump& pump) {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  gint x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  const int w = gtk_widget_get_allocated_width(window);
  const int h = gtk_widget_get_allocated_height(window);
  XTestFakeMotionEvent(d, -1, x + w / 2, y + h / 2, CurrentTime);
  XFlush(d);
  pump(50ms);
}

void xtest_type_location(GtkWidget* chooser, const std::string& path, const Pump& pump) {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  xtest_point_at(chooser, pump);
  // With no window manager nothing moves the keyboard focus to a new dialog:
  // it is given to it as a window manager would, and the keys wait for it.
  gtk_window_present_with_time(GTK_WINDOW(chooser), GDK_CURRENT_TIME);
  // Waits at most 200 * 10 ms = 2 s of pumping, then types whether or not the window became
  // active.
  for (int i = 0; i < 200 && !gtk_window_is_active(GTK_WINDOW(chooser)); ++i) pump(10ms);
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  key(d, XK_l, false);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XFlush(d);
  pump(100ms);
  for (char c : path) {
    bool shift = false;
    const KeySym sym = sym_of(c, &shift);
    // A character sym_of does not know is left out and the rest is still typed.
    if (sym != NoSymbol) key(d, sym, shift);
    pump(5ms);
  }
  pump(100ms);
  key(d, XK_Return, false);
  pump(20ms);
}

}  // namespace kv::testing
