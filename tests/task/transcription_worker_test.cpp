// The transcription worker on a started core (real SQLite history, captured
// events, the generated models as the default model under a test catalogue):
// an imported file becomes a stored transcript, with its events, usage and log
// lines; the failures and discards a run notices; the worker's own start,
// release and stop lines over a queue of its own.
#include "task/transcription_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "analytics/analytics.h"
#include "base/log.h"
#include "db/database.h"
#include "runtime/channel.h"
#include "support/model_layout.h"
#include "support/test_core.h"
#include "task/generated_engines.h"
#include "task/media_decoder/ffmpeg.h"
#include "task/media_fixtures.h"
#include "task/types.h"

namespace kv {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Polls every 2 ms for up to 120 s. The predicate runs before the deadline is looked at, so it is
// tried at least once and once more after the last sleep. A timeout returns false and fails
// nothing by itself, so the caller has to assert on the result.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// `text` spoken by espeak-ng, as 16 kHz mono WAV of exactly `samples` samples.
std::filesystem::path spoken_wav(const std::filesystem::path& dir, const std::string& text,
                                 std::size_t samples) {
  const auto raw = testing::speak(dir / "raw.wav", text);
  const auto wav = dir / "talk.wav";
  const std::string n = std::to_string(samples);
  // Padding with whole_len fills a shorter recording with silence up to n samples, and atrim cuts
  // a longer one down to n, so the length does not depend on how fast espeak-ng speaks. A failed
  // conversion is a non-fatal failure and the path is still returned.
  EXPECT_TRUE(testing::ffmpeg_cli("-i " + testing::quoted(raw) +
                                  " -ac 1 -af aresample=16000,apad=whole_len=" + n +
                                  ",atrim=end_sample=" + n + " " + testing::quoted(wav)));
  return wav;
}

// Every history call goes to `inner`; a save first discards its task, as a
// user who discards at that moment would.
class DiscardingBeforeSave final : public history::HistoryRepository {
 public:
  // The task state is held weakly: it owns the queue the worker waits on, and the worker
  // holds this repository, so a strong hold would keep the whole core alive after shutdown.
  DiscardingBeforeSave(std::shared_ptr<history::HistoryRepository> inner,
                       std::weak_ptr<task::TaskModuleState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  // The discard is awaited before the inner save starts, so the task has left the store by the
  // time the result is written, and the worker comes back from a successful save to a task that no
  // longer exists.
  Task<Status> save_result(history::TranscriptionResult r) override {
    auto state = state_.lock();
    EXPECT_TRUE(state);
    if (state) {
      // r.task_id has to be read here, before r is moved into the inner save below.
      Status discarded = co_await state->discard_task(r.task_id);
      EXPECT_TRUE(discarded);
    }
    co_return co_await inner_->save_result(std::move(r));
  }
  Task<Result<std::optional<history::TranscriptionResult>>> get_result(std::string id) override {
    return inner_->get_result(std::move(id));
  }
  Task<Result<std::optional<std::string>>> get_result_file_path(std::string id) override {
    return inner_->get_result_file_path(std::move(id));
  }
  Task<Result<std::vector<history::HistoryRecord>>> list_results() override {
    return inner_->list_results();
  }
  Task<Result<std::vector<std::string>>> search_results(std::string q) override {
    return inner_->search_results(std::move(q));
  }
  Task<Result<history::ResultSummary>> result_summary(std::string id) override {
    return inner_->result_summary(std::move(id));
  }
  Task<Status> rename_result(std::string id, std::string name) override {
    return inner_->rename_result(std::move(id), std::move(name));
  }
  Task<Result<std::vector<std::string>>> rename_speaker(std::string id,
                                                        std::vector<std::string> segments,
                                                        std::string name, bool all) override {
    return inner_->rename_speaker(std::move(id), std::move(segments), std::move(name), all);
  }
  Task<Status> update_segment_texts(std::string id,
                                    std::vector<history::SegmentTextEdit> edits) override {
    return inner_->update_segment_texts(std::move(id), std::move(edits));
  }
  Task<Status> delete_result(std::string id) override {
    return inner_->delete_result(std::move(id));
  }
  Task<void> record_usage(history::UsageSource s, std::uint64_t ms) override {
    return inner_->record_usage(s, ms);
  }
  Task<Result<history::UsageStats>> load_usage_stats() override {
    return inner_->load_usage_stats();
  }

 private:
  std::shared_ptr<history::HistoryRepository> inner_;
  std::weak_ptr<task::TaskModuleState> state_;
};

// Debug lines for the scope.
struct DebugLines {
  DebugLines() { log::set_max_level(log::Level::Debug); }
  // Goes back to Info, not to the level found on entry, so an inner scope of this kind would end
  // the debug lines of an outer one.
  ~DebugLines() { log::set_max_level(log::Level::Info); }
};

// A started core whose worker runs the queued tasks on the generated models.
struct WorkerCore {
  // The order matters: the layout is filled before its catalogue is handed to the core, and the
  // default model is set before a worker runs, so the first queued task already finds a model to
  // load.
  explicit WorkerCore(bool discard_before_save = false,
                      std::function<void(AppCoreOptions&)> tweak = {}) {
    testing::install_test_onnx_runtime();
    layout.add_standard();
    t.emplace([&](AppCoreOptions& o) {
      o.model_catalogue = layout.catalogue();
      if (tweak) tweak(o);
    });
    testing::set_model_settings(core(), layout.root(), "sensevoice-small");
    // The usual case lets the core start its own worker. The discarding case must not do so,
    // because it needs the receiver of the same queue for a worker whose context it builds by
    // hand.
    if (!discard_before_save) {
      EXPECT_TRUE(core().start_transcription_worker());
      return;
    }
    // The receiver is moved into the context, so this worker is the one consumer of what
    // import_media queues. Everything else in the context except the history comes from the core
    // as it is.
    auto rx = core().take_task_queue_receiver();
    TranscriptionWorkerContext context{
        core().app(),
        core().task_state().task_store(),
        core().transcriber_slot(),
        std::make_shared<DiscardingBeforeSave>(core().history(), core().task_module_state()),
        nullptr,
        std::move(*rx),
        core().media_decoder_options()};
    core().runtime().spawn(run_transcription_worker(std::move(context)));
  }

  AppCore& core() { return *t->core; }
  template <class T>
  T run(Task<T> task) {
    return core().runtime().block_on(std::move(task));
  }
  // Goes through the command as the interface would, with a single path, so the first task id is
  // the one wanted. The call returns once the task is queued, not when it has run; callers wait
  // for an event. A rejected command gives an empty id.
  std::string import(const std::filesystem::path& file) {
    auto out = core().invoke("import_media", {{"paths", Json::array({file.string()})}});
    EXPECT_TRUE(out.resolved) << out.value;
    return out.resolved ? out.value["task_ids"][0].get<std::string>() : std::string();
  }
  void enable_diarization() {
    // ASSERT leaves this helper alone, not the calling test, which goes on after a failure here.
    auto out = core().invoke("set_speaker_diarization_enabled", {{"enabled", true}});
    ASSERT_TRUE(out.resolved) << out.value;
  }

  // The task events of `id`: the type, and for progress its progress, stage and message.
  std::vector<std::string> events_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : core().events().named(task::kTaskEventName)) {
      const auto& p = e.payload;
      // Payloads come in two shapes: some carry just a task_id, others the whole task under
      // "task". The first shape must be handled before p["task"] is read.
      if (p.contains("task_id")) {
        if (p["task_id"] == id) out.push_back(p["type"].get<std::string>());
        continue;
      }
      const auto& task = p["task"];
      if (task["id"] != id) continue;
      std::string s = p["type"].get<std::string>();
      if (p["type"] == "progress")
        s += " " + std::to_string(task["progress"].get<int>()) + " " +
             task["stage"].get<std::string>() + " " + task["message"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  std::optional<events::CapturingSink::Event> wait_event(const std::string& type,
                                                         const std::string& id) {
    // Blocks the test thread for up to 120 s and gives an empty optional when no event of this
    // type and id turns up. The id is looked up in either payload shape, as in events_of.
    return core().events().wait_for(task::kTaskEventName, 120s, [&](const auto& e) {
      const auto& p = e.payload;
      if (p["type"] != type) return false;
      return p.contains("task_id") ? p["task_id"] == id : p["task"]["id"] == id;
    });
  }
  history::UsageStats usage() {
    auto u = run(core().history()->load_usage_stats());
    EXPECT_TRUE(u);
    return u ? *u : history::UsageStats{};
  }
  std::vector<std::string> analytics_names() {
    std::vector<std::string> out;
    // The cast is to a reference, so a core with another kind of analytics would throw
    // std::bad_cast here instead of giving an empty list.
    for (auto& e : dynamic_cast<analytics::RecordingAnalytics&>(core().analytics()).events())
      if (e.name != "app_open") out.push_back(e.name);  // the start's own
    return out;
  }

  // Members are destroyed in reverse order: the core in t goes first, then the layout, then the
  // directory the models lie in. Moving t up would pull the model files away from a running core.
  testing::TempDir dir{"kv-worker"};
  testing::ModelLayout layout{dir.path() / "models"};
  std::optional<testing::TestCore> t;
};

// std::count returns a signed number; the cast lets callers compare with unsigned literals without
// a sign warning.
std::size_t count_of(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

TEST(TranscriptionWorker, AnImportedFileBecomesAStoredTranscript) {
  testing::TempDir dir("kv-worker-file");
  // 12.345625 s.
  const auto wav = spoken_wav(dir.path(), "hello there, this is a short talk", 197530);
  log::ScopedCapture cap;
  WorkerCore w;
  DebugLines debug;
  // Switched on before the import, so that the run assigns the speakers checked on the stored
  // segments.
  w.enable_diarization();
  // Taken before the import; the checks below compare the growth, not absolute totals.
  const auto before = w.usage();
  const std::string id = w.import(wav);
  ASSERT_TRUE(w.wait_event("completed", id));

  const auto ev = w.events_of(id);
  // Guards the fixed indexes below, which would read past the end of a shorter list.
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev[0], "submitted");
  EXPECT_EQ(ev[1], "started");
  EXPECT_EQ(ev[2], "progress 1 decoding 解码音频中");
  // Decoder percentages 0..7 add nothing to the first report; 100 gives 15,
  // and the decoded audio's own report (a new message) follows it.
  EXPECT_EQ(count_of(ev, "progress 1 decoding 解码音频中"), 1u);
  const auto decoded = std::find(ev.begin(), ev.end(), "progress 15 decoding 解码音频中");
  ASSERT_NE(decoded, ev.end());
  ASSERT_NE(decoded + 1, ev.end());
  EXPECT_EQ(*(decoded + 1), "progress 15 decoding 音频解码完成");
  EXPECT_EQ(count_of(ev, "progress 99 finalizing 保存结果中"), 1u);
  EXPECT_EQ(ev[ev.size() - 2], "progress 99 finalizing 保存结果中");
  EXPECT_EQ(ev.back(), "completed");
  // Compares neighbours: the two reports at 15 percent pass because their messages differ, while
  // the same report sent twice in a row would fail.
  for (std::size_t i = 1; i < ev.size(); ++i) EXPECT_NE(ev[i], ev[i - 1]) << "repeated event";

  auto stored = w.run(w.core().history()->get_result(id));
  // Two layers: the query itself must succeed, and it must have found a row for the id.
  ASSERT_TRUE(stored && stored->has_value());
  const auto& result = **stored;
  EXPECT_EQ(result.file_path, wav.string());
  EXPECT_EQ(result.file_name, "talk.wav");
  ASSERT_FALSE(result.segments.empty());
  for (const auto& s : result.segments) EXPECT_EQ(s.speaker, std::optional<std::uint8_t>(1));
  EXPECT_FALSE(w.run(w.core().task_state().tasks().get_task(id)));  // gone once stored
  const auto after = w.usage();
  EXPECT_EQ(after.file_count, before.file_count + 1);
  // Usage cuts 12345.625 ms to 12345, while the decoded log line below rounds the same length to
  // 12346. The two numbers are meant to differ.
  EXPECT_EQ(after.file_duration_ms, before.file_duration_ms + 12345);
  EXPECT_EQ(cap->matching("[task][transcription_service] decoded id=" + id +
                          " sample_rate=16000 channels=1 duration_ms=12346")
                .size(),
            1u);
  // The space after "progress=1" keeps "progress=15" from matching, so exactly one line is
  // expected.
  const auto debug_line = cap->matching("[task][worker] progress id=" + id + " progress=1 ");
  ASSERT_EQ(debug_line.size(), 1u);
  EXPECT_EQ(debug_line[0].message,
            "[task][worker] progress id=" + id + " progress=1 stage=Some(Decoding)");
  EXPECT_EQ(debug_line[0].level, log::Level::Debug);
  EXPECT_EQ(debug_line[0].target, "kestrovale_lib::task::transcription_worker");
  EXPECT_EQ(cap->matching("[task][worker] completed id=" + id).size(), 1u);
  const auto names = w.analytics_names();
  EXPECT_EQ(count_of(names, "transcribe_start"), 1u);
  EXPECT_EQ(count_of(names, "transcribe_done"), 1u);
}

TEST(TranscriptionWorker, FailuresOfARunAreStoredOnItsTask) {
  testing::TempDir dir("kv-worker-fail");
  const auto fifo = dir.path() / "x.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WorkerCore w;
  // A file gone before its turn, and a FIFO, which would block the open.
  const std::string deleted = w.import(dir.path() / "gone.wav");
  // Both imports happen while the list is built, before the first wait, so the FIFO's task is
  // already queued behind the missing file's. A worker stuck on one would keep the other from its
  // event.
  for (const auto& [id, what] :
       {std::pair{deleted, "deleted"}, std::pair{w.import(fifo), "fifo"}}) {
    const auto failed = w.wait_event("failed", id);
    ASSERT_TRUE(failed) << what;
    EXPECT_EQ(failed->payload["task"]["error"]["code"], "409001") << what;
    EXPECT_EQ(failed->payload["task"]["error"]["message"], "文件不存在或已被移动") << what;
    // No progress event at all: both files are turned down before the first decoding report.
    EXPECT_EQ(w.events_of(id), (std::vector<std::string>{"submitted", "started", "failed"}))
        << what;
    auto task = w.run(w.core().task_state().tasks().get_task(id));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, task::TaskStatus::Failed);  // stays for a retry or a discard
  }
  EXPECT_EQ(count_of(w.analytics_names(), "transcribe_fail"), 2u);

  // A save the database refuses: failed after the final progress, nothing counted.
  auto r = w.core().database().run_blocking([](db::Connection& c) -> db::DbResult<> {
    return c.execute_script(
        "CREATE TRIGGER refuse BEFORE INSERT ON transcription_results "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  });
  ASSERT_TRUE(r.ok());
  const auto wav = spoken_wav(dir.path(), "hello there, this is a short talk", 64000);
  const auto before = w.usage();
  const std::string refused = w.import(wav);
  const auto failed = w.wait_event("failed", refused);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["task"]["error"]["code"], "409011");
  EXPECT_EQ(failed->payload["task"]["error"]["message"], "转录结果保存失败");
  const auto ev = w.events_of(refused);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2], "progress 99 finalizing 保存结果中");
  const auto after = w.usage();
  // File count and duration are unchanged, so a run whose result was not stored must not be
  // counted, although its audio was fully transcribed.
  EXPECT_EQ(after.file_count, before.file_count);
  EXPECT_EQ(after.file_duration_ms, before.file_duration_ms);
}

TEST(TranscriptionWorker, ADiscardWhileDecodingStopsTheRunSilently) {
  testing::TempDir dir("kv-worker-discard");
  const auto wav = testing::speak(dir.path() / "talk.wav", "never finished");
  const auto pid_file = dir.path() / "pid";
  // Probes and scans, then writes nothing while "decoding".
  testing::ScopedEnv env(
      kFfmpegEnv,
      testing::write_script(dir.path() / "ffmpeg",
                            "case \"$*\" in *f32le*) echo $$ > " + testing::quoted(pid_file) +
                                ".new && mv " + testing::quoted(pid_file) + ".new " +
                                testing::quoted(pid_file) +
                                "; exec sleep 600 ;; esac\nexec /usr/bin/ffmpeg \"$@\""));
  log::ScopedCapture cap;
  WorkerCore w;
  const std::string id = w.import(wav);
  // Once the pid file is there, the run is known to be inside its decoding process, so the discard
  // cannot come too early.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
  auto out = w.core().invoke("discard_task", {{"taskId", id}});
  ASSERT_TRUE(out.resolved) << out.value;
  // The run still ends with an error in the log, since its task is not found any more. What must
  // be missing is the "failed" event.
  const std::string line = "[task][worker] failed id=" + id +
                           " code=409005 error=DecodeFailed { detail: \"task " + id +
                           " not found\" }";
  ASSERT_TRUE(eventually([&] { return !cap->matching(line).empty(); }));
  EXPECT_EQ(cap->matching(line)[0].level, log::Level::Error);
  // ffmpeg is stopped and reaped.
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  // A signal 0 to a zombie still succeeds, so ESRCH shows that the process was reaped as well as
  // ended.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }));
  const auto ev = w.events_of(id);
  EXPECT_EQ(count_of(ev, "failed"), 0u);
  EXPECT_EQ(ev.back(), "discarded");
}

// A file that keeps ffmpeg waiting before its decoding run (a pipe nobody
// writes to, as a hung mount would): its discard ends ffmpeg, and so does the
// program's end, which does not wait for it.
TEST(TranscriptionWorker, AStalledFileEndsWithItsDiscardAndHoldsNoShutdown) {
  testing::TempDir dir("kv-worker-stall");
  testing::speak(dir.path() / "speech.wav", "before the pipe");
  const auto in_probe = dir.path() / "probe.m4a";
  const auto in_scan = dir.path() / "scan.m4a";
  // The first source stalls straight away; the second gets speech.wav ahead of its stall, so it
  // passes the probe and holds up the scan.
  const std::vector<std::filesystem::path> fifos = {
      testing::write_stalled_source(in_probe),
      testing::write_stalled_source(in_scan, {"speech.wav"})};
  // Nothing waits for ever, whatever fails.
  auto let_go = [&](const std::function<bool()>& done) {
    while (!done())
      for (const auto& fifo : fifos) testing::release_stall(fifo);
  };
  log::ScopedCapture cap;
  WorkerCore w;
  // The decoding jobs go to the blocking pool of the process's current
  // runtime: the core's own, as in the program, so that its shutdown has to
  // wait for them. The runtime current before comes back at the end.
  struct CoreRuntimeCurrent {
    explicit CoreRuntimeCurrent(Runtime& core) {
      if (&Runtime::current() != &core) before = &Runtime::current();
      core.make_current();
    }
    // At the end of the test the core has already been shut down through w.t.reset(), so this
    // touches nothing but the earlier runtime.
    ~CoreRuntimeCurrent() {
      if (before) before->make_current();
    }
    Runtime* before = nullptr;  // none: the core's was current already
  } current(w.core().runtime());
  // Which run waits: only the probe passes "-protocol_whitelist" right after
  // "-nostdin", only the scan asks for "-progress".
  const std::string probe_run("-nostdin\0-protocol_whitelist", 28);
  const std::string scan_run = "-progress";
  for (const auto& [source, run] : {std::pair{in_probe, probe_run}, std::pair{in_scan, scan_run}}) {
    SCOPED_TRACE(source.filename().string());
    const std::string id = w.import(source);
    std::vector<pid_t> waiting;
    ASSERT_TRUE(eventually([&] {
      waiting = testing::children_running(source.string(), run);
      return !waiting.empty();
    }));
    auto out = w.core().invoke("discard_task", {{"taskId", id}});
    ASSERT_TRUE(out.resolved) << out.value;
    // Waits for the process to go without any release of the pipe; the discard alone has to end
    // it.
    const bool ended = eventually([&] { return testing::process_gone(waiting.front()); });
    let_go([&] { return testing::process_gone(waiting.front()); });
    EXPECT_TRUE(ended) << "ffmpeg still waited after the discard";
    const std::string line = "[task][worker] failed id=" + id +
                             " code=409005 error=DecodeFailed { detail: \"task " + id +
                             " not found\" }";
    EXPECT_TRUE(eventually([&] { return !cap->matching(line).empty(); }));
    EXPECT_EQ(w.events_of(id).back(), "discarded");
  }

  // This task is not discarded: the core goes down while its scan is still waiting.
  w.import(in_scan);
  std::vector<pid_t> waiting;
  ASSERT_TRUE(eventually([&] {
    waiting = testing::children_running(in_scan.string(), scan_run);
    return !waiting.empty();
  }));
  // Runs on a thread of its own so the test can time it. The future's destructor would block until
  // the shutdown ends, which is why let_go(shut) has to come before the test leaves.
  auto shutdown = std::async(std::launch::async, [&] { w.t.reset(); });
  auto shut = [&] { return shutdown.wait_for(0s) == std::future_status::ready; };
  const bool ended = eventually(shut);
  let_go(shut);
  EXPECT_TRUE(ended) << "the shutdown waited for the stalled ffmpeg";
  EXPECT_TRUE(testing::process_gone(waiting.front()));
}

// A small file of many hours of silence, on a machine whose memory would not
// hold its samples: the task fails with the decode error before decoding.
TEST(TranscriptionWorker, AFileTooLongForTheMemoryFailsItsTask) {
  testing::TempDir dir("kv-worker-long");
  // 600 minutes are the 10.0 hours of the message. At 16 kHz mono in 4-byte floats that is 36000 *
  // 16000 * 4 bytes, about 2197 MiB, against an allowance of 512 MiB.
  const auto night = testing::write_long_silence(dir.path() / "night.mka", 600);
  log::ScopedCapture cap;
  // 1 << 30 bytes is 1024 MiB, of which half may be used. Setting it here makes the result
  // independent of the memory of the machine running the test.
  WorkerCore w(false, [](AppCoreOptions& o) { o.media_decoder.memory_available = 1ull << 30; });
  const std::string id = w.import(night);
  const auto failed = w.wait_event("failed", id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["task"]["error"]["code"], "409005");
  EXPECT_EQ(failed->payload["task"]["error"]["message"],
            "音频解码失败，文件可能已损坏或格式不受支持");
  // Stops just before the decoded size, so the exact figure is not pinned; the limit after it is
  // checked separately.
  const std::string line = "[task][worker] failed id=" + id +
                           " code=409005 error=DecodeFailed { detail: \"the file is too long for "
                           "this machine's memory: its 10.0 hours of audio decode to ";
  const auto lines = cap->matching(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("more than the 512 MiB that half of the 1024 MiB of memory "
                                  "available allows"),
            std::string::npos)
      << lines[0].message;
  // What fits still runs: the same core decodes and stores a short talk.
  const auto wav = spoken_wav(dir.path(), "hello there, this is a short talk", 64000);
  const std::string talk = w.import(wav);
  EXPECT_TRUE(w.wait_event("completed", talk));
}

TEST(TranscriptionWorker, ADiscardAfterTheFinalProgressKeepsTheResult) {
  testing::TempDir dir("kv-worker-late");
  const auto wav = spoken_wav(dir.path(), "hello there, this is a short talk", 64000);
  log::ScopedCapture cap;
  WorkerCore w(/*discard_before_save=*/true);
  const auto before = w.usage();
  const std::string id = w.import(wav);
  ASSERT_TRUE(w.wait_event("completed", id));
  const auto ev = w.events_of(id);
  ASSERT_GE(ev.size(), 3u);
  // The discard lands between the final progress and the end: its event comes out, yet the save
  // goes through and "completed" still follows.
  EXPECT_EQ(ev[ev.size() - 3], "progress 99 finalizing 保存结果中");
  EXPECT_EQ(ev[ev.size() - 2], "discarded");
  EXPECT_EQ(ev.back(), "completed");
  auto stored = w.run(w.core().history()->get_result(id));
  ASSERT_TRUE(stored && stored->has_value());
  // The result was stored, so the file counts as used despite the discard.
  EXPECT_EQ(w.usage().file_count, before.file_count + 1);
  const auto warn =
      cap->matching("[task][worker] completed but task already removed from store id=" + id);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
}

// A slot whose loads always give the same engines.
class FixedLoader final : public model::TranscriberLoader {
 public:
  explicit FixedLoader(model::RecognitionPipeline p) : pipeline_(std::move(p)) {}
  Task<Result<model::RecognitionPipeline>> load_default_transcriber() override {
    // Works on a copy, so pipeline_ keeps its speaker engine for load_speaker_engine and for later
    // loads. The speaker is cleared here because the slot asks for it through the other method.
    auto p = pipeline_;
    p.speaker = nullptr;
    co_return p;
  }
  Task<Result<std::shared_ptr<const SpeakerDiarizationEngine>>> load_speaker_engine() override {
    co_return pipeline_.speaker;
  }

 private:
  model::RecognitionPipeline pipeline_;
};

TEST(TranscriptionWorker, StartReleaseAndStopLines) {
  testing::TempDir dir("kv-worker-loop");
  const auto wav = spoken_wav(dir.path(), "hello there, this is a short talk", 64000);
  // The core's own worker is not started; the one under test gets a separate store, slot and
  // queue, and borrows the app, the history and the runtime.
  testing::TestCore t;
  auto tasks = std::make_shared<task::TaskStore>();
  auto slot =
      std::make_shared<model::TranscriberSlot>(std::make_shared<FixedLoader>(engines(false)));
  // Puts a task in the store without queueing it; the test sends the id itself and so decides
  // when, or whether, the worker sees it. The id is copied before the task is moved away.
  auto add = [&] {
    task::TaskInput in;
    in.file_path = wav.string();
    auto created = task::new_task(std::move(in), task::TaskSource::Gui);
    EXPECT_TRUE(created);
    const std::string id = created->id;
    t.core->runtime().block_on(tasks->insert_task(std::move(created).value()));
    return id;
  };
  // Two ids queued back to back, before the worker starts: no release between them.
  auto [tx, rx] = unbounded_channel<std::string>();
  const std::string a = add(), b = add();
  ASSERT_TRUE(tx.send(a));
  ASSERT_TRUE(tx.send(b));
  log::ScopedCapture cap;
  // spawn_future gives a handle on the worker's end, which done.get() waits for below. The decoder
  // options are left at their default.
  auto done = t.core->runtime().spawn_future(run_transcription_worker(
      {t.core->app(), tasks, slot, t.core->history(), nullptr, std::move(rx)}));
  // The release comes when the queue has run empty. Two completions against a single release show
  // that the engines were kept between the two tasks.
  ASSERT_TRUE(eventually([&] {
    return !cap->matching("[model][transcriber_slot] model_released reason=queue_empty").empty();
  }));
  EXPECT_EQ(cap->matching("[task][worker] completed id=").size(), 2u);
  EXPECT_EQ(cap->matching("model_released").size(), 1u);
  const auto received = cap->matching("[task][worker] received task id=");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].message, "[task][worker] received task id=" + a);
  EXPECT_EQ(received[1].message, "[task][worker] received task id=" + b);
  EXPECT_EQ(received[0].target, "kestrovale_lib::task::transcription_worker");
  // A task discarded while queued is skipped without an event.
  const std::string skipped = add();
  // Removed before its id is sent, so there is no moment at which the worker could still find it.
  ASSERT_TRUE(t.core->runtime().block_on(tasks->remove_task(skipped)));
  ASSERT_TRUE(tx.send(skipped));
  ASSERT_TRUE(eventually(
      [&] { return !cap->matching("[task][worker] skip missing task id=" + skipped).empty(); }));
  // Closed while waiting: stopped, without another release.
  { auto closing = std::move(tx); }
  done.get();
  // Read after done.get(), when the worker has returned and its last line has been logged.
  const auto lines = cap->records();
  std::vector<std::string> worker_lines;
  for (const auto& r : lines)
    if (r.message == "[task][worker] started" || r.message == "[task][worker] stopped")
      worker_lines.push_back(r.message);
  EXPECT_EQ(worker_lines,
            (std::vector<std::string>{"[task][worker] started", "[task][worker] stopped"}));
  EXPECT_TRUE(cap->matching("queue_disconnected").empty());
  // Searches the whole payload text, so the skipped id is found in whichever shape an event
  // carries it.
  for (const auto& e : t.core->events().named(task::kTaskEventName))
    EXPECT_EQ(e.payload.dump().find(skipped), std::string::npos);
}

TEST(TranscriptionWorker, UsageMillisecondsAreCutAndSaturated) {
  // 12.345625 s is 12345.625 ms and is cut to 12345; 0.0009 s is 0.9 ms and gives 0. Negative and
  // NaN lengths count as 0 and a huge one as the maximum, because converting a double outside the
  // integer's range is undefined in C++.
  const std::vector<std::pair<double, std::uint64_t>> cases = {
      {12.345625, 12345},
      {0.0009, 0},
      {-1.0, 0},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(usage_duration_ms(seconds), ms) << seconds;
}

}  // namespace
}  // namespace kv
