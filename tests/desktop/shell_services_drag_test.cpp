// A real drag of files from another window onto the main window, with the
// pointer driven through the X server's test extension: GTK's drop handlers of
// the web view deliver it to the page.
#include <gtest/gtest.h>

#include "desktop/desktop_shell.h"
#include "desktop/services/file_drop.h"
#include "desktop/services/gtk_services.h"
#include "desktop/services/shell_services.h"
#include "desktop_test_support.h"
#include "xtest_drag.h"

namespace kv::platform::services {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

class NoCommands : public CommandInvoker {
 public:
  void invoke(const std::string& name, json, ReplyFn done) override {
    done(CommandReply::reject("Command " + name + " not found"));
  }
};

TEST(FileDragOntoTheWindow, DeliversEnterOverAndDropWithThePaths) {
  kv::testing::UserDirs dirs;
  for (const auto& [k, v] : dirs.env()) setenv(k.c_str(), v.c_str(), 1);
  auto table = kv::testing::placeholder_table();
  app::ApplicationContext ctx = app::generated_context(table->table());
  ShellServices services(ctx);
  NoCommands commands;
  DesktopShellOptions o;
  o.context = &ctx;
  o.commands = &commands;
  o.plugins = &services;
  auto built = DesktopShell::create(std::move(o));
  ASSERT_TRUE(built) << built.error().message();
  std::unique_ptr<DesktopShell> shell = std::move(*built);
  services.bind(make_gtk_ports(*shell));
  FileDropTarget drop([&](const std::string& n, const json& p) { return shell->emit_event(n, p); });
  attach_file_drop(*shell, drop);
  ASSERT_TRUE(shell->pump_until([&] { return shell->page_ready(); }, 20s));
  auto page = [&](const std::string& body) {
    std::optional<std::string> out;
    shell->run_page_script(body, [&](Result<std::string> r) { out = r ? *r : "error"; });
    shell->pump_until([&] { return out.has_value(); }, 10s);
    return out.value_or("timeout");
  };
  page(
      "window.__drag = []; for (const n of ['enter', 'over', 'drop', 'leave']) "
      "window.__KV__.listen('window://drag-' + n, (e) => window.__drag.push([n, e.payload])); "
      "return true");

  GtkWindow* main_window = GTK_WINDOW(shell->native_window());
  gtk_window_move(main_window, 260, 0);
  shell->show_main_window();
  // The pointer ends at (700, 300) on screen.
  GtkWidget* source = kv::testing::xtest_drag_uris(
      {"file:///tmp/dropped%20one.wav", "file:///tmp/%E4%BC%9A.mp4"}, 700, 300,
      [&](std::chrono::milliseconds d) { shell->pump_until([] { return false; }, d); });
  const bool dropped = shell->pump_until(
      [&] { return page("return window.__drag.some((e) => e[0] === 'drop')") == "true"; }, 5s);
  gtk_widget_destroy(source);
  ASSERT_TRUE(dropped) << page("return window.__drag");
  const json got = json::parse(page("return window.__drag"));
  ASSERT_GE(got.size(), 3u) << got;
  EXPECT_EQ(got[0][0], "enter");
  EXPECT_EQ(got[1][0], "over");
  const json& last = got.back();
  EXPECT_EQ(last[0], "drop");
  EXPECT_EQ(last[1]["paths"], json::parse(R"(["/tmp/dropped one.wav", "/tmp/会.mp4"])"));
  // The drop's position is inside the view (the pointer was at 700,300 on screen).
  EXPECT_EQ(last[1]["position"], json::parse(R"({"x": 440, "y": 300})"));
  for (const json& e : got)
    EXPECT_NE(e[0], "leave") << got;  // GTK's leave before a drop is swallowed
}

}  // namespace
}  // namespace kv::platform::services
