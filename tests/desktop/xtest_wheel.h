// The mouse wheel turned through the X server's test extension, as a user turns
// it: the pointer moved to a screen point, then one press and release of the
// wheel's button per notch.
#pragma once

#include <chrono>
#include <functional>

namespace kv::testing {

// Moves the pointer to the screen point (x, y) and turns the wheel `notches`
// times, down (towards the end of a page) or up; `pump` runs the GTK loop for a
// while after each notch.
void xtest_wheel(int x, int y, int notches, bool down,
                 const std::function<void(std::chrono::milliseconds)>& pump);

}  // namespace kv::testing
