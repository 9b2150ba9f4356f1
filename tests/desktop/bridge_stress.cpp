/*
 * Puts load on the page's bridge in a live window and compares what both ends saw of it. The rig
 * builds core, services and shell, with counting wrappers between the shell and the two interfaces
 * it calls, and installs a script in the page that sends calls, checks their answers and keeps its
 * own counts. A run alternates bursts with dialogs, drags and reloads, then sets the page's counts
 * against the wrappers'. The script and its counts die with each page, so they are added to
 * running totals before a reload and the script is installed again after it. Waiting is done by
 * pumping the shell's loop, so window and bridge go on working meanwhile.
 */
#include "bridge_stress.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <fmt/core.h>

#include "app/application_context.h"
#include "app/run_events.h"
#include "assets/asset_table.h"
#include "desktop_test_support.h"
#include "history/records.h"
#include "history/repository.h"
#include "desktop/core_bridge.h"
#include "desktop/desktop_shell.h"
#include "desktop/services/file_drop.h"
#include "desktop/services/gtk_services.h"
#include "desktop/services/shell_services.h"
#include "support/model_layout.h"
#include "support/test_core.h"
#include "xtest_drag.h"
#include "xtest_keys.h"

namespace kv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::CommandReply;
using platform::ReplyFn;

// One call's answer, counted: the first answer goes on, a later one is
// counted and stopped, and a call released without any answer is counted.
ReplyFn counted(BridgeCounts& c, ReplyFn done) {
  // Shared by all copies of the returned callback, so the destructor runs once, when the last copy
  // is gone and no answer can come any more. Only then is a call known to be dropped.
  struct Call {
    BridgeCounts& counts;
    ReplyFn done;
    // Atomic because answers may come from different threads.
    std::atomic<bool> answered{false};
    Call(BridgeCounts& c, ReplyFn d) : counts(c), done(std::move(d)) {}
    ~Call() {
      if (!answered) ++counts.dropped;
    }
  };
  // Counted before the call goes on, so a command that answers from within invoke() cannot push
  // answered above handed.
  ++c.handed;
  auto call = std::make_shared<Call>(c, std::move(done));
  return [call](CommandReply r) {
    // exchange() returns the old value: false for the first answer, true for any later one. Of two
    // answers arriving together just one gets through to `done`.
    if (call->answered.exchange(true)) {
      ++call->counts.twice;
      return;
    }
    ++call->counts.answered;
    call->done(std::move(r));
  };
}

// Passes each command on unchanged but for its reply, which goes through counted(). It keeps
// references, so the inner invoker and the counts must outlive it; the order of Rig's members sees
// to that.
class CountingCommands final : public platform::CommandInvoker {
 public:
  CountingCommands(platform::CommandInvoker& inner, BridgeCounts& counts)
      : inner_(inner), counts_(counts) {}
  void invoke(const std::string& name, json args, ReplyFn done) override {
    inner_.invoke(name, std::move(args), counted(counts_, std::move(done)));
  }

 private:
  platform::CommandInvoker& inner_;
  BridgeCounts& counts_;
};

// The same for service calls. It adds to the same counts as CountingCommands, so the totals in the
// report cover commands and services together.
class CountingPlugins final : public platform::PluginServices {
 public:
  CountingPlugins(platform::PluginServices& inner, BridgeCounts& counts)
      : inner_(inner), counts_(counts) {}
  void call(const std::string& service, const std::string& command, json args,
            ReplyFn done) override {
    inner_.call(service, command, std::move(args), counted(counts_, std::move(done)));
  }

 private:
  platform::PluginServices& inner_;
  BridgeCounts& counts_;
};

// Segments in the stored result. The page checks that an answer carries exactly this many, so a
// cut-off answer shows as unexpected.
constexpr int kResultSegments = 3000;
// Size of the text file the page reads: 4096 lines of 64 bytes make exactly 262144.
constexpr std::size_t kTextBytes = 256 * 1024;
constexpr const char* kResultTaskId = "0190a000-0000-7000-8000-00000000b001";

// The page's side, installed once per page generation: calls of many kinds,
// each with the answer it must get, and the echoed events.
constexpr const char* kPageHelper = R"JS(
if (!window.__kvStress) {
  const h = window.webkit.messageHandlers.kestrovale;
  const key = window.__KV_BRIDGE_KEY__;
  const gen = Math.random().toString(36).slice(2);
  const st = {sent: 0, settled: 0, unexpected: 0, first: '', events: 0, outOfOrder: 0, last: -1,
              drops: 0, next: 0, gen};
  const post = (k, cmd, args) => h.postMessage({key: k, cmd, args}).then((t) => {
    const r = JSON.parse(t);
    if (r.ok) return r.value;
    throw r.error;
  });
  const prev = window.__KV_DELIVER_EVENT__;
  window.__KV_DELIVER_EVENT__ = (name, payload) => {
    if (name === 'kv-stress://echo') {
      if (payload && payload.g === gen) {
        st.events++;
        if (payload.n <= st.last) st.outOfOrder++;
        st.last = payload.n;
      }
      return;
    }
    if (name === 'window://drag-drop') st.drops++;
    if (prev) prev(name, payload);
  };
  const text = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : JSON.stringify(e));
  const cfg = {};
  // [command, args, expected outcome]: 'ok' with a check of the value, or 'err' with one of the error.
  const kinds = [
    () => ['get_ui_theme', {}, 'ok', (v) => v === 'system'],
    () => ['has_access_token', {}, 'ok', (v) => v === false],
    () => ['no_such_command', {}, 'err', (e) => e === 'Command no_such_command not found'],
    () => ['set_speaker_diarization_enabled', {enabled: 'true'}, 'err',
           (e) => typeof e === 'string' && e.startsWith('invalid args `enabled`')],
    () => ['plugin:fs|read_dir', {path: '/'}, 'err', (e) => text(e).includes('not allowed by ACL')],
    () => ['get_ui_theme', {}, 'err', (e) => text(e).includes('untrusted caller'), '0'.repeat(64)],
    () => ['get_transcription_result', {taskId: cfg.taskId}, 'ok',
           (v) => v && Array.isArray(v.segments) && v.segments.length === cfg.segments],
    () => cfg.textPath
      ? ['plugin:fs|read_text_file', {path: cfg.textPath}, 'ok',
         (v) => typeof v === 'string' && v.length === cfg.textBytes]
      : ['plugin:path|join', {paths: ['a', 'b']}, 'ok', (v) => v === 'a/b'],
    () => ['import_media', {paths: [cfg.emptyFolder]}, 'err',
           (e) => e && typeof e.code === 'string' && e.code.startsWith('408')],
    () => ['get_general_settings', {}, 'ok', (v) => v && v.ui_theme === 'system'],
    // The log export writes only a file a save dialog chose (a file error otherwise).
    () => ['export_logs', {path: cfg.exportDir + '/never chosen.txt'}, 'err',
           (e) => e && e.code === '400001'],
    () => ['plugin:event|emit', {event: 'kv-stress://echo', payload: {g: gen, n: st.next++}}, 'ok',
           (v) => v === null],
    () => ['track_event', {name: 'kv_stress_unknown', props: {}}, 'ok', (v) => v === null],
    () => ['list_byok_presets', {}, 'ok', (v) => Array.isArray(v) && v.length > 0],
    () => ['get_live_recording', {}, 'ok', (v) => v !== undefined],
    () => ['list_history', {}, 'ok', (v) => Array.isArray(v) && v.length >= 1],
    () => ['plugin:app|version', {}, 'ok', (v) => v === '0.5.1'],
  ];
  const one = (i) => {
    const [cmd, args, want, check, wrongKey] = kinds[i % kinds.length]();
    st.sent++;
    return post(wrongKey || key, cmd, args).then(
      (v) => ({ok: true, v}), (e) => ({ok: false, v: e})).then((r) => {
        st.settled++;
        const good = (want === 'ok') === r.ok && check(r.v);
        if (!good) {
          st.unexpected++;
          if (!st.first) st.first = cmd + ' -> ' + (r.ok ? 'ok ' : 'err ') + text(r.v).slice(0, 200);
        }
      });
  };
  window.__kvStress = {
    st,
    cfg,
    async burst(n, start) {
      const all = [];
      for (let i = 0; i < n; i++) all.push(one(start + i));
      await Promise.all(all);
      return true;
    },
    // Exports write files (on the blocking pool), each to its own file that
    // the shell admitted first, as its save dialog does.
    async exports(n, from) {
      const all = [];
      for (let i = 0; i < n; i++) {
        st.sent++;
        all.push(post(key, 'export_logs', {path: cfg.exportDir + '/logs-' + (from + i) + '.txt'})
          .then((v) => (v === null ? '' : 'ok ' + text(v)), (e) => 'err ' + text(e)).then((bad) => {
            st.settled++;
            if (bad) { st.unexpected++; if (!st.first) st.first = 'export_logs -> ' + bad.slice(0, 200); }
          }));
      }
      await Promise.all(all);
      return true;
    },
    dialog(cmd, args) { return post(key, cmd, args); },
  };
}
)JS";

// Owns the whole setup. init() must have succeeded before run(), and the order of the members
// matters, both for their initialisers and for their destruction.
class Rig final : public BridgeStressRig {
 public:
  // Environment first, then the core and its data, then the shell, and last the links between
  // them: what is built later takes references or pointers to what was built before. On false,
  // `error` holds the reason and the destructor undoes what was done so far.
  bool init(std::string* error) {
    for (const auto& [k, v] : dirs_.env()) setenv(k.c_str(), v.c_str(), 1);
    fs::create_directories(dirs_.home.path / "cache");
    // Keeps GTK from loading its accessibility bridge, which would otherwise look for a service on
    // the session bus.
    setenv("NO_AT_BRIDGE", "1", 1);
    // GTK's file chooser keeps its state in GSettings: in memory here.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned. An empty optional records that the variable was not set at all.
    if (const char* was = std::getenv("LC_ALL")) saved_lc_all_ = was;
    setenv("LC_ALL", "C.UTF-8", 1);
    layout_.add_standard();
    core_.emplace([&](AppCoreOptions& o) {
      o.model_catalogue = layout_.catalogue();
      o.api_base_url = dirs_.vendor.base_url();
    });
    AppCore& core = *core_->core;
    set_model_settings(core, layout_.root(), "sensevoice-small");
    // Must be stored before the first burst: the page expects get_transcription_result to find it
    // and list_history to return at least one entry.
    if (!store_large_result(error)) return false;
    fs::create_directories(folder_);
    fs::create_directories(exports_);
    fs::create_directories(scratch_.path / "no media");  // imported: nothing to import
    // The log folder that the exports bundle.
    fs::create_directories(core_->paths.log_dir);
    std::ofstream(core_->paths.log_dir / "Kestrovale.log")
        << "[2025-03-07][14:05:09][INFO][kestrovale_lib] [app][startup] stage=setup_started\n";
    {
      std::ofstream text(text_file_, std::ios::binary);
      // 63 letters and a newline make 64 bytes, which divide kTextBytes evenly. Plain ASCII, so
      // the string length that the page measures equals the size in bytes.
      std::string line(63, 'k');
      line += '\n';
      for (std::size_t n = 0; n < kTextBytes; n += line.size()) text << line;
    }
    // Read after the block above has closed the stream; before that, part of the text could still
    // sit in its buffer and the size would come out too small.
    text_bytes_ = fs::file_size(text_file_);
    write_tone_wav(wav_, 1);

    context_.emplace(app::generated_context(assets::embedded_asset_table()));
    services_.emplace(*context_);
    commands_.emplace(core);
    counting_commands_.emplace(*commands_, counts_);
    counting_plugins_.emplace(*services_, counts_);
    platform::DesktopShellOptions o;
    // The options take plain pointers to members of the rig. These stay alive as long as the
    // shell, which the destructor resets before any member goes.
    o.context = &*context_;
    o.commands = &*counting_commands_;
    o.plugins = &*counting_plugins_;
    o.run_events = &run_events_;
    auto built = platform::DesktopShell::create(std::move(o));
    if (!built) return fail(error, "the shell: " + built.error().message());
    shell_ = std::move(*built);
    // The core now refers to objects owned by the shell and the services. The destructor detaches
    // both before the shell goes.
    core.shell_paths().attach_scope(&shell_->asset_scope());
    core.shell_paths().attach_save_targets(&services_->file_scope());
    // Possible only now, as the ports are made from the finished shell, while the shell itself
    // needed the services to be created.
    services_->bind(platform::services::make_gtk_ports(*shell_));
    // Holds the shell by plain pointer, so nothing may be dropped on this target once the shell is
    // gone.
    drop_.emplace([s = shell_.get()](const std::string& n, const json& p) {
      return s->emit_event(n, p);
    });
    platform::services::attach_file_drop(*shell_, *drop_);
    // The id is kept so that the destructor can remove the sink, which refers to the shell, while
    // the shell still exists.
    sink_ = core.app().events().add_sink(std::make_shared<platform::ShellEventSink>(*shell_));
    if (!shell_->pump_until([&] { return shell_->page_ready(); }, 60s))
      return fail(error, "the page did not start");
    gtk_window_move(GTK_WINDOW(shell_->native_window()), 260, 0);
    shell_->show_main_window();
    // A ready page need not have drawn the app yet. Waiting for the drop area makes sure that
    // calls and drags meet the finished screen; on failure the page's text goes into the error.
    if (!until("!!document.querySelector('[data-testid=\"drop-area\"]')", 60s))
      return fail(error, "no drop area: " + page("return document.body.innerText"));
    return true;
  }

  // Also runs after a failed init(). LC_ALL is put back, or removed when it was not set before.
  // The sink and the scopes are taken from the core before the shell they lead to is destroyed.
  ~Rig() override {
    if (saved_lc_all_)
      setenv("LC_ALL", saved_lc_all_->c_str(), 1);
    else
      unsetenv("LC_ALL");
    // The sink and the scopes are attached only after the shell was created, so without one there
    // is nothing to detach.
    if (!shell_) return;
    AppCore& core = *core_->core;
    if (sink_) core.app().events().remove_sink(*sink_);
    core.shell_paths().attach_save_targets(nullptr);
    core.shell_paths().attach_scope(nullptr);
    shell_.reset();
  }

  // Any step that goes wrong ends the run through failed(). Otherwise the page's counts are
  // collected first, then the shell's once its calls are answered, and check() judges both.
  BridgeStressReport run(const BridgeStressPlan& plan) override {
    plan_ = plan;
    BridgeStressReport r;
    auto step = [&](const std::string& what) {
      // Setting the environment variable is enough, whatever its value: only its presence is
      // tested.
      if (plan_.progress || std::getenv("KV_BRIDGE_STRESS_PROGRESS")) std::fprintf(stderr, "[bridge-stress] %s\n", what.c_str());
    };
    if (!install()) return failed(r, "the page helper did not install");

    step(fmt::format("{} at once", plan.at_once));
    if (!burst(plan.at_once)) return failed(r, "the first calls at once did not settle");

    // The longest of the lists sets the number of rounds, and each kind of step takes part while
    // its own count lasts. With the default plan that is 10 rounds: the first has a burst, the
    // dialogs, a drag, a reload and a web process end, the other nine a burst only.
    const int rounds = std::max({plan.bursts, plan.dialog_rounds, plan.drags, plan.reloads,
                                 plan.web_process_ends});
    for (int i = 0; i < rounds; ++i) {
      if (i < plan.bursts) {
        step(fmt::format("burst {}", i + 1));
        if (!burst(plan.burst_size)) return failed(r, fmt::format("burst {} did not settle", i));
        // One export for every 50 calls, but at least one: a burst of 100 brings 2, a burst of 20
        // would give 0 and so brings 1.
        if (!exports(std::max(1, plan.burst_size / 50)))
          return failed(r, fmt::format("the exports of burst {} did not settle", i));
      }
      if (i < plan.dialog_rounds) {
        step(fmt::format("dialogs {}", i + 1));
        if (std::string e = dialogs(r); !e.empty()) return failed(r, e);
      }
      if (i < plan.drags) {
        step(fmt::format("drag {}", i + 1));
        if (std::string e = drag(r); !e.empty()) return failed(r, e);
      }
      if (i < plan.reloads) {
        step(fmt::format("reload {}", i + 1));
        if (std::string e = reload_mid_flight(false); !e.empty()) return failed(r, e);
        ++r.reloads;
      }
      if (i < plan.web_process_ends) {
        step(fmt::format("web process end {}", i + 1));
        if (std::string e = reload_mid_flight(true); !e.empty()) return failed(r, e);
        // Counted with the reloads, so r.reloads is the sum of both kinds.
        ++r.reloads;
      }
    }
    step(fmt::format("{} at once", plan.at_once));
    if (!burst(plan.at_once)) return failed(r, "the last calls at once did not settle");
    // Every echo was emitted before its call's answer: all are in by now.
    if (!shell_->pump_until([&] { return page_number("st.events") >= page_number("st.next"); },
                            30s))
      return failed(r, "echoed events missing");
    collect_page(r);

    // Every call the shell handed on, in this generation or a gone one, is answered.
    shell_->pump_until(
        [&] { return counts_.answered + counts_.dropped >= counts_.handed && !dialog_open(); },
        60s);
    // Running out of time in the wait above is not reported there. The counts copied here then
    // differ, and check() names the difference.
    r.handed = counts_.handed;
    r.answered = counts_.answered;
    r.answered_twice = counts_.twice;
    r.dropped = counts_.dropped;
    // Sent through the app's own invoke, not the helper, and after the counts were copied, so it
    // appears in neither view. page() returns JSON text, hence the quotes around the value.
    r.alive = page("return await window.__KV__.invoke('get_ui_theme', {})") == "\"system\"";
    return check(r);
  }

 private:
  // Returns false in every case, so that init() and its helpers can report and leave in one
  // statement. `error` may be null.
  static bool fail(std::string* error, const std::string& what) {
    if (error) *error = what;
    return false;
  }
  // Fills in whatever counts can still be had, so that a failed report shows how far the run came.
  // A page that no longer responds adds nothing, but asking it can take the full timeout of
  // page(). The screenshot's exit status is ignored: without the tool the report is the same.
  BridgeStressReport& failed(BridgeStressReport& r, const std::string& what) {
    // What the screen showed, for the one who reads the failure.
    (void)std::system(
        ("import -window root '" + std::string(KV_BINARY_DIR) + "/bridge-stress-failure.png'")
            .c_str());
    collect_page(r);
    r.handed = counts_.handed;
    r.answered = counts_.answered;
    r.answered_twice = counts_.twice;
    r.dropped = counts_.dropped;
    r.failure = what;
    return r;
  }
  // Only the first mismatch is named, and the order puts the cause before its effect. With 500
  // calls handed on and one dropped, 499 are answered; the branch for dropped calls comes before
  // the one for the plain difference, so the text says what happened.
  BridgeStressReport check(BridgeStressReport& r) {
    auto& f = r.failure;
    if (!r.first_unexpected.empty() || r.page_unexpected)
      f = fmt::format("{} unexpected answers, the first: {}", r.page_unexpected,
                      r.first_unexpected);
    else if (r.page_settled != r.page_sent)
      f = fmt::format("the page sent {} calls and saw {} settle", r.page_sent, r.page_settled);
    else if (r.events_out_of_order)
      f = fmt::format("{} events out of order", r.events_out_of_order);
    else if (r.answered_twice)
      f = fmt::format("{} answers after the first", r.answered_twice);
    else if (r.dropped)
      f = fmt::format("{} calls released unanswered", r.dropped);
    else if (r.answered != r.handed)
      f = fmt::format("{} calls handed on, {} answered", r.handed, r.answered);
    else if (r.drops_seen < plan_.drags)
      f = fmt::format("{} of {} drops reached the page", r.drops_seen, plan_.drags);
    else if (!r.alive)
      f = "the page no longer gets answers";
    return r;
  }

  // Builds a result big enough to make a large answer and waits until the history has saved it.
  bool store_large_result(std::string* error) {
    history::TranscriptionResult r;
    r.task_id = kResultTaskId;
    r.file_path = (scratch_.path / "long meeting.wav").string();
    r.file_name = "long meeting.wav";
    r.created_at_ms = 1765875600000;
    r.completed_at_ms = 1765875660000;
    for (int i = 0; i < kResultSegments; ++i) {
      history::TranscriptSegment s;
      s.id = std::to_string(i + 1);
      // One segment every 3 seconds, each 2.5 seconds long: i = 2 runs from 6000 to 8500 ms. The
      // cast comes first so that the product is computed in 64 bits.
      s.start_ms = static_cast<std::uint64_t>(i) * 3000;
      s.end_ms = s.start_ms + 2500;
      // Speakers go round as 1, 2, 3, 1 and so on, never 0.
      s.speaker = static_cast<std::uint8_t>(i % 3 + 1);
      s.text = fmt::format("Segment {} of the long meeting, where everyone says a little more.", i);
      r.segments.push_back(std::move(s));
    }
    AppCore& core = *core_->core;
    const Status saved = core.runtime().block_on(core.history()->save_result(std::move(r)));
    if (!saved) return fail(error, "storing the result: " + saved.error().debug());
    return true;
  }

  // Runs `body` in the page and answers its JSON result (or "error: <text>").
  std::string page(const std::string& body, std::chrono::milliseconds timeout = 60s) {
    // Shared with the callback, which may still fire after the timeout, when this function has
    // returned; a local variable would then be written after its end.
    auto out = std::make_shared<std::optional<std::string>>();
    shell_->run_page_script(body, [out](Result<std::string> r) {
      *out = r ? *r : "error: " + r.error().message();
    });
    shell_->pump_until([&] { return out->has_value(); }, timeout);
    // Neither "timeout" nor an "error: " text is valid JSON, so callers that compare with "true"
    // or parse the result cannot take it for an answer.
    return out->value_or("timeout");
  }
  // Starts `body` in the page; its result lands in the returned slot.
  std::shared_ptr<std::optional<std::string>> start(const std::string& body) {
    // The callback holds the slot too, so a caller may discard its own copy, as
    // reload_mid_flight() does.
    auto out = std::make_shared<std::optional<std::string>>();
    shell_->run_page_script(body, [out](Result<std::string> r) {
      *out = r ? *r : "error: " + r.error().message();
    });
    return out;
  }
  // True means only that something landed in the slot, which may be an error text. Callers must
  // still look at the content.
  bool wait(const std::shared_ptr<std::optional<std::string>>& slot,
            std::chrono::milliseconds timeout = 120s) {
    return shell_->pump_until([&] { return slot->has_value(); }, timeout);
  }
  // The condition must yield a real boolean, hence the !! in the callers: an element or a number
  // would not come back as "true". Each check pumps the loop itself inside the outer pump.
  bool until(const std::string& condition, std::chrono::milliseconds timeout) {
    return shell_->pump_until([&] { return page("return " + condition) == "true"; }, timeout);
  }
  // Gives 0 when there is no helper (-1), for a negative or non-numeric value, and for a timeout
  // or error text, on which the parser throws. The sign is tested as a double before the
  // conversion to an unsigned type.
  std::uint64_t page_number(const std::string& expr) {
    const std::string v = page("return window.__kvStress ? window.__kvStress." + expr + " : -1");
    try {
      const json j = json::parse(v);
      return j.is_number() && j.get<double>() >= 0 ? j.get<std::uint64_t>() : 0;
    } catch (...) {
      return 0;
    }
  }
  // Lets time pass with the loop running: the condition is never met, so the pump lasts for all of
  // `d`. A plain sleep would stop the window as well.
  void spin(std::chrono::milliseconds d) {
    shell_->pump_until([] { return false; }, d);
  }

  // May be repeated in the same page: the script leaves an existing helper and its counts alone,
  // and only the settings are assigned again. While textPath is null, the page sends a path join
  // in place of the file read.
  bool install() {
    const json cfg = {{"taskId", kResultTaskId},
                      {"segments", kResultSegments},
                      {"emptyFolder", (scratch_.path / "no media").string()},
                      {"exportDir", exports_.string()},
                      {"textPath", admitted_text_ ? json(text_file_.string()) : json(nullptr)},
                      {"textBytes", text_bytes_}};
    return page(std::string(kPageHelper) + "Object.assign(window.__kvStress.cfg, " + cfg.dump() +
                "); return true;") == "true";
  }
  // Folds this generation's counts into the totals (before a reload drops them).
  void fold_generation() {
    // Adds to the totals without clearing the page's own counts, so it is meant to run once per
    // generation. Parsing without exceptions lets a missing helper or an error text pass as
    // nothing to add.
    const std::string v = page("return window.__kvStress ? window.__kvStress.st : null");
    json st = json::parse(v, nullptr, false);
    if (!st.is_object()) return;
    gen_.sent += st.value("sent", 0ull);
    gen_.settled += st.value("settled", 0ull);
    gen_.unexpected += st.value("unexpected", 0ull);
    gen_.events += st.value("events", 0ull);
    gen_.out_of_order += st.value("outOfOrder", 0ull);
    gen_.drops += st.value("drops", 0);
    // The earliest unexpected answer is kept; later generations do not replace it.
    if (gen_.first.empty()) gen_.first = st.value("first", std::string());
  }
  void collect_page(BridgeStressReport& r) {
    fold_generation();
    r.page_sent = gen_.sent;
    r.page_settled = gen_.settled;
    r.page_unexpected = gen_.unexpected;
    r.first_unexpected = gen_.first;
    r.events_seen = gen_.events;
    r.events_out_of_order = gen_.out_of_order;
    r.drops_seen = gen_.drops;
    // Cleared once handed over, so the totals start from zero again.
    gen_ = {};
  }

  bool burst(int n) {
    // The page picks the kind of call by index modulo its 17 kinds, and the cursor moves on by n +
    // 1. A first burst of 100 uses 0 to 99 and the next starts at 101, which is kind 16. The extra
    // step makes even a burst size divisible by 17 start at another kind next time.
    const int from = next_++;
    next_ += n;
    return page(fmt::format("return await window.__kvStress.burst({}, {})", n, from), 120s) ==
           "true";
  }
  // The next `n` export files, admitted as a save dialog admits its choice;
  // the page's call that writes them.
  std::string admitted_exports(int n) {
    // Numbers are never used twice, not even after a reload, so no two exports write the same
    // file. Two calls with n = 2 give logs-0 and logs-1, then logs-2 and logs-3. The names must
    // match those the page's script puts together.
    const int from = exports_next_;
    exports_next_ += n;
    for (int i = from; i < from + n; ++i)
      (void)services_->file_scope().admit_save_target(exports_ / fmt::format("logs-{}.txt", i));
    return fmt::format("return await window.__kvStress.exports({}, {})", n, from);
  }
  bool exports(int n) { return page(admitted_exports(n), 120s) == "true"; }
  // Numbers its calls as burst() does, but returns at once, leaving the calls in flight for
  // whatever the caller does next.
  std::shared_ptr<std::optional<std::string>> start_burst(int n) {
    const int from = next_++;
    next_ += n;
    return start(fmt::format("return await window.__kvStress.burst({}, {})", n, from));
  }

  // A shown toplevel dialog of GTK's type `type` (null: none yet).
  static GtkWidget* shown_dialog(GType type) {
    // Borrowed from GTK, without a reference of its own. If several dialogs match, the last one in
    // the list is returned, so the steps open one at a time.
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        found = GTK_WIDGET(w->data);
    // Frees the list only; the windows in it belong to GTK.
    g_list_free(all);
    return found;
  }
  static bool dialog_open() {
    return shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG) || shown_dialog(GTK_TYPE_MESSAGE_DIALOG);
  }
  GtkWidget* await_dialog(GType type) {
    GtkWidget* d = nullptr;
    // The condition also stores the dialog it finds, so `d` is still null when the time runs out.
    shell_->pump_until([&] { return (d = shown_dialog(type)) != nullptr; }, 30s);
    return d;
  }
  // The chooser's current choice is `path` once its folder has loaded.
  bool chosen(GtkWidget* chooser, const fs::path& path) {
    return shell_->pump_until(
        [&] {
          // The name is a fresh copy to be freed, or null while nothing is chosen; g_free accepts
          // both.
          gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
          const bool there = name && path == name;
          g_free(name);
          return there;
        },
        20s);
  }

  // One dialog, answered by `answer` while a burst is in flight; its result must be `expected`.
  std::string one_dialog(const std::string& cmd, const json& args, GType type,
                         const std::function<bool(GtkWidget*)>& answer, const json& expected,
                         BridgeStressReport& r) {
    // The order makes the overlap: the dialog must be up before the burst starts, and it is
    // answered while those calls are pending. Then both have to finish. An empty string means
    // success, anything else is the failure's text. The command is dumped as JSON to become a
    // quoted script string.
    auto result = start("return await window.__kvStress.dialog(" + json(cmd).dump() + ", " +
                        args.dump() + ")");
    GtkWidget* d = await_dialog(type);
    if (!d) return cmd + ": no dialog";
    auto in_flight = start_burst(plan_.burst_size);
    if (!answer(d)) return cmd + ": the dialog could not be answered";
    if (!wait(result)) return cmd + ": no result";
    if (!wait(in_flight) || **in_flight != "true") return cmd + ": the burst did not settle";
    // Parsed before comparing, because the slot holds JSON text: a path arrives in quotes, a
    // cancelled dialog as null.
    const json got = json::parse(**result, nullptr, false);
    if (got != expected) return fmt::format("{}: answered {}, expected {}", cmd, **result,
                                            expected.dump());
    ++r.dialogs_answered;
    return {};
  }

  // Five dialogs in turn, stopping at the first that fails, so a full round raises
  // dialogs_answered by 5.
  std::string dialogs(BridgeStressReport& r) {
    // Open a file: picked in the chooser, then readable through the file service.
    std::string e = one_dialog(
        "plugin:dialog|open", {{"options", {{"title", "Open"}, {"multiple", false}}}},
        GTK_TYPE_FILE_CHOOSER_DIALOG,
        [&](GtkWidget* d) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), folder_.c_str());
          gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), text_file_.c_str());
          // Choosing a file in GTK's chooser takes effect only after its folder has been read.
          // Accepting earlier could return no file or another one.
          if (!chosen(d, text_file_)) return false;
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
          return true;
        },
        json(text_file_.string()), r);
    if (!e.empty()) return e;
    // From the first pick on, bursts read the text file in place of the path join. The page
    // running now is told here; pages after a reload get the path from install(), which looks at
    // this flag.
    if (!admitted_text_) {
      admitted_text_ = true;
      page("window.__kvStress.cfg.textPath = " + json(text_file_.string()).dump() +
           "; return true");
    }
    // Save: a new name in a folder.
    const fs::path target = exports_ / fmt::format("saved {}.srt", saves_++);
    // The name set below replaces the suggested x.srt, so the result must be the new name and not
    // the default. The number in it goes up with each round, which keeps the target from existing
    // already.
    e = one_dialog(
        "plugin:dialog|save", {{"options", {{"title", "Save"}, {"defaultPath", "x.srt"}}}},
        GTK_TYPE_FILE_CHOOSER_DIALOG,
        [&](GtkWidget* d) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), exports_.c_str());
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), target.filename().c_str());
          if (!chosen(d, target)) return false;
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
          return true;
        },
        json(target.string()), r);
    if (!e.empty()) return e;
    // A folder, picked as a user does it: Ctrl+L, its path, Enter.
    const fs::path typed = scratch_.path / "typed";
    // The folder has to exist to be picked. In later rounds it is already there, which
    // create_directories accepts.
    fs::create_directories(typed / "recordings");
    e = one_dialog(
        "plugin:dialog|open",
        // As the settings page asks: starting in the folder set now.
        {{"options",
          {{"title", "Recording location"}, {"directory", true}, {"defaultPath", exports_.string()}}}},
        GTK_TYPE_FILE_CHOOSER_DIALOG,
        [&](GtkWidget* d) {
          xtest_type_location(d, (typed / "recordings").string(),
                              [&](std::chrono::milliseconds t) { spin(t); });
          // Nothing is checked here: typing that went wrong shows up as a missing or different
          // result in one_dialog().
          return true;
        },
        json((typed / "recordings").string()), r);
    if (!e.empty()) return e;
    // The same chooser cancelled.
    e = one_dialog(
        "plugin:dialog|open", {{"options", {{"directory", true}}}}, GTK_TYPE_FILE_CHOOSER_DIALOG,
        [&](GtkWidget* d) {
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
          return true;
        },
        json(nullptr), r);
    if (!e.empty()) return e;
    // A message box, confirmed.
    return one_dialog(
        "plugin:dialog|message", {{"message", "Carry on?"}, {"kind", "info"}},
        GTK_TYPE_MESSAGE_DIALOG,
        [&](GtkWidget* d) {
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
          return true;
        },
        json(true), r);
  }

  // A file dragged from another window onto the page with a burst in flight.
  std::string drag(BridgeStressReport&) {
    // The page's drop count runs on through a generation, so this drag is recognised by a rise
    // over the count taken before it.
    const std::uint64_t before = page_number("st.drops");
    GtkWidget* window = GTK_WIDGET(shell_->native_window());
    gint x = 0, y = 0;
    // Position of the window on the screen, to which half its size is added to aim at the middle.
    // A window of 1000 by 700 at (260, 0) gives (760, 350).
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    auto in_flight = start_burst(plan_.burst_size);
    gchar* uri = g_filename_to_uri(wav_.c_str(), nullptr, nullptr);
    GtkWidget* source = xtest_drag_uris(
        {uri}, x + gtk_widget_get_allocated_width(window) / 2,
        y + gtk_widget_get_allocated_height(window) / 2,
        [&](std::chrono::milliseconds d) { spin(d); });
    g_free(uri);
    const bool seen =
        shell_->pump_until([&] { return page_number("st.drops") > before; }, 30s);
    // Kept until the drop was seen or given up, since in GTK the source side supplies the data
    // when the target asks for it. Destroyed before the check, so a failed drag leaves no window
    // behind.
    gtk_widget_destroy(source);
    if (!seen) return "the drop did not reach the page";
    if (!wait(in_flight) || **in_flight != "true") return "the burst under the drag did not settle";
    return {};
  }

  // A burst in flight, then the page reloaded (or its web process ended): the
  // new page starts, and the helper is installed in it anew.
  std::string reload_mid_flight(bool end_process) {
    // Must come before the burst below. Its calls may lose their page before they settle, so they
    // stay out of the page's totals, where sent and settled have to match. The shell's counts
    // still include them, and each must be answered there.
    fold_generation();
    (void)start_burst(plan_.burst_size);
    (void)start(admitted_exports(2));
    if (end_process) {
      shell_->terminate_web_process();
      // Waits for the old page to be reported gone; otherwise the wait for a ready page could be
      // met by the state from before the end.
      if (!shell_->pump_until([&] { return !shell_->page_ready(); }, 30s))
        return "the ended web process was not noticed";
    } else {
      // The timer lets this script return its answer before the reload takes the page away.
      page("setTimeout(() => location.reload(), 0); return true");
    }
    // The new page: no helper yet, the bridge ready, the app drawn.
    if (!shell_->pump_until(
            [&] {
              // The missing helper tells the new page from the old one, which also counts as ready
              // until the reload happens. The short timeout lets a probe caught in the change of
              // pages give up and be tried again.
              return shell_->page_ready() &&
                     page("return !window.__kvStress && document.readyState === 'complete' &&"
                          " !!document.querySelector('#root *')",
                          10s) == "true";
            },
            60s))
      return end_process ? "no page after the web process ended" : "no page after the reload";
    if (!install()) return "the page helper did not install after the reload";
    return {};
  }

  // Sums over all page generations since the last collect_page(), not the counts of a single one.
  struct Generation {
    std::uint64_t sent = 0, settled = 0, unexpected = 0, events = 0, out_of_order = 0;
    int drops = 0;
    std::string first;
  };

  // Declared in order of need: the paths, and the layout further down, are built from scratch_ and
  // from each other, so moving a line up could use a member before it exists.
  UserDirs dirs_;
  ScratchDir scratch_;
  fs::path folder_ = scratch_.path / "files";
  fs::path exports_ = scratch_.path / "exports";
  fs::path text_file_ = folder_ / "notes.txt";
  fs::path wav_ = scratch_.path / "dropped.wav";
  std::uint64_t text_bytes_ = 0;
  // Stays true over reloads.
  bool admitted_text_ = false;
  int saves_ = 0;
  int next_ = 0;
  int exports_next_ = 0;
  Generation gen_;
  BridgeStressPlan plan_;
  // Declared before the core, the services and the shell, so it is destroyed after them: calls
  // released while those shut down still write to it.
  BridgeCounts counts_;
  std::optional<std::string> saved_lc_all_;
  ModelLayout layout_{scratch_.path / "models"};
  // Optional, as are the members after it that init() fills, because they can be built only after
  // the environment and the files are prepared.
  std::optional<TestCore> core_;
  std::optional<app::ApplicationContext> context_;
  std::optional<platform::services::ShellServices> services_;
  std::optional<platform::CoreCommands> commands_;
  std::optional<CountingCommands> counting_commands_;
  std::optional<CountingPlugins> counting_plugins_;
  app::RunEvents run_events_;
  std::unique_ptr<platform::DesktopShell> shell_;
  std::optional<platform::services::FileDropTarget> drop_;
  std::optional<events::EventChannel::SinkId> sink_;
};

}  // namespace

std::unique_ptr<BridgeStressRig> BridgeStressRig::create(std::string* error) {
  // On failure the half-built rig is destroyed on return, which restores LC_ALL and detaches
  // whatever was attached.
  auto rig = std::make_unique<Rig>();
  if (!rig->init(error)) return nullptr;
  return rig;
}

}  // namespace kv::testing
