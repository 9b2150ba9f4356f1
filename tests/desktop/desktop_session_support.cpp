// The X side of the desktop session helpers, apart so that Xlib's macros
// stay out of the tests' own code.
#include <X11/Xlib.h>

#include <string>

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

}  // namespace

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
