// The X side of the desktop session helpers, apart so that Xlib's macros
// stay out of the tests' own code.
// Before Xlib, whose macros (Status, Bool, None...) would rename its names.
#include "desktop_session_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace kv::testing {
namespace {

// The top-level X window whose name is `name`, or 0.
Window find_x_window(Display* d, Window w, const std::string& name) {
  char* n = nullptr;
  if (XFetchName(d, w, &n) && n) {
    const bool match = name == n;
    XFree(n);
    if (match) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) found = find_x_window(d, children[i], name);
  if (children) XFree(children);
  return found;
}

// The first 32-bit item of `w`'s property `name` of type `type`, if set.
bool first_long(Display* d, Window w, const char* name, Atom type, long& out) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(d, name, False);
  const bool ok = XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual, &format, &n, &left,
                                     &data) == Success &&
                  actual == type && format == 32 && n >= 1 && data;
  if (ok) out = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return ok;
}

}  // namespace

XServer::XServer() {
  display_ = XOpenDisplay(nullptr);
  // Windows may vanish while they are read; such a window is just left out.
  if (display_) XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XServer::~XServer() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

std::vector<XTopLevel> XServer::top_levels() {
  std::vector<XTopLevel> out;
  auto* d = static_cast<Display*>(display_);
  if (!d) return out;
  const Atom dialog_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, children[i], &a)) continue;
      XTopLevel t;
      t.id = children[i];
      t.viewable = a.map_state == IsViewable;
      t.width = a.width;
      t.height = a.height;
      long v = 0;
      if (first_long(d, children[i], "_NET_WM_PID", XA_CARDINAL, v)) t.pid = v;
      if (first_long(d, children[i], "_NET_WM_WINDOW_TYPE", XA_ATOM, v))
        t.dialog = static_cast<Atom>(v) == dialog_type;
      out.push_back(t);
    }
  }
  if (children) XFree(children);
  return out;
}

// The window manager's close of the window named `name`: WM_DELETE_WINDOW, as
// a desktop sends it for the title bar's close or Alt+F4. False: no such window.
bool send_window_close(const std::string& name) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  // Other windows may vanish while the tree is walked; that is no failure here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window w = find_x_window(d, DefaultRootWindow(d), name);
  if (w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
  XCloseDisplay(d);
  return w != 0;
}

}  // namespace kv::testing
