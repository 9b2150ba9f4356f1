// Keys typed through the X server's test extension, as a user types them: the
// key events go to the window under the pointer (a bare X server's focus
// follows the pointer), so the pointer is moved over the target first.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

namespace kv::testing {

using Pump = std::function<void(std::chrono::milliseconds)>;

// Moves the pointer over the middle of `window` (a shown toplevel).
void xtest_point_at(GtkWidget* window, const Pump& pump);

// In a shown GTK file chooser: the keyboard focus given to it, then Ctrl+L, the
// text (letters, digits and ". / - _"), Enter, as a user picks a path by typing it.
void xtest_type_location(GtkWidget* chooser, const std::string& path, const Pump& pump);

}  // namespace kv::testing
