// A real drag of files onto a window, as a user's file manager makes it: a
// small source window offers the URIs and the X server's test extension moves
// the pointer with the button held.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kv::testing {

// Drags `uris` from a source window at the screen's top left onto the screen
// point (x, y) and releases there; `pump` runs the GTK loop for a while between
// steps. Returns the source window: destroy it once the drop has been seen.
GtkWidget* xtest_drag_uris(std::vector<std::string> uris, int x, int y,
                           const std::function<void(std::chrono::milliseconds)>& pump);

}  // namespace kv::testing
