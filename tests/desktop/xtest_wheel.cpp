#include "xtest_wheel.h"

// Xlib last: its macros (Status, Bool, None...) would rename things above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace kv::testing {

using namespace std::chrono_literals;

void xtest_wheel(int x, int y, int notches, bool down,
                 const std::function<void(std::chrono::milliseconds)>& pump) {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
  pump(30ms);
  // X reports the wheel as buttons 4 (up) and 5 (down).
  const unsigned button = down ? 5 : 4;
  for (int i = 0; i < notches; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XFlush(d);
    pump(20ms);
  }
}

}  // namespace kv::testing
