// Names from the desktop that no answer to the page can carry (bytes that are
// not UTF-8, as in a GBK name from an archive made on Windows), through the
// real GTK file chooser, a real drag from another window, and a real core's
// answers: each such name is refused on its own, shown escaped, and every
// call from the page still settles.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/application_context.h"
#include "desktop/core_bridge.h"
#include "desktop/desktop_shell.h"
#include "desktop/services/file_drop.h"
#include "desktop/services/gtk_services.h"
#include "desktop/services/shell_services.h"
#include "desktop_test_support.h"
#include "history/records.h"
#include "history/repository.h"
#include "support/test_core.h"
#include "xtest_drag.h"

namespace kv::platform {
namespace {
using namespace std::chrono_literals;
using kv::testing::ScratchDir;
using nlohmann::json;
namespace fs = std::filesystem;

// "测试" in GBK: two bytes each, none of them UTF-8.
const std::string kGbk = "\xb2\xe2\xca\xd4";
const std::string kGbkShown = "\\xb2\\xe2\\xca\\xd4";

class DesktopNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : dirs_.env()) setenv(k.c_str(), v.c_str(), 1);
    fs::create_directories(dirs_.home.path / "cache");
    setenv("NO_AT_BRIDGE", "1", 1);
    // GTK's file chooser keeps its state in GSettings: in memory here.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    core_.emplace();
    table_ = kv::testing::placeholder_table();
    context_.emplace(app::generated_context(table_->table()));
    services_.emplace(*context_);
    commands_.emplace(*core_->core);
    DesktopShellOptions o;
    o.context = &*context_;
    o.commands = &*commands_;
    o.plugins = &*services_;
    auto built = DesktopShell::create(std::move(o));
    ASSERT_TRUE(built) << built.error().message();
    shell_ = std::move(*built);
    services_->bind(services::make_gtk_ports(*shell_));  // the real GTK dialogs
    drop_.emplace(
        [s = shell_.get()](const std::string& n, const json& p) { return s->emit_event(n, p); });
    services::attach_file_drop(*shell_, *drop_);
    ASSERT_TRUE(shell_->pump_until([&] { return shell_->page_ready(); }, 20s));
    page(
        "window.__seen = []; for (const n of ['window://paths-refused', 'window://drag-drop']) "
        "window.__KV__.listen(n, (e) => window.__seen.push([e.event, e.payload])); return true");
  }
  void TearDown() override { shell_.reset(); }

  std::string page(const std::string& body) {
    std::optional<std::string> out;
    shell_->run_page_script(
        body, [&](Result<std::string> r) { out = r ? *r : "error: " + r.error().message(); });
    EXPECT_TRUE(shell_->pump_until([&] { return out.has_value(); }, 10s)) << body;
    return out.value_or("timeout");
  }
  // Starts a call from the page; settled() answers {ok, v} or {ok, e} once it has.
  void start_call(const std::string& cmd, const json& args) {
    page(
        fmt::format("window.__call = undefined; window.__KV__.invoke({}, {}).then("
                    "(v) => {{ window.__call = {{ok: true, v}}; }}, (e) => {{ window.__call = "
                    "{{ok: false, e}}; }});"
                    " return true",
                    json(cmd).dump(), args.dump()));
  }
  std::optional<json> settled(std::chrono::milliseconds timeout = 10s) {
    std::optional<json> got;
    shell_->pump_until(
        [&] {
          const std::string r = page("return window.__call === undefined ? null : window.__call");
          if (r == "null" || r == "timeout") return false;
          got = json::parse(r, nullptr, false);
          return true;
        },
        timeout);
    return got;
  }
  json seen(const std::string& event) {
    json out = json::array();
    for (const json& e : json::parse(page("return window.__seen")))
      if (e[0] == event) out.push_back(e[1]);
    return out;
  }
  // The file chooser the shell opened (GTK's own dialog: there is no portal here).
  GtkFileChooser* chooser() {
    GtkWidget* found = nullptr;
    shell_->pump_until(
        [&] {
          GList* all = gtk_window_list_toplevels();
          for (GList* w = all; w; w = w->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
              found = GTK_WIDGET(w->data);
          g_list_free(all);
          return found != nullptr;
        },
        20s);
    return found ? GTK_FILE_CHOOSER(found) : nullptr;
  }
  // The rows of the chooser's file list, once it has read the folder (0 before).
  static std::size_t listed_rows(GtkWidget* w) {
    if (GTK_IS_TREE_VIEW(w)) {
      GtkTreeModel* m = gtk_tree_view_get_model(GTK_TREE_VIEW(w));
      return m ? static_cast<std::size_t>(gtk_tree_model_iter_n_children(m, nullptr)) : 0;
    }
    std::size_t rows = 0;
    if (GTK_IS_CONTAINER(w))
      gtk_container_forall(
          GTK_CONTAINER(w),
          [](GtkWidget* child, gpointer out) {
            *static_cast<std::size_t*>(out) += listed_rows(child);
          },
          &rows);
    return rows;
  }
  static std::vector<std::string> chosen(GtkFileChooser* fc) {
    std::vector<std::string> out;
    GSList* names = gtk_file_chooser_get_filenames(fc);
    for (GSList* l = names; l; l = l->next) {
      out.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(names);
    std::sort(out.begin(), out.end());
    return out;
  }

  kv::testing::UserDirs dirs_;
  ScratchDir scratch_;
  std::optional<kv::testing::TestCore> core_;
  std::unique_ptr<assets::OwnedAssetTable> table_;
  std::optional<app::ApplicationContext> context_;
  std::optional<services::ShellServices> services_;
  std::optional<CoreCommands> commands_;
  std::unique_ptr<DesktopShell> shell_;
  std::optional<services::FileDropTarget> drop_;
};

// Each dialog as a user answers it: the chooser's folder and selection, then Open or Save.
TEST_F(DesktopNamesTest, ADialogLeavesOutANameThatIsNotUtf8AndTheCallSettles) {
  const fs::path dir = scratch_.path;
  const fs::path good = dir / "two" / "good one.wav";
  const fs::path bad = dir / "two" / (kGbk + ".wav");
  const fs::path bad_folder = dir / (kGbk + " folder");
  fs::create_directories(dir / "two");
  std::ofstream(good) << "RIFF";
  std::ofstream(bad) << "RIFF";
  fs::create_directories(bad_folder);
  struct Case {
    const char* what;
    const char* command;
    json options;
    fs::path folder;
    std::vector<fs::path> select;  // selected in the chooser
    std::string save_name;         // typed into the save dialog's name
    json answer;                   // what the page's call resolves with
    std::string refused;           // the escaped name the page is told of
  };
  // clang-format off
  const Case cases[] = {
      {"several files, one not UTF-8", "plugin:dialog|open",
       {{"multiple", true}, {"defaultPath", (dir / "two").string()}}, dir / "two",
       {good, bad}, "", json::array({good.string()}), dir.string() + "/two/" + kGbkShown + ".wav"},
      {"one file, not UTF-8", "plugin:dialog|open",
       {{"multiple", false}, {"defaultPath", (dir / "two").string()}}, dir / "two", {bad}, "",
       nullptr, dir.string() + "/two/" + kGbkShown + ".wav"},
      {"a folder not UTF-8", "plugin:dialog|open",
       {{"directory", true}, {"defaultPath", dir.string()}}, dir, {bad_folder}, "",
       nullptr, dir.string() + "/" + kGbkShown + " folder"},
      {"a file to save in a folder not UTF-8", "plugin:dialog|save", json::object(), bad_folder,
       {}, "export.srt", nullptr, dir.string() + "/" + kGbkShown + " folder/export.srt"},
  };
  // clang-format on
  std::size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_call(c.command, {{"options", c.options}});
    GtkFileChooser* fc = chooser();
    ASSERT_NE(fc, nullptr);
    // The page names the folder to start in (defaultPath); a name that is not
    // UTF-8 it cannot name, so the user goes there in the dialog.
    if (!c.options.contains("defaultPath"))
      gtk_file_chooser_set_current_folder(fc, c.folder.c_str());
    std::vector<std::string> want;
    for (const fs::path& p : c.select) want.push_back(p.string());
    if (!c.save_name.empty()) {
      gtk_file_chooser_set_current_name(fc, c.save_name.c_str());
      want.push_back((c.folder / c.save_name).string());
    }
    std::sort(want.begin(), want.end());
    // As the user does once the folder is read: Ctrl+A for several, a click for one.
    ASSERT_TRUE(shell_->pump_until(
        [&] {
          if (chosen(fc) == want) return true;
          if (c.select.size() > 1 && listed_rows(GTK_WIDGET(fc)) >= c.select.size())
            gtk_file_chooser_select_all(fc);
          else if (!c.select.empty())
            gtk_file_chooser_select_filename(fc, c.select[0].c_str());
          return false;
        },
        10s))
        << json(chosen(fc)).dump(-1, ' ', true, json::error_handler_t::replace) << " rows "
        << listed_rows(GTK_WIDGET(fc)) << " folder "
        << (gtk_file_chooser_get_current_folder(fc) ?: g_strdup("-"));
    gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_ACCEPT);

    const std::optional<json> call = settled();
    ASSERT_TRUE(call) << "the page's call did not settle";
    ASSERT_EQ((*call)["ok"], true) << call->dump();
    EXPECT_EQ(call->value("v", json()), c.answer);
    const json told = seen("window://paths-refused");
    ASSERT_EQ(told.size(), ++refusals);
    EXPECT_EQ(told.back(), json({{"paths", {c.refused}}}));
  }
  // What was taken is in the page's scope; the refused name is not.
  auto& scope = services_->file_scope();
  EXPECT_TRUE(scope.for_read(good.string()));
  EXPECT_FALSE(scope.for_read(bad.string()));
}

// A drop of two files, one named in GBK: the other is dropped, the GBK one is named escaped.
TEST_F(DesktopNamesTest, ADropGoesOnWithoutTheNameThatIsNotUtf8) {
  const fs::path good = scratch_.path / "dropped.wav";
  const fs::path bad = scratch_.path / (kGbk + ".mp4");
  std::ofstream(good) << "RIFF";
  std::ofstream(bad) << "RIFF";
  std::vector<std::string> uris;
  for (const fs::path& p : {good, bad}) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    uris.emplace_back(u);
    g_free(u);
  }
  gtk_window_move(GTK_WINDOW(shell_->native_window()), 260, 0);
  shell_->show_main_window();
  GtkWidget* source = kv::testing::xtest_drag_uris(
      uris, 700, 300,
      [&](std::chrono::milliseconds d) { shell_->pump_until([] { return false; }, d); });
  const bool told = shell_->pump_until(
      [&] {
        return seen("window://paths-refused").size() == 1 && seen("window://drag-drop").size() == 1;
      },
      10s);
  gtk_widget_destroy(source);
  ASSERT_TRUE(told) << page("return window.__seen");
  EXPECT_EQ(seen("window://drag-drop")[0]["paths"], json::array({good.string()}));
  EXPECT_EQ(seen("window://paths-refused")[0],
            json({{"paths", {scratch_.path.string() + "/" + kGbkShown + ".mp4"}}}));
}

// An answer of the core that cannot be written as JSON (a history row whose
// path another program stored in GBK): the page's call settles with an error,
// and the program answers the next call.
TEST_F(DesktopNamesTest, AnAnswerThatCannotBeWrittenSettlesAsAnError) {
  history::TranscriptionResult r;
  r.task_id = "0190a000-0000-7000-8000-00000000b001";
  r.file_path = "/m/" + kGbk + ".wav";
  r.file_name = kGbk + ".wav";
  r.created_at_ms = 1765875600000;
  r.completed_at_ms = 1765875660000;
  AppCore& core = *core_->core;
  const Status saved = core.runtime().block_on(core.history()->save_result(std::move(r)));
  ASSERT_TRUE(saved) << saved.error().debug();

  start_call("list_history", json::object());
  const std::optional<json> call = settled();
  ASSERT_TRUE(call) << "the page's call did not settle";
  EXPECT_EQ((*call)["ok"], false) << call->dump();
  EXPECT_EQ((*call)["e"]["code"], "400900") << call->dump();

  start_call("get_ui_theme", json::object());
  const std::optional<json> next = settled();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, json({{"ok", true}, {"v", "system"}}));
}

}  // namespace
}  // namespace kv::platform
