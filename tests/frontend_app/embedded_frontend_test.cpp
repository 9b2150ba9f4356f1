// The real program under Xvfb with the built frontend compiled in: the page reports
// itself ready and the window shows the shell (title bar, navigation, page canvas).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop/desktop_test_support.h"

namespace kv {
namespace {
using namespace std::chrono_literals;
using kv::testing::Child;
using kv::testing::run_capture;
using kv::testing::UserDirs;
namespace fs = std::filesystem;

std::string pixel(const std::string& png, int x, int y) {
  std::string out = run_capture("convert '" + png + "' -format '%[pixel:p{" + std::to_string(x) +
                                "," + std::to_string(y) + "}]' info:");
  return out;
}

int colours_in(const std::string& png, const std::string& crop) {
  return std::atoi(
      run_capture("convert '" + png + "' -crop " + crop + " +repage -format %k info:").c_str());
}

bool window_viewable(const std::string& name) {
  return run_capture("xwininfo -name '" + name + "' 2>/dev/null").find("IsViewable") !=
         std::string::npos;
}

TEST(EmbeddedFrontend, PageReportsReadyAndTheWindowShowsTheShell) {
  if (!fs::exists(KV_FRONTEND_DIST_INDEX))
    GTEST_SKIP() << "no built frontend at " KV_FRONTEND_DIST_INDEX;
  UserDirs dirs;
  Child app(KV_APP_EXE, {}, dirs.env());
  // Every wait below is for a state, with a deadline only a stuck program
  // reaches: a loaded machine may take long over each step.
  ASSERT_TRUE(app.wait_for("[app][window] page_ready", 120s)) << app.output();

  // The page shows the window once its theme is applied (or the shell does, 3 s after setup).
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!window_viewable("Kestrovale") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(window_viewable("Kestrovale")) << app.output();

  // The window (1000 x 700 at the top left of the bare X screen) once it has painted:
  // the title bar's surface colour and the light theme's canvas behind the page (sampled in
  // the page area's padding, right of the navigation, where no page content ever sits).
  const std::string shot = std::string(KV_BINARY_DIR) + "/frontend-shell-screenshot.png";
  std::string bar, canvas;
  int colours = 0;
  deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    fs::remove(shot);
    ASSERT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);
    bar = pixel(shot, 500, 12);
    canvas = pixel(shot, 200, 400);
    colours = colours_in(shot, "1000x700+0+0");
    if (canvas == "srgb(240,242,244)" && bar == "srgb(255,255,255)" && colours > 16) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(bar, "srgb(255,255,255)");
  EXPECT_EQ(canvas, "srgb(240,242,244)");
  EXPECT_GT(colours, 16) << "the window is nearly a single colour";
  EXPECT_TRUE(fs::exists(shot));
  app.terminate();
}

}  // namespace
}  // namespace kv
