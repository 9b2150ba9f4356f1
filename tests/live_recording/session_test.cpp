// Live recording from command to saved record: a started core with the
// generated models (energy detector, a scripted Chinese recogniser whose four
// tokens spell a number in Chinese numerals), a real SQLite history, and either
// the test PulseAudio daemon or a scripted host whose microphone the test
// feeds sample by sample (for exact lengths and fast failure cases).
#include "live_recording/session.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <regex>
#include <thread>

#include "app/path_opener.h"
#include "base/log.h"
#include "history/records.h"
#include "live_recording/board.h"
#include "live_recording/event_log.h"
#include "live_recording/pulse_server.h"
#include "live_recording/recognizer.h"
#include "live_recording/scripted_audio_host.h"
#include "live_recording/wait.h"
#include "model/model_error.h"
#include "model/transcriber_slot.h"
#include "support/model_layout.h"
#include "support/temp_dir.h"
#include "support/test_core.h"
#include "support/whisper_engine.h"
#include "test_models/test_models.h"
#include "transcribe_core/punctuation_engine/punctuation_engine.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::PulseServer;

constexpr const char* kChineseParaformer =
    "speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx";

// A 16 kHz float file as libsndfile reads it; frames 0 when it cannot be opened.
struct WavRead {
  sf_count_t frames = 0;
  int rate = 0;
  std::vector<float> samples;
};
WavRead read_wav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  WavRead r{info.frames, info.samplerate, std::vector<float>(info.frames * info.channels)};
  sf_readf_float(f, r.samples.data(), info.frames);
  sf_close(f);
  return r;
}

std::vector<fs::path> wav_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".wav") out.push_back(e.path());
  return out;
}

// Notes the paths it is asked to show; fails with `failure` when set.
class ScriptedOpener final : public app::PathOpener {
 public:
  Result<void, std::string> open_path(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (failure_) return Err(*failure_);
    paths_.push_back(path);
    return {};
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  std::optional<std::string> failure_;
};

struct LiveSession : ::testing::Test {
  static void SetUpTestSuite() { testing::install_test_onnx_runtime(); }

  // `recogniser`: the generated model laid out as the Chinese Paraformer.
  // `scripted`: a scripted 16 kHz mono microphone instead of PulseAudio.
  void start(bool scripted, const std::string& recogniser = "paraformer_zh_numeral") {
    layout.add_standard();
    layout.add_repository(kChineseParaformer, recogniser);
    if (scripted) {
      host = std::make_shared<testing::ScriptedAudioHost>();
      mic = std::make_shared<testing::ScriptedDevice>();
      mic->device_name = "Scripted mic";
      mic->config = {16000, 1, platform::audio::SampleFormat::F32};
      host->default_input = mic;
      host->inputs = {mic};
    } else {
      ASSERT_TRUE(PulseServer::available()) << "the test PulseAudio daemon is not running";
      PulseServer::reset();
    }
    t = std::make_unique<testing::TestCore>([&](AppCoreOptions& o) {
      o.model_catalogue = layout.catalogue();
      if (host) o.audio_host = host;
      o.opener = opener;
    });
    t->core->app().events().add_sink(events);
    testing::set_model_settings(*t->core, layout.root(), default_model);
    ASSERT_TRUE(invoke("set_recording_dir", {{"dir", "recordings"}}).resolved);
  }

  InvokeOutcome invoke(std::string_view name, json args = json::object()) {
    return t->core->invoke(name, std::move(args), std::chrono::seconds(120));
  }
  fs::path recording_dir() const { return t->paths.data_dir / "recordings"; }
  history::UsageStats usage() {
    auto u = t->core->runtime().block_on(t->core->history()->load_usage_stats());
    EXPECT_TRUE(u);
    return u ? *u : history::UsageStats{};
  }
  std::optional<history::TranscriptionResult> saved(const std::string& id) {
    auto r = t->core->runtime().block_on(t->core->history()->get_result(id));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  std::uint64_t recorded_ms() { return t->core->live_recording_board()->board_recorded_ms(); }
  std::vector<std::string> analytics_names() {
    std::vector<std::string> out;
    for (const auto& e : analytics().events()) out.push_back(e.name);
    return out;
  }
  analytics::RecordingAnalytics& analytics() {
    return dynamic_cast<analytics::RecordingAnalytics&>(t->core->analytics());
  }
  std::size_t of_type(const std::string& type) { return events->of_type(type).size(); }

  // Feeds the scripted microphone's `stream` in 20 ms blocks.
  void feed(std::size_t stream, const std::vector<float>& samples) {
    auto s = mic->stream(stream);
    ASSERT_TRUE(s);
    for (std::size_t i = 0; i < samples.size(); i += 320) {
      std::vector<float> block(samples.begin() + i,
                               samples.begin() + std::min(samples.size(), i + 320));
      ASSERT_TRUE(s->deliver(std::move(block)));
    }
  }
  // A spoken phrase followed by silence, `total_ms` long at 16 kHz.
  std::vector<float> phrase(std::uint64_t total_ms) {
    if (!spoken) spoken = testing::speak(tmp.path(), "phrase", "en", "hello world").samples_16k;
    std::vector<float> v = *spoken;
    v.resize(total_ms * 16, 0.0f);
    return v;
  }

  std::string default_model = "paraformer-large-zh-cn";
  testing::TempDir tmp{"kv-live-session"};
  testing::ModelLayout layout{tmp.path() / "models"};
  std::shared_ptr<testing::ScriptedAudioHost> host;
  std::shared_ptr<testing::ScriptedDevice> mic;
  std::shared_ptr<ScriptedOpener> opener = std::make_shared<ScriptedOpener>();
  std::shared_ptr<testing::RawEventLog> events = std::make_shared<testing::RawEventLog>();
  std::unique_ptr<testing::TestCore> t;
  std::optional<std::vector<float>> spoken;
};

const std::regex kTimeName(R"(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.wav)");

TEST_F(LiveSession, TwoPhrasesFromTheMicrophoneBecomeTwoLinesAndOneSavedRecording) {
  start(/*scripted=*/false);
  // Every time-based name of the next two minutes is taken: the recording must
  // fall back to its id's name and leave these files alone.
  fs::create_directories(recording_dir());
  const auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 120; ++s) {
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
        (now + std::chrono::seconds(s)).time_since_epoch());
    std::ofstream(recording_dir() / live_recording::recording_file_name(at.count())) << "keep";
  }
  const auto before = usage();
  auto presence = t->core->recording_presence();
  EXPECT_FALSE(presence->has_open_recording());

  auto started = invoke("start_live_recording");
  ASSERT_TRUE(started.resolved) << started.value.dump();
  EXPECT_EQ(started.value["status"], "recording");
  EXPECT_EQ(started.value["recordedMs"], 0);
  EXPECT_EQ(started.value["segments"], json::array());
  EXPECT_EQ(started.value["pendingSegments"], 0);
  EXPECT_TRUE(presence->has_open_recording());

  const auto said = testing::speak(tmp.path(), "said", "en", "hello world");
  for (std::size_t n = 1; n <= 2; ++n) {
    testing::Playback play("micfeed", said.wav);
    EXPECT_TRUE(play.wait());
    ASSERT_TRUE(eventually([&] { return of_type("segment") >= n; })) << "phrase " << n;
  }
  // The file is readable while the recording goes on (its header is rewritten
  // at every 3 s flush).
  fs::path wav;
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : wav_files(recording_dir()))
      if (std::regex_match(f.filename().string(), kTimeName) == false) wav = f;
    return !wav.empty() && read_wav(wav).frames >= 48000;
  }));
  auto segments = events->of_type("segment");
  ASSERT_EQ(segments.size(), 2u);
  for (const auto& s : segments) EXPECT_EQ(s["segment"]["text"], "18岁了。") << s.dump();

  const std::uint64_t first_start = segments[0]["segment"]["startMs"];
  ASSERT_TRUE(
      invoke("edit_live_recording_segment", {{"startMs", first_start}, {"text", "十八岁，改过"}})
          .resolved);

  auto stopped = invoke("stop_live_recording");
  ASSERT_TRUE(stopped.resolved) << stopped.value.dump();
  const std::string id = stopped.value;
  EXPECT_FALSE(presence->has_open_recording());
  ASSERT_FALSE(events->of_type("finished").empty());
  EXPECT_EQ(events->of_type("finished").back()["resultId"], id);
  EXPECT_EQ(wav.filename(), id + ".wav");

  auto record = saved(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->file_kind, history::FileKind::Audio);
  EXPECT_EQ(record->file_path, (recording_dir() / (id + ".wav")).string());
  EXPECT_TRUE(std::regex_match(record->file_name, kTimeName)) << record->file_name;
  EXPECT_EQ(record->file_size, fs::file_size(wav));
  ASSERT_EQ(record->segments.size(), 2u);
  EXPECT_EQ(record->segments[0].text, "十八岁，改过");
  EXPECT_EQ(record->segments[1].text, "18岁了。");
  EXPECT_LT(record->created_at_ms, record->completed_at_ms);

  const auto after = usage();
  EXPECT_EQ(after.recording_count, before.recording_count + 1);
  EXPECT_EQ(after.recording_duration_ms - before.recording_duration_ms,
            events->of_type("status").back()["recordedMs"].get<std::uint64_t>());
  auto names = analytics_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording_start"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording_stop"), 1);

  // Nothing was overwritten.
  std::size_t kept = 0;
  for (const auto& f : wav_files(recording_dir())) {
    if (f == wav) continue;
    std::ifstream in(f);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    kept += text == "keep";
  }
  EXPECT_EQ(kept, 120u);

  // Each line lies in a speech range that the detector finds in the saved file.
  auto file = read_wav(wav);
  ASSERT_EQ(file.rate, 16000);
  // The saved file carries what was played: its place found, the same loud
  // span and a close match there.
  auto [corr, at] = testing::locate(file.samples, said.samples_16k);
  EXPECT_GT(corr, 0.9) << "lag " << at;
  // (A negative lag: the file began inside the reference's leading silence.)
  const long end = std::min<long>(file.samples.size(), at + said.samples_16k.size());
  ASSERT_GT(end, 0);
  const std::vector<float> placed(file.samples.begin() + std::max(at, 0L),
                                  file.samples.begin() + end);
  const auto ref_span = testing::loud_span(said.samples_16k, 0.02f);
  const auto got_span = testing::loud_span(placed, 0.02f);
  ASSERT_TRUE(got_span.found);
  EXPECT_NEAR((got_span.last - got_span.first) / 16.0, (ref_span.last - ref_span.first) / 16.0,
              50.0);
  auto h = t->core->runtime().block_on(t->core->transcriber_slot()->acquire_transcriber(false));
  ASSERT_TRUE(h);
  auto audio = new_audio_buffer(std::move(file.samples), 16000, 1);
  ASSERT_TRUE(audio);
  auto ranges = t->core->runtime().block_on(h->vad()->detect_speech(*audio));
  ASSERT_TRUE(ranges);
  // The detector saw the capture's float samples, the file holds them in 16 bits:
  // at a phrase's soft edge that may tip a 10 ms frame either way, and each
  // frame tipped moves the edge by one frame. A line whose time is counted from
  // another origin than the file's is off by far more.
  constexpr std::uint64_t kTippedFramesMs = 20;
  std::string found;
  for (const auto& r : *ranges) found += fmt::format(" {}-{}", r.start_ms, r.end_ms);
  for (const auto& s : record->segments) {
    bool inside = false;
    for (const auto& r : *ranges) {
      inside |=
          r.start_ms <= s.start_ms + kTippedFramesMs && s.end_ms <= r.end_ms + kTippedFramesMs;
    }
    EXPECT_TRUE(inside) << s.start_ms << "-" << s.end_ms << " not in a range found:" << found;
  }
}

TEST_F(LiveSession, AWhisperDefaultRecognisesWhatTheMicrophoneHears) {
  // The tiny Whisper file as Whisper Small, run by the product speech library.
  testing::WhisperEngine whisper;
  std::ifstream in(testing::tiny_whisper_file(), std::ios::binary);
  layout.add_file("whisper-small-q5-1", "ggml-small-q5_1.bin",
                  std::string((std::istreambuf_iterator<char>(in)), {}));
  default_model = "whisper-small-q5-1";
  start(/*scripted=*/true);
  auto started = invoke("start_live_recording");
  ASSERT_TRUE(started.resolved) << started.value.dump();
  EXPECT_EQ(started.value["status"], "recording");
  feed(0, phrase(4000));
  ASSERT_TRUE(eventually([&] { return of_type("segment") >= 1; }));
  EXPECT_EQ(events->of_type("segment")[0]["segment"]["text"], testing::kTinyWhisperText);
  auto stopped = invoke("stop_live_recording");
  ASSERT_TRUE(stopped.resolved) << stopped.value.dump();
  auto record = saved(stopped.value);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->segments.size(), 1u);
  EXPECT_EQ(record->segments[0].text, testing::kTinyWhisperText);
  t.reset();  // the core's engines go before the speech library's runtime
}

TEST_F(LiveSession, PausedTimeIsNotCountedAndTheFileIsNamedByItsStartTime) {
  start(/*scripted=*/true);
  auto started = invoke("start_live_recording");
  ASSERT_TRUE(started.resolved) << started.value.dump();
  feed(0, phrase(4000));
  // The pause stops the capture, whose queued blocks still reach the recorder.
  auto paused = invoke("pause_live_recording");
  ASSERT_TRUE(paused.resolved) << paused.value.dump();
  EXPECT_EQ(paused.value["status"], "paused");
  EXPECT_EQ(paused.value["recordedMs"], 4000);
  EXPECT_TRUE(t->core->recording_presence()->has_open_recording()) << "a pause holds the exit";
  // What the closed stream would still carry during the pause is not recorded.
  EXPECT_FALSE(mic->stream(0)->deliver(std::vector<float>(3 * 16000, 0.5f)));

  auto resumed = invoke("resume_live_recording");
  ASSERT_TRUE(resumed.resolved) << resumed.value.dump();
  EXPECT_EQ(resumed.value["status"], "recording");
  ASSERT_TRUE(eventually([&] { return mic->stream_count() == 2; }));
  feed(1, std::vector<float>(2 * 16000, 0.0f));

  auto stopped = invoke("stop_live_recording");
  ASSERT_TRUE(stopped.resolved) << stopped.value.dump();
  auto record = saved(stopped.value);
  ASSERT_TRUE(record);
  EXPECT_TRUE(std::regex_match(record->file_name, kTimeName)) << record->file_name;
  EXPECT_EQ(record->file_path, (recording_dir() / record->file_name).string());
  EXPECT_EQ(read_wav(record->file_path).frames, 6 * 16000);
  EXPECT_EQ(usage().recording_duration_ms, 6000u);
  EXPECT_EQ(analytics().events().back().name, "recording_stop");
  EXPECT_EQ(analytics().events().back().props, json({{"duration_bucket", "lt10m"}}));
}

TEST_F(LiveSession, CommandsOutsideARecordingASecondStartAndSilenceOnly) {
  start(/*scripted=*/true);
  for (const char* name :
       {"pause_live_recording", "resume_live_recording", "stop_live_recording"}) {
    auto out = invoke(name);
    EXPECT_EQ(out.code(), "415008") << name;
  }
  EXPECT_EQ(invoke("get_live_recording").value, json(nullptr));

  ASSERT_TRUE(invoke("start_live_recording").resolved);
  auto second = invoke("start_live_recording");
  EXPECT_EQ(second.code(), "415007");
  EXPECT_EQ(analytics().events().back().name, "recording_fail");
  EXPECT_EQ(analytics().events().back().props, json({{"error_code", "415007"}}));
  EXPECT_EQ(invoke("get_live_recording").value["status"], "recording") << "the first goes on";

  feed(0, std::vector<float>(2 * 16000, 0.0f));
  auto stopped = invoke("stop_live_recording");
  EXPECT_EQ(stopped.code(), "415006");
  EXPECT_TRUE(wav_files(recording_dir()).empty()) << "the silent recording is deleted";
  ASSERT_FALSE(events->of_type("finished").empty());
  EXPECT_EQ(events->of_type("finished").back()["resultId"], json(nullptr));
  EXPECT_EQ(usage().recording_count, 0u);
  EXPECT_FALSE(t->core->recording_presence()->has_open_recording());
  EXPECT_EQ(t->core->transcriber_slot()->peek(), (model::TranscriberSlotPeek{false, false, false}))
      << "the model is released after the recording";
}

TEST_F(LiveSession, AStartDuringAStopIsAlreadyActive) {
  start(/*scripted=*/true);
  ASSERT_TRUE(invoke("start_live_recording").resolved);
  feed(0, std::vector<float>(16000, 0.0f));
  // The stop is held where it closes the microphone's stream, the session lock held.
  mic->stream(0)->hold_closing();
  std::optional<InvokeOutcome> stopped;
  std::thread stopping([&] { stopped = invoke("stop_live_recording"); });
  ASSERT_TRUE(eventually([&] { return mic->stream(0)->is_closing(); }));
  EXPECT_EQ(invoke("start_live_recording").code(), "415007");
  EXPECT_EQ(analytics().events().back().name, "recording_fail");
  EXPECT_EQ(analytics().events().back().props, json({{"error_code", "415007"}}));
  mic->stream(0)->release_close();
  stopping.join();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code(), "415006") << "the stop itself completes (silence only)";
  EXPECT_EQ(mic->stream_count(), 1u) << "the refused start opened nothing";
}

TEST_F(LiveSession, AMicrophoneThatStaysAwayPausesTheRecordingWhichResumesLater) {
  start(/*scripted=*/false);
  ASSERT_TRUE(invoke("start_live_recording").resolved);
  // Nothing is played: the microphone carries exact zeros.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events->of_type("error"))
      if (e["code"] == "415011") return true;
    return false;
  })) << "no sound after five seconds";
  ASSERT_TRUE(PulseServer::unload_module(PulseServer::module_index_of("source_name=testmic")));
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events->of_type("error"))
      if (e["code"] == "415003") return true;
    return false;
  })) << "the reopen attempts end";
  ASSERT_TRUE(eventually([&] { return invoke("get_live_recording").value["status"] == "paused"; }));
  ASSERT_GE(PulseServer::load_microphone(), 0);
  auto resumed = invoke("resume_live_recording");
  ASSERT_TRUE(resumed.resolved) << resumed.value.dump();
  EXPECT_EQ(resumed.value["status"], "recording");
  const std::uint64_t at_resume = resumed.value["recordedMs"];
  ASSERT_TRUE(eventually([&] { return recorded_ms() > at_resume + 500; })) << "audio flows again";
  EXPECT_EQ(invoke("stop_live_recording").code(), "415006");
  std::size_t no_sound = 0;
  for (const auto& e : events->of_type("error")) no_sound += e["code"] == "415011";
  EXPECT_EQ(no_sound, 1u) << "reported once per recording";
}

TEST_F(LiveSession, ACoreDestroyedDuringARecordingEndsItAndLeavesTheFileValid) {
  start(/*scripted=*/true);
  ASSERT_TRUE(invoke("start_live_recording").resolved);
  feed(0, phrase(2000));  // speech still open in the detector
  const auto files = wav_files(recording_dir());
  ASSERT_EQ(files.size(), 1u);
  // The recorder still needs the runtime for the detector: the core must end
  // the recording before its runtime stops (a forced exit during a recording).
  t->core.reset();
  EXPECT_EQ(read_wav(files[0]).frames, 2 * 16000);
}

TEST_F(LiveSession, ListingSourcesAndOpeningTheRecordingFolder) {
  start(/*scripted=*/true);
  auto sources = invoke("list_recording_sources");
  ASSERT_TRUE(sources.resolved);
  EXPECT_EQ(sources.value.dump(), R"({"microphones":["Scripted mic"],"systemAudio":true})");

  // A folder that does not exist yet is made, with its parents, and shown.
  ASSERT_TRUE(invoke("set_recording_dir", {{"dir", "a/b/c"}}).resolved);
  auto opened = invoke("open_recording_dir");
  ASSERT_TRUE(opened.resolved) << opened.value.dump();
  EXPECT_TRUE(fs::is_directory(t->paths.data_dir / "a/b/c"));
  ASSERT_EQ(opener->paths().size(), 1u);
  EXPECT_EQ(opener->paths()[0], (t->paths.data_dir / "a/b/c").string());

  // Below a regular file: WriteFailed, the opener is not asked.
  std::ofstream(tmp.path() / "plain") << "x";
  ASSERT_TRUE(invoke("set_recording_dir", {{"dir", (tmp.path() / "plain/sub").string()}}).resolved);
  log::ScopedCapture logs;
  EXPECT_EQ(invoke("open_recording_dir").code(), "415004");
  EXPECT_EQ(logs->matching("[recording][wav] write_failed detail=").size(), 1u);
  EXPECT_EQ(opener->paths().size(), 1u);

  // An opener that fails: the internal error.
  ASSERT_TRUE(invoke("set_recording_dir", {{"dir", "shown"}}).resolved);
  opener->fail_with("no file manager");
  EXPECT_EQ(invoke("open_recording_dir").code(), "400900");
  EXPECT_TRUE(fs::is_directory(t->paths.data_dir / "shown"));
}

// The recogniser alone over a slot whose model cannot be loaded: every job is
// skipped and completed, so a stop waiting for the board still ends.
struct UnloadableModel final : model::TranscriberLoader {
  Task<Result<model::RecognitionPipeline>> load_default_transcriber() override {
    co_return model::model_unavailable();
  }
  Task<Result<std::shared_ptr<const SpeakerDiarizationEngine>>> load_speaker_engine() override {
    co_return model::model_unavailable();
  }
};

// A recogniser that asks for audio no range can be converted to. With the
// worker's options a failing recognition only loses its text, so a range that
// cannot be recognised at all needs an engine like this one.
struct UnconvertibleAsr final : AsrEngine {
  AsrEngineType engine_type() const override {
    return AsrEngineType::of(AsrEngineType::Kind::ParaformerChinese);
  }
  AudioSpec audio_spec() const override { return {16000, 0}; }
  std::optional<std::size_t> max_input_samples() const override { return std::nullopt; }
  bool needs_reload() const override { return false; }
  CoreResult<std::string> transcribe(const AudioBuffer&, TranscribeLanguage) const override {
    return std::string("never");
  }
};

struct RecognizerRig {
  Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 2}};
  ipc::AppHandle app;
  std::shared_ptr<testing::RawEventLog> events = std::make_shared<testing::RawEventLog>();
  std::shared_ptr<live_recording::LiveRecordingBoard> board;
  RecognizerRig() {
    app.events().add_sink(events);
    board = std::make_shared<live_recording::LiveRecordingBoard>(
        app, std::make_shared<analytics::RecordingAnalytics>());
    board->open_board();
  }
  // Sends `n` jobs of 300 ms, closes the channel and runs the recogniser to its end.
  void run(std::size_t n, std::optional<model::TranscriberHandle> cached,
           std::shared_ptr<model::TranscriberSlot> slot) {
    auto [tx, rx] = unbounded_channel<live_recording::RecognizerJob>();
    for (std::uint64_t i = 0; i < n; ++i) {
      board->note_range_dispatched();
      tx.send({std::vector<float>(4800, 0.1f), i * 1000, i * 1000 + 300});
    }
    { auto closed = std::move(tx); }
    rt.block_on(live_recording::run_live_recognizer(board, std::move(cached), std::move(slot),
                                                    RecognizeOptions{}, std::move(rx)));
  }
};

TEST(LiveRecognizer, ARangeThatCannotBeRecognisedIsSkippedAndReportedOnce) {
  RecognizerRig rig;
  model::RecognitionPipeline pipeline;
  pipeline.asr = std::make_shared<UnconvertibleAsr>();
  pipeline.punctuation = std::make_shared<PassthroughPunctuation>();
  auto slot = std::make_shared<model::TranscriberSlot>(std::make_shared<UnloadableModel>());
  log::ScopedCapture logs;
  rig.run(2, model::TranscriberHandle(pipeline, nullptr), slot);
  EXPECT_EQ(logs->matching("[recording][recognizer] segment_failed start_ms=0 end_ms=300 "
                           "action=skip error=")
                .size(),
            1u);
  EXPECT_EQ(logs->matching("[recording][recognizer] segment_failed start_ms=1000 end_ms=1300 "
                           "action=skip error=")
                .size(),
            1u);
  ASSERT_EQ(rig.events->of_type("error").size(), 1u) << "once per session";
  EXPECT_EQ(rig.events->of_type("error")[0]["code"], "415014");
  EXPECT_EQ(rig.events->of_type("progress").size(), 2u);
  EXPECT_EQ(rig.events->of_type("progress").back()["pendingSegments"], 0);
  EXPECT_TRUE(rig.board->board_has_speech());
  EXPECT_TRUE(logs->matching("model_reload_failed").empty()) << "the cached pipeline was used";
}

TEST(LiveRecognizer, AModelThatCannotBeLoadedSkipsEveryJob) {
  RecognizerRig rig;
  auto slot = std::make_shared<model::TranscriberSlot>(std::make_shared<UnloadableModel>());
  log::ScopedCapture logs;
  rig.run(3, std::nullopt, slot);
  EXPECT_EQ(logs->matching("[recording][recognizer] model_reload_failed code=411006 "
                           "action=skip_segment")
                .size(),
            3u);
  EXPECT_EQ(rig.board->board_snapshot()->pending_segments, 0u);
  EXPECT_EQ(rig.events->of_type("error").size(), 1u);
  EXPECT_EQ(rig.events->of_type("progress").size(), 3u);
}

}  // namespace
}  // namespace kv
