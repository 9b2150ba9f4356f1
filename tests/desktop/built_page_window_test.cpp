// The built page in the real window over a real core, put together as the
// program does (shell, its services, the drop target, the event sink, playback
// admissions into the window's scope), with a core whose model root holds the
// generated test models: the default model is there, so the import page shows
// its drop area without a download (this machine has no network for the real
// catalogue). The pointer is driven through the X server's test extension.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ai_content/repository/ai_results_repository.h"
#include "app/application_context.h"
#include "app/run_events.h"
#include "assets/asset_table.h"
#include "desktop/core_bridge.h"
#include "desktop/desktop_shell.h"
#include "desktop/services/file_drop.h"
#include "desktop/services/gtk_services.h"
#include "desktop/services/shell_services.h"
#include "desktop_test_support.h"
#include "history/records.h"
#include "history/repository.h"
#include "support/model_layout.h"
#include "support/test_core.h"
#include "xtest_drag.h"
#include "xtest_wheel.h"

namespace kv::platform {
namespace {
using namespace std::chrono_literals;
using kv::testing::ScratchDir;
using kv::testing::write_tone_wav;
using nlohmann::json;
namespace fs = std::filesystem;

class BuiltPageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KV_EMBEDS_BUILT_PAGE) GTEST_SKIP() << "the program embeds the placeholder page";
    for (const auto& [k, v] : dirs_.env()) setenv(k.c_str(), v.c_str(), 1);
    fs::create_directories(dirs_.home.path / "cache");
    setenv("NO_AT_BRIDGE", "1", 1);
    // GTK's file chooser keeps its state in GSettings: in memory, not in the
    // user's dconf, whose worker would also hold the session bus open (the
    // run's bus: no tray here needs a private one).
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // The page's texts in English, whatever the machine's locale.
    if (const char* was = std::getenv("LC_ALL")) saved_lc_all_ = was;
    setenv("LC_ALL", "C.UTF-8", 1);
    layout_.add_standard();
    core_.emplace([&](AppCoreOptions& o) {
      o.model_catalogue = layout_.catalogue();
      o.api_base_url = dirs_.vendor.base_url();
    });
    AppCore& core = *core_->core;
    kv::testing::set_model_settings(core, layout_.root(), "sensevoice-small");
    context_.emplace(app::generated_context(assets::embedded_asset_table()));
    services_.emplace(*context_);
    commands_.emplace(core);
    DesktopShellOptions o;
    o.context = &*context_;
    o.commands = &*commands_;
    o.plugins = &*services_;
    o.run_events = &run_events_;
    auto built = DesktopShell::create(std::move(o));
    ASSERT_TRUE(built) << built.error().message();
    shell_ = std::move(*built);
    core.shell_paths().attach_scope(&shell_->asset_scope());
    {
      // As the program: the page's file work runs on the core's blocking pool.
      auto ports = services::make_gtk_ports(*shell_);
      ports.run_blocking = [&core](std::function<void()> work) {
        core.runtime().post_blocking(std::move(work));
      };
      services_->bind(std::move(ports));
    }
    drop_.emplace(
        [s = shell_.get()](const std::string& n, const json& p) { return s->emit_event(n, p); });
    services::attach_file_drop(*shell_, *drop_);
    sink_ = core.app().events().add_sink(std::make_shared<ShellEventSink>(*shell_));
    ASSERT_TRUE(shell_->pump_until([&] { return shell_->page_ready(); }, 30s));
    gtk_window_move(GTK_WINDOW(shell_->native_window()), 260, 0);
    shell_->show_main_window();
    // The default model's files are checked before the drop area replaces the
    // preparation panel.
    ASSERT_TRUE(until("!!document.querySelector('[data-testid=\"drop-area\"]')", 60s))
        << page("return document.body.innerText");
  }
  void TearDown() override {
    if (saved_lc_all_)
      setenv("LC_ALL", saved_lc_all_->c_str(), 1);
    else
      unsetenv("LC_ALL");
    if (!shell_) return;
    AppCore& core = *core_->core;
    if (sink_) core.app().events().remove_sink(*sink_);
    core.shell_paths().attach_scope(nullptr);
    shell_.reset();
  }

  // Runs `body` in the page and answers its JSON result (or "error: <text>").
  std::string page(const std::string& body) {
    std::optional<std::string> out;
    shell_->run_page_script(
        body, [&](Result<std::string> r) { out = r ? *r : "error: " + r.error().message(); });
    EXPECT_TRUE(shell_->pump_until([&] { return out.has_value(); }, 10s)) << body;
    return out.value_or("timeout");
  }
  // Polls the page until `condition` (an expression) holds.
  bool until(const std::string& condition, std::chrono::milliseconds timeout) {
    return shell_->pump_until([&] { return page("return " + condition) == "true"; }, timeout);
  }
  // The screen position of the centre of the page's element matching `selector`.
  std::pair<int, int> centre_on_screen(const std::string& selector) {
    const json r = json::parse(page("const r = document.querySelector(" + json(selector).dump() +
                                    ").getBoundingClientRect();"
                                    " return [Math.round(r.x + r.width / 2),"
                                    " Math.round(r.y + r.height / 2)]"));
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell_->native_window())), &x, &y);
    return {x + r[0].get<int>(), y + r[1].get<int>()};
  }
  // Keeps the loop running for a while (the X server and GTK exchange the drag's steps).
  void spin(std::chrono::milliseconds d) {
    shell_->pump_until([] { return false; }, d);
  }
  // The window's screenshot into the build folder; its number of colours once painted.
  int screenshot(const std::string& name) {
    const std::string shot = std::string(KV_BINARY_DIR) + "/" + name;
    int colours = 0;
    for (int attempt = 0; attempt < 15 && colours <= 1; ++attempt) {
      spin(500ms);
      colours = kv::testing::shoot_window("Kestrovale", shot);
    }
    return colours;
  }

  std::optional<std::string> saved_lc_all_;
  // Stores a result of three segments (two speakers) for `source` and opens it
  // from the import page's recent list.
  void open_stored_result(const fs::path& source) {
    history::TranscriptionResult r;
    for (int i = 0; i < 3; ++i) {
      history::TranscriptSegment s;
      s.id = std::to_string(i + 1);
      s.start_ms = static_cast<std::uint64_t>(i) * 60000;
      s.end_ms = s.start_ms + 50000;
      s.speaker = static_cast<std::uint8_t>(i % 2 + 1);
      s.text = i == 1 ? "The second speaker answers." : "The first speaker talks.";
      r.segments.push_back(std::move(s));
    }
    ASSERT_NO_FATAL_FAILURE(open_result(
        source, std::move(r),
        "document.querySelectorAll('[data-testid=\"speaker-label\"]').length === 3"));
  }
  // Stores `r` (its segments given) as the result for `source` and opens it from
  // the import page's recent list; `shown` is true once the page shows it.
  void open_result(const fs::path& source, history::TranscriptionResult r,
                   const std::string& shown) {
    r.task_id = "0190a000-0000-7000-8000-00000000a001";
    r.file_path = source.string();
    r.file_name = source.filename().string();
    r.created_at_ms = 1765875600000;
    r.completed_at_ms = 1765875660000;
    AppCore& core = *core_->core;
    const Status saved = core.runtime().block_on(core.history()->save_result(std::move(r)));
    ASSERT_TRUE(saved) << saved.error().debug();
    // The recent list reads the history when a task completes; a record stored
    // behind the page shows after a reload.
    page("location.reload(); return true");
    ASSERT_TRUE(until("!!document.querySelector('[data-testid=\"recent-item\"]')", 60s))
        << page("return document.body.innerText");
    page("document.querySelector('[data-testid=\"recent-item\"]').click(); return true");
    ASSERT_TRUE(until(shown, 30s)) << page("return document.body.innerText");
  }

  // Stores a result of `rows` paragraphs, one segment each (the speakers take
  // turns) 100 ms apart, for a 240 s tone, and opens it with its source loaded.
  void open_many_paragraphs(int rows) {
    const fs::path wav = scratch_.path / "many lines.wav";
    write_tone_wav(wav, 240);
    history::TranscriptionResult r;
    for (int i = 0; i < rows; ++i) {
      history::TranscriptSegment s;
      s.id = std::to_string(i + 1);
      s.start_ms = static_cast<std::uint64_t>(i) * 100;
      s.end_ms = s.start_ms + 80;
      s.speaker = static_cast<std::uint8_t>(i % 2 + 1);
      s.text = "Line " + std::to_string(i + 1) + " of the long talk.";
      r.segments.push_back(std::move(s));
    }
    // With SenseVoice as the default and few records the page shows the model
    // hint above the view, whenever its two calls answer; another ready default
    // keeps it away, so the layout measured here is the page's own.
    kv::testing::set_model_settings(*core_->core, layout_.root(), "paraformer-large-zh-cn");
    ASSERT_NO_FATAL_FAILURE(open_result(
        wav, std::move(r),
        "!!document.querySelector('[data-row=\"" + std::to_string(rows - 1) + "\"]')"));
    const std::string audio = "document.querySelector('[data-testid=\"player-audio\"]')";
    ASSERT_TRUE(until("!!" + audio + " && " + audio + ".readyState >= 1", 30s));
  }

  kv::testing::UserDirs dirs_;
  ScratchDir scratch_;
  kv::testing::ModelLayout layout_{scratch_.path / "models"};
  std::optional<kv::testing::TestCore> core_;
  std::optional<app::ApplicationContext> context_;
  std::optional<services::ShellServices> services_;
  std::optional<CoreCommands> commands_;
  app::RunEvents run_events_;
  std::unique_ptr<DesktopShell> shell_;
  std::optional<services::FileDropTarget> drop_;
  std::optional<events::EventChannel::SinkId> sink_;
};

// A file dragged from another window onto the import page's drop area is
// imported: the page moves to the task list, which shows it as a task.
TEST_F(BuiltPageWindowTest, AWavDraggedOntoTheImportPageBecomesATask) {
  const fs::path wav = scratch_.path / "spoken words.wav";
  write_tone_wav(wav, 2);
  const auto [tx, ty] = centre_on_screen("[data-testid=\"drop-area\"]");

  gchar* uri = g_filename_to_uri(wav.c_str(), nullptr, nullptr);
  GtkWidget* source =
      kv::testing::xtest_drag_uris({uri}, tx, ty, [&](std::chrono::milliseconds d) { spin(d); });
  g_free(uri);

  const bool listed = until(
      "[...document.querySelectorAll('[data-page=\"tasks\"] [data-testid=\"task-row\"]')]"
      ".some((r) => r.textContent.includes('spoken words.wav'))",
      30s);
  gtk_widget_destroy(source);
  ASSERT_TRUE(listed) << page("return location.pathname + ' ' + document.body.innerText");

  // The core holds the task for that file (no worker runs here: it stays queued).
  const InvokeOutcome tasks = core_->core->invoke("list_active_tasks");
  ASSERT_TRUE(tasks.resolved) << tasks.value.dump();
  ASSERT_EQ(tasks.value.size(), 1u) << tasks.value.dump();
  EXPECT_EQ(tasks.value[0]["file_path"], wav.string());
  EXPECT_EQ(page("return document.querySelector('[data-testid=\"task-status\"]').textContent"),
            "\"Queued\"");
  EXPECT_GT(screenshot("built-page-tasks.png"), 1);
}

// Two files dragged onto the drop area, one named in GBK (not UTF-8): the
// other becomes a task, and the page says which name was not added, escaped.
TEST_F(BuiltPageWindowTest, ADropWithANameThatIsNotUtf8ImportsTheRestAndNamesIt) {
  const fs::path wav = scratch_.path / "spoken words.wav";
  const fs::path gbk = scratch_.path / "\xb2\xe2\xca\xd4.wav";
  write_tone_wav(wav, 1);
  write_tone_wav(gbk, 1);
  const auto [tx, ty] = centre_on_screen("[data-testid=\"drop-area\"]");
  std::vector<std::string> uris;
  for (const fs::path& p : {wav, gbk}) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* source =
      kv::testing::xtest_drag_uris(uris, tx, ty, [&](std::chrono::milliseconds d) { spin(d); });
  const std::string shown = scratch_.path.string() + "/\\xb2\\xe2\\xca\\xd4.wav";
  const bool told = until(
      "[...document.querySelectorAll('[data-testid=\"toast\"]')].some((t) => t.textContent"
      ".includes(" +
          json("Not added: the name is not valid UTF-8 text: " + shown).dump() + "))",
      30s);
  const bool listed = until(
      "[...document.querySelectorAll('[data-page=\"tasks\"] [data-testid=\"task-row\"]')]"
      ".some((r) => r.textContent.includes('spoken words.wav'))",
      30s);
  gtk_widget_destroy(source);
  EXPECT_TRUE(told) << page("return document.body.innerText");
  ASSERT_TRUE(listed) << page("return location.pathname + ' ' + document.body.innerText");
  const InvokeOutcome tasks = core_->core->invoke("list_active_tasks");
  ASSERT_TRUE(tasks.resolved) << tasks.value.dump();
  ASSERT_EQ(tasks.value.size(), 1u) << tasks.value.dump();
  EXPECT_EQ(tasks.value[0]["file_path"], wav.string());
  EXPECT_GT(screenshot("built-page-refused-name.png"), 1);
}

// A stored result whose source is longer than one answer of the local-file
// scheme plays in the result page: its whole length is known, and a seek past
// the first 4 MiB plays on.
TEST_F(BuiltPageWindowTest, TheResultPagePlaysASourceLongerThanOneAnswer) {
  const fs::path wav = scratch_.path / "long talk #1.wav";
  write_tone_wav(wav, 200);  // 6.4 MB
  ASSERT_GT(fs::file_size(wav), 4u << 20);
  ASSERT_NO_FATAL_FAILURE(open_stored_result(wav));

  const std::string audio = "document.querySelector('[data-testid=\"player-audio\"]')";
  ASSERT_TRUE(until("!!" + audio + " && " + audio + ".readyState >= 1", 30s))
      << page("return document.body.innerText");
  // Served by the shell's loopback media route, the whole file's length known.
  EXPECT_EQ(page("return " + audio + ".src.startsWith(window.__KV_LOCAL_FILE_BASE__)"), "true");
  EXPECT_NEAR(json::parse(page("return " + audio + ".duration")).get<double>(), 200.0, 0.05);
  EXPECT_TRUE(until(
      "document.querySelector('[data-testid=\"player-time\"]').textContent === '00:00 / 03:20'",
      10s))
      << page("return document.querySelector('[data-testid=\"player\"]').innerText");

  // 185 s, then the page's own Forward 10 seconds: 195 s, past the first 4 MiB (131 s).
  page(audio + ".currentTime = 185; return true");
  ASSERT_TRUE(until(audio + ".currentTime >= 184.9 && !" + audio + ".seeking", 30s));
  page("document.querySelector('[aria-label=\"Forward 10 seconds\"]').click(); return true");
  ASSERT_TRUE(until(audio + ".currentTime >= 194.9 && !" + audio + ".seeking", 30s))
      << page("return " + audio + ".currentTime");
  page("document.querySelector('[aria-label=\"Play\"]').click(); return true");
  ASSERT_TRUE(until("!!document.querySelector('[aria-label=\"Pause\"]') && !" + audio +
                        ".paused && " + audio + ".currentTime > 195",
                    30s))
      << page("const a = " + audio +
              "; return {paused: a.paused, time: a.currentTime, error: a.error && a.error.code,"
              " bar: document.querySelector('[data-testid=\"player\"]').innerText}");
  EXPECT_EQ(page("return " + audio + ".error"), "null");
  EXPECT_GT(screenshot("built-page-result.png"), 1);
  page("document.querySelector('[aria-label=\"Pause\"]').click(); return true");
}

// The page's fixed parts and the list, as the result page's layout test reads
// them: the toolbar's and the player bar's tops, whether the page around the
// list scrolled, and for row `row` whether it lies wholly within the seen part of
// the list and how far its middle is from that part's middle (px).
std::string result_layout_script(int row) {
  return R"JS(
    const list = document.querySelector('[data-testid="paragraph-list"]');
    const box = list.getBoundingClientRect();
    const seen = { top: Math.max(0, box.top), bottom: Math.min(window.innerHeight, box.bottom) };
    const top = (s) => Math.round(document.querySelector(s).getBoundingClientRect().top);
    const r = document.querySelector('[data-row=")JS" +
         std::to_string(row) + R"JS("]').getBoundingClientRect();
    return {
      toolbar: top('[data-testid="transcript"] > :first-child'),
      player: top('[data-testid="player"]'),
      pageScrolled: document.querySelector('main[data-page-scroller]').scrollTop,
      shown: r.top >= seen.top && r.bottom <= seen.bottom,
      offCentre: Math.abs((r.top + r.bottom) / 2 - (seen.top + seen.bottom) / 2),
    };)JS";
}

// A stored result of 3,000 paragraphs in the real window: only the paragraph
// list scrolls (the toolbar and the player bar keep their place, whether the
// wheel turns or the last paragraph is brought into view), the playback
// position far below is centred in the list, and a turn of the wheel stops
// following until the locate button resumes it.
TEST_F(BuiltPageWindowTest, TheResultPagesListScrollsAloneAndFollowsThePlayback) {
  constexpr int kRows = 3000;
  constexpr int kFar = 2000;  // at 200 s
  ASSERT_NO_FATAL_FAILURE(open_many_paragraphs(kRows));
  const std::string audio = "document.querySelector('[data-testid=\"player-audio\"]')";
  const std::string locate = "document.querySelector('[aria-label=\"Back to playback position\"]')";
  const std::string current = "document.querySelector('[data-current]').dataset.row";
  auto layout = [&](int row) {
    const std::string answer = page(result_layout_script(row));
    return json::accept(answer) ? json::parse(answer) : json(answer);
  };
  auto fixed = [](const json& l) {
    return l.is_object() ? json{l["toolbar"], l["player"], l["pageScrolled"]} : l;
  };
  auto shown = [](const json& l) { return l.is_object() && l.value("shown", false); };
  const json at_rest = fixed(layout(0));
  EXPECT_EQ(at_rest[2], 0) << at_rest.dump();
  // The middle of the part of the list that is seen, on the screen.
  const json seen = json::parse(
      page("const r = document.querySelector('[data-testid=\"paragraph-list\"]')"
           ".getBoundingClientRect(); return [Math.round(r.left + r.width / 2),"
           " Math.round((Math.max(0, r.top) + Math.min(window.innerHeight, r.bottom)) / 2)]"));
  gint wx = 0, wy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell_->native_window())), &wx, &wy);
  const int lx = wx + seen[0].get<int>(), ly = wy + seen[1].get<int>();

  // The wheel down over the list: the list moves, nothing around it does.
  kv::testing::xtest_wheel(lx, ly, 5, true, [&](std::chrono::milliseconds d) { spin(d); });
  const std::string list_top = "document.querySelector('[data-testid=\"paragraph-list\"]').scrollTop";
  ASSERT_TRUE(until(list_top + " > 0 || document.querySelector('main').scrollTop > 0", 10s))
      << layout(0).dump();
  EXPECT_EQ(fixed(layout(0)), at_rest) << layout(0).dump();
  ASSERT_NE(page("return " + list_top), "0");
  // It stopped following; the locate button resumes it, bringing the first paragraph back.
  ASSERT_TRUE(until("!!" + locate, 10s));
  page(locate + ".click(); return true");
  ASSERT_TRUE(until("!" + locate + " && " + list_top + " === 0", 10s))
      << layout(0).dump();

  // The list scrolled to its end: the last paragraph is in view, the rest in place. The reveal
  // that the locate button started may still take a pass or two (rows it travelled past change
  // their height as they are laid out), and a pass moves the list back toward the first
  // paragraph: the list is sent to its end again until it holds there for 30 frames, longer
  // than a pass waits for rest.
  const std::string held_at_end = R"JS((() => new Promise((done) => {
      const l = document.querySelector('[data-testid="paragraph-list"]');
      const atEnd = () => l.scrollTop > 0 && l.scrollTop + l.clientHeight >= l.scrollHeight - 1;
      if (!atEnd()) l.scrollTop = l.scrollHeight;
      let frames = 0;
      const tick = () => {
        if (!atEnd()) done(false);
        else if (++frames >= 30) done(true);
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }))())JS";
  ASSERT_TRUE(until(held_at_end, 30s)) << layout(kRows - 1).dump();
  const json at_end = layout(kRows - 1);
  EXPECT_TRUE(shown(at_end)) << at_end.dump();
  EXPECT_EQ(fixed(at_end), at_rest) << at_end.dump();
  page("document.querySelector('[data-testid=\"paragraph-list\"]').scrollTop = 0; return true");

  // The position far below: Forward 10 seconds twenty times, 200 s, and the
  // paragraph there is centred in the list.
  auto centred = [&](int row) {
    return shell_->pump_until(
        [&] {
          const json l = layout(row);
          return shown(l) && l["offCentre"].get<double>() < 16;
        },
        15s);
  };
  page("for (let k = 0; k < 20; k += 1) document.querySelector('[aria-label=\"Forward 10 seconds\"]')"
       ".click(); return true");
  ASSERT_TRUE(until(current + " === '" + std::to_string(kFar) + "'", 10s)) << page("return " + current);
  EXPECT_TRUE(centred(kFar)) << layout(kFar).dump();
  EXPECT_EQ(fixed(layout(kFar)), at_rest);
  // Playing from there, the paragraph being played stays in view.
  page("document.querySelector('[aria-label=\"Play\"]').click(); return true");
  ASSERT_TRUE(until("!" + audio + ".paused && " + audio + ".currentTime > 201", 30s));
  page("document.querySelector('[aria-label=\"Pause\"]').click(); return true");
  ASSERT_TRUE(until(audio + ".paused", 10s));
  const int playing_at = std::stoi(json::parse(page("return " + current)).get<std::string>());
  EXPECT_GT(playing_at, kFar);
  EXPECT_TRUE(shell_->pump_until([&] { return shown(layout(playing_at)); }, 10s))
      << layout(playing_at).dump();

  // A turn of the wheel up: following stops, the paragraph leaves the view.
  kv::testing::xtest_wheel(lx, ly, 10, false, [&](std::chrono::milliseconds d) { spin(d); });
  ASSERT_TRUE(until("!!" + locate, 10s));
  ASSERT_TRUE(shell_->pump_until([&] { return !shown(layout(playing_at)); }, 10s))
      << layout(playing_at).dump();
  EXPECT_EQ(fixed(layout(playing_at)), at_rest);
  EXPECT_GT(screenshot("built-page-result-list-scrolled.png"), 1);

  // The locate button: following again, the paragraph centred once more.
  page(locate + ".click(); return true");
  EXPECT_TRUE(centred(playing_at)) << layout(playing_at).dump();
  EXPECT_TRUE(until("!" + locate, 10s));
  EXPECT_GT(screenshot("built-page-result-list.png"), 1);
}

// On a long transcript, a speaker label pressed while the list still glides
// toward the playback position, in the real window, paused (after Forward 10
// seconds) and during playback: the glide ends there, the label stays where
// it was pressed and its popover stays open until it is closed, round after
// round.
TEST_F(BuiltPageWindowTest, ASpeakerLabelPressedWhileTheListGlidesKeepsItsPopoverOpen) {
  ASSERT_NO_FATAL_FAILURE(open_many_paragraphs(3000));
  const std::string audio = "document.querySelector('[data-testid=\"player-audio\"]')";
  const std::string popover = "document.querySelector('[data-testid=\"speaker-popover\"]')";
  const std::string locate = "document.querySelector('[aria-label=\"Back to playback position\"]')";
  // Whether the list held still for 20 frames.
  const std::string at_rest = R"JS((() => new Promise((done) => {
      const l = document.querySelector('[data-testid="paragraph-list"]');
      const top = l.scrollTop;
      let frames = 0;
      const tick = () => {
        if (l.scrollTop !== top) done(false);
        else if (++frames >= 20) done(true);
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }))())JS";
  // Arms a watch of the list, frame by frame, until it glides (moves by less
  // than half its height in a frame: not the jump that begins a far reveal);
  // within that frame it presses a speaker label wholly seen in the list as
  // the mouse makes it: pointer and mouse down (which focuses it), up, click.
  // window.__KV_PRESSED__ then holds its row and top.
  const std::string arm = R"JS(
    const l = document.querySelector('[data-testid="paragraph-list"]');
    window.__KV_PRESSED__ = null;
    let last = l.scrollTop;
    const tick = () => {
      const step = Math.abs(l.scrollTop - last);
      last = l.scrollTop;
      if (step > 0 && step < l.clientHeight / 2) {
        const seen = l.getBoundingClientRect();
        const label = [...l.querySelectorAll('[data-testid="speaker-label"]')].find((b) => {
          const r = b.getBoundingClientRect();
          return r.top >= seen.top && r.bottom <= seen.bottom;
        });
        if (!label) {
          window.__KV_PRESSED__ = 'no label in sight';
          return;
        }
        const r = label.getBoundingClientRect();
        const at = { bubbles: true, cancelable: true, composed: true, button: 0,
                     clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 };
        label.dispatchEvent(new PointerEvent('pointerdown', { ...at, buttons: 1, pointerType: 'mouse', isPrimary: true }));
        label.dispatchEvent(new MouseEvent('mousedown', { ...at, buttons: 1 }));
        label.focus();
        label.dispatchEvent(new PointerEvent('pointerup', { ...at, pointerType: 'mouse', isPrimary: true }));
        label.dispatchEvent(new MouseEvent('mouseup', at));
        label.dispatchEvent(new MouseEvent('click', at));
        window.__KV_PRESSED__ = { row: label.closest('[data-row]').dataset.row, top: r.top };
        return;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return true;)JS";
  // Armed, then (paused) Forward 10 seconds (100 paragraphs on: a jump, then a
  // glide), again whenever the list comes to rest with no glide to press in;
  // the press once it came.
  auto press_while_gliding = [&](bool paused) {
    page(arm);
    std::string answer = "null";
    for (int attempt = 0; attempt < 20 && answer == "null"; ++attempt) {
      if (paused)
        page("document.querySelector('[aria-label=\"Forward 10 seconds\"]').click(); return true");
      shell_->pump_until(
          [&] {
            answer = page("return window.__KV_PRESSED__");
            return answer != "null" || (paused && page("return " + at_rest) == "true");
          },
          60s);
    }
    return answer;
  };
  constexpr int kRounds = 6;  // three paused, three playing
  int held = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool playing = round > kRounds / 2;
    if (round == kRounds / 2 + 1) {
      page("document.querySelector('[aria-label=\"Play\"]').click(); return true");
      ASSERT_TRUE(until("!" + audio + ".paused", 10s));
    }
    const std::string answer = press_while_gliding(!playing);
    ASSERT_TRUE(json::accept(answer)) << answer;
    const json pressed = json::parse(answer);
    ASSERT_TRUE(pressed.is_object()) << answer;
    ASSERT_TRUE(until(at_rest, 15s));
    // Still open, its label where the press found it, following off.
    const std::string label = "document.querySelector('[data-row=\"" +
                              pressed["row"].get<std::string>() +
                              "\"] [data-testid=\"speaker-label\"]')";
    const double top = std::stod(page("return " + label + ".getBoundingClientRect().top"));
    EXPECT_LT(std::abs(top - pressed["top"].get<double>()), 1.0);
    const bool open = page("return !!" + popover) == "true";
    EXPECT_TRUE(open);
    EXPECT_EQ(page("return !!" + locate), "true");
    if (open) ++held;
    if (round == kRounds) {
      EXPECT_GT(screenshot("built-page-speaker-popover-after-glide.png"), 1);
    }
    // Closed by the user; following again before the next round.
    page("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));"
         " return true");
    ASSERT_TRUE(until("!" + popover, 10s));
    page(locate + ".click(); return true");
    ASSERT_TRUE(until("!" + locate, 10s));
    if (!playing) {
      ASSERT_TRUE(until(at_rest, 15s));
    }
  }
  page("document.querySelector('[aria-label=\"Pause\"]').click(); return true");
  EXPECT_TRUE(until(audio + ".paused", 10s));
  EXPECT_EQ(held, kRounds);
}

// The history page in the real window draws its pictures with the window's line
// icons (as emoji they showed as empty boxes on a system without an emoji
// font), and a page chosen in the sidebar starts at its top whatever the page
// before it was scrolled to.
TEST_F(BuiltPageWindowTest, HistoryIconsAndPagesThatStartAtTheirTop) {
  const std::string emoji_shown =
      "return [...document.querySelector('[data-page=\"history\"]').textContent]"
      ".filter((c) => /[\\u{1F000}-\\u{1FAFF}]/u.test(c)).join('')";
  page("document.querySelector('[data-nav=\"/history\"]').click(); return true");
  ASSERT_TRUE(until("!!document.querySelector('[data-testid=\"history-empty\"]')", 30s))
      << page("return document.body.innerText");
  EXPECT_EQ(page("return document.querySelectorAll('[data-page=\"history\"] svg').length"), "1");
  EXPECT_EQ(page(emoji_shown), "\"\"");
  EXPECT_GT(screenshot("built-page-history-empty.png"), 1);

  const fs::path wav = scratch_.path / "talk.wav";
  write_tone_wav(wav, 1);
  ASSERT_NO_FATAL_FAILURE(open_stored_result(wav));
  page("document.querySelector('[data-nav=\"/history\"]').click(); return true");
  ASSERT_TRUE(until("!!document.querySelector('[data-testid=\"history-row\"]')", 30s));
  // The row's buttons show while one of them has the focus.
  page("document.querySelector('[data-testid=\"history-row\"] [aria-label=\"Delete transcription\"]')"
       ".focus(); return true");
  EXPECT_EQ(page("return [...document.querySelectorAll('[data-testid=\"history-row\"] button')]"
                 ".map((b) => b.getAttribute('aria-label') + ':' + b.querySelectorAll('svg').length)"
                 ".join(' ')"),
            "\"Rename:1 Delete transcription:1\"");
  EXPECT_EQ(page("return document.querySelector('[aria-label=\"Delete selected\"] svg') !== null"),
            "true");
  EXPECT_EQ(page(emoji_shown), "\"\"");
  EXPECT_GT(screenshot("built-page-history-icons.png"), 1);

  // The Models page scrolled to its end, then Settings from the sidebar.
  const std::string scroller = "document.querySelector('main[data-page-scroller]')";
  page("document.querySelector('[data-nav=\"/settings\"]').click(); return true");
  ASSERT_TRUE(until("!!document.querySelector('[data-testid=\"row-models\"]')", 30s));
  page("document.querySelector('[data-testid=\"row-models\"]').click(); return true");
  ASSERT_TRUE(until("!!document.querySelector('[data-testid=\"model-list\"]')", 30s));
  ASSERT_TRUE(until("(" + scroller + ".scrollTop = " + scroller + ".scrollHeight, " + scroller +
                        ".scrollTop > 0)",
                    10s))
      << page("return [" + scroller + ".scrollHeight, " + scroller + ".clientHeight]");
  page("document.querySelector('[data-nav=\"/settings\"]').click(); return true");
  ASSERT_TRUE(until("!!document.querySelector('[data-testid=\"row-language\"]')", 30s));
  EXPECT_EQ(page("return " + scroller + ".scrollTop"), "0");
  EXPECT_GT(screenshot("built-page-settings-from-models.png"), 1);
}

// The result page's export through the window's own save dialog: the dialog
// offers the record's name, and the file it names gets the transcript as SRT.
// The page's content-security policy in the real window: a finished AI
// document draws its maths (with the bundle's fonts) and its diagram (in the
// sealed frame, which keeps the page's policy too) without one refusal, and
// markup that leaks into the page runs nothing. On the way, documents of
// 256 KiB of ordinary words and of one unbroken run open, the run made of one
// letter that fonts kern with itself or of one they do not, or of mixed
// characters; the times they take are printed as figures, and the slowest run
// opens within a generous multiple of the run of "x" (no font kerns "xx").
TEST_F(BuiltPageWindowTest, AiDocumentsUnderThePagesPolicy) {
  const fs::path wav = scratch_.path / "policy.wav";
  write_tone_wav(wav, 1);
  AppCore& core = *core_->core;
  ai_content::AiResultsRepository docs(core.database());
  const std::string task = "0190a000-0000-7000-8000-00000000a001";
  const ai_content::AiAuthor author{ai_content::AiProviderKind::Byok, "m", "p", "Provider"};
  auto store = [&](std::string markdown, std::int64_t at) {
    auto saved =
        core.runtime().block_on(docs.save_ai_result(task, std::move(markdown), author, at));
    ASSERT_TRUE(saved);
    ASSERT_EQ(*saved, 1);
  };
  history::TranscriptionResult r;
  history::TranscriptSegment seg;
  seg.id = "1";
  seg.end_ms = 1000;
  seg.text = "A short talk.";
  r.segments.push_back(seg);
  // The transcript first (the document belongs to it), then the document, then the page.
  r.task_id = task;
  r.file_path = wav.string();
  r.file_name = wav.filename().string();
  r.created_at_ms = 1765875600000;
  r.completed_at_ms = 1765875660000;
  ASSERT_TRUE(core.runtime().block_on(core.history()->save_result(std::move(r))));
  ASSERT_NO_FATAL_FAILURE(
      store("# Notes\n\nInline $a^2+b^2=c^2$ and\n\n$$\\int_0^1 x\\,dx$$\n\n"
            "```mermaid\nflowchart LR\n  A[Start] --> B[Done]\n```\n",
            1765875700000));
  page("location.reload(); return true");
  ASSERT_TRUE(until("!!document.querySelector('[data-testid=\"recent-item\"]')", 60s));
  page(
      "window.__refused = []; document.addEventListener('securitypolicyviolation',"
      " (e) => window.__refused.push(e.effectiveDirective + ' ' + e.blockedURI)); return true");
  page("document.querySelector('[data-testid=\"recent-item\"]').click(); return true");
  ASSERT_TRUE(
      until("!!document.querySelector('[data-diagram=\"drawn\"]') &&"
            " document.querySelectorAll('[data-testid=\"ai-document\"] .katex').length >= 2"
            " && document.fonts.check('16px KaTeX_Main')",
            60s))
      << page(
             "return {text: document.body.innerText, refused: window.__refused,"
             " diagram: [...document.querySelectorAll('[data-diagram]')].map(e => "
             "e.dataset.diagram)}");
  EXPECT_EQ(page("return window.__refused"), "[]");
  EXPECT_GT(screenshot("built-page-ai-document.png"), 1);

  // Documents of 256 KiB opened from the history list: ordinary words, then one unbroken run.
  std::string words;
  for (int i = 0; words.size() < 256 * 1024; ++i)
    words += (i % 40 == 39) ? "agreed\n\n" : (i % 2 ? "budget " : "review ");
  words.resize(256 * 1024);
  const auto open_timed = [&](const std::string& what, std::string markdown, std::int64_t at,
                              std::chrono::milliseconds* took = nullptr) {
    ASSERT_NO_FATAL_FAILURE(store(std::move(markdown), at));
    page("document.querySelector('[data-nav=\"/history\"]').click(); return true");
    ASSERT_TRUE(until("!!document.querySelector('[data-testid=\"history-row\"]')", 30s))
        << page("return document.body.innerText");
    const auto start = std::chrono::steady_clock::now();
    page("document.querySelector('[data-testid=\"history-row\"]').click(); return true");
    ASSERT_TRUE(until(
        "(document.querySelector('[data-testid=\"ai-document\"] [data-full-mode]')?.textContent.length"
        " ?? 0) >= 250000",
        300s));
    page("return document.body.offsetHeight");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (took) *took = ms;
    std::printf("figure: %s of 256 KiB opened in the real window in %lld ms\n", what.c_str(),
                static_cast<long long>(ms.count()));
  };
  ASSERT_NO_FATAL_FAILURE(open_timed("an AI document of ordinary words", words, 1765875800000));
  std::string mixed(256 * 1024, ' ');
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t seed = 12345;
  for (char& c : mixed) {
    seed = seed * 1103515245u + 12345u;
    c = alphabet[seed >> 26];
  }
  const struct {
    const char* what;
    std::string run;
  } runs[] = {
      {"\"x\"", std::string(256 * 1024, 'x')},
      {"\"A\"", std::string(256 * 1024, 'A')},
      {"\"a\"", std::string(256 * 1024, 'a')},
      {"a base64-like text", mixed},
  };
  std::chrono::milliseconds of_x{0}, worst{0};
  std::string slowest;
  std::int64_t at = 1765875900000;
  for (const auto& r : runs) {
    std::chrono::milliseconds took{0};
    ASSERT_NO_FATAL_FAILURE(open_timed(std::string("an AI document of one unbroken run of ") + r.what,
                                       r.run, at += 100000, &took));
    if (of_x.count() == 0) of_x = took;
    if (took >= worst) {
      worst = took;
      slowest = r.what;
    }
  }
  EXPECT_GT(screenshot("built-page-ai-unbroken.png"), 1);
  // Measured in this run beside the run of "x", so a busy machine slows both.
  EXPECT_LE(worst.count(), 10 * std::max<std::int64_t>(of_x.count(), 200))
      << "the run of " << slowest << " against " << of_x.count() << " ms for \"x\"";

  // Markup from a leak: an inline script, an inline handler, a script from elsewhere.
  page(
      "const box = document.createElement('div');"
      " box.innerHTML = '<img src=\"/no-such.png\" onerror=\"window.__leaked = 1\">';"
      " document.body.append(box);"
      " const s = document.createElement('script'); s.textContent = 'window.__leaked = 2';"
      " document.body.append(s);"
      " const f = document.createElement('script'); f.src = 'http://127.0.0.2:9/x.js';"
      " document.body.append(f); return true");
  ASSERT_TRUE(until("window.__refused.length >= 3", 10s)) << page("return window.__refused");
  EXPECT_EQ(page("return window.__leaked === undefined"), "true");
}

TEST_F(BuiltPageWindowTest, AnExportIsWrittenWhereTheWindowsSaveDialogSays) {
  const fs::path wav = scratch_.path / "talk.wav";
  write_tone_wav(wav, 1);
  ASSERT_NO_FATAL_FAILURE(open_stored_result(wav));
  page("document.querySelector('[data-testid=\"export-button\"]').click(); return true");
  ASSERT_TRUE(until("!!document.querySelector('[role=\"menuitem\"][data-format=\"srt\"]')", 10s));
  page("document.querySelector('[role=\"menuitem\"][data-format=\"srt\"]').click(); return true");

  // Without a portal GTK shows its own file chooser dialog.
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(shell_->pump_until(
      [&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w; w = w->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            chooser = GTK_WIDGET(w->data);
        g_list_free(all);
        return chooser != nullptr;
      },
      20s));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Export");
  gchar* offered = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  EXPECT_STREQ(offered, "talk.srt");
  g_free(offered);
  const fs::path folder = scratch_.path / "exports";
  fs::create_directories(folder);
  const fs::path out = folder / "meeting notes.srt";
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), out.filename().c_str());
  ASSERT_TRUE(shell_->pump_until(
      [&] {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        const bool there = name && out == name;
        g_free(name);
        return there;
      },
      10s));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);

  const std::string expected =
      "\xEF\xBB\xBF"
      "1\r\n00:00:00,000 --> 00:00:50,000\r\nThe first speaker talks.\r\n\r\n"
      "2\r\n00:01:00,000 --> 00:01:50,000\r\nThe second speaker answers.\r\n\r\n"
      "3\r\n00:02:00,000 --> 00:02:50,000\r\nThe first speaker talks.\r\n\r\n";
  EXPECT_TRUE(shell_->pump_until(
      [&] { return fs::exists(out) && kv::testing::read_file(out) == expected; }, 20s))
      << (fs::exists(out) ? kv::testing::read_file(out) : "no file");
  EXPECT_TRUE(
      until("[...document.querySelectorAll('[data-testid=\"toast\"]')]"
            ".some((t) => t.textContent.includes('Exported'))",
            10s))
      << page("return document.body.innerText");
}

}  // namespace
}  // namespace kv::platform
