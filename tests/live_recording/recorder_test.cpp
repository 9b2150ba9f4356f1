// The recorder fed through its audio channel, with a scripted detector.
#include "live_recording/recorder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "base/log.h"
#include "live_recording/event_log.h"
#include "live_recording/recording_error.h"
#include "live_recording/scripted_vad.h"
#include "live_recording/wait.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using live_recording::LiveRecorder;
using live_recording::RecognizerJob;
using live_recording::RecorderCommand;
using live_recording::RecorderStream;
using recording::AudioItem;
using testing::eventually;
using testing::ScriptedRange;
using testing::ScriptedVad;
using testing::VadScript;

// One runtime serves every test here. The function-local static is built on first use and
// destroyed at process exit, so it outlives each rig whose recorder borrows it.
Runtime& runtime() {
  static Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 2});
  return rt;
}

TEST(LiveLevel, DecibelsMappedOntoZeroToOne) {
  EXPECT_EQ(live_recording::live_level(0, 0), 0.0f);
  // A count of zero must not reach a division, and a sum of zero has no finite logarithm; both are
  // pinned to 0.
  EXPECT_EQ(live_recording::live_level(0, 100), 0.0f);
  EXPECT_EQ(live_recording::live_level(100, 100), 1.0f);                 // full scale
  EXPECT_NEAR(live_recording::live_level(100 * 1e-6, 100), 0.0f, 1e-6);  // -60 dBFS
  // The first argument is a sum of squares, not an amplitude: the mean square is 1e-3, 10*log10 of
  // it is -30 dB, and (-30 + 60) / 60 = 0.5.
  EXPECT_NEAR(live_recording::live_level(100 * 1e-3, 100), 0.5f, 1e-6);  // -30 dBFS
  // A NaN sum would otherwise pass through the logarithm and come out as the level.
  EXPECT_EQ(live_recording::live_level(std::nan(""), 10), 0.0f);
}

// A recorder on its thread, with every channel's other end in the test.
struct RecorderRig {
  testing::TempDir dir;
  ipc::AppHandle app;
  // Shared with the app handle as an event sink, so the recorder thread appends while the test
  // reads.
  std::shared_ptr<testing::RawEventLog> events = std::make_shared<testing::RawEventLog>();
  std::shared_ptr<analytics::RecordingAnalytics> analytics =
      std::make_shared<analytics::RecordingAnalytics>();
  std::shared_ptr<live_recording::LiveRecordingBoard> board;
  std::shared_ptr<ScriptedVad> vad;
  recording::AudioSender audio;
  BlockingSender<RecorderCommand> commands;
  // Optional because the receiver comes out of a channel made in the constructor body.
  std::optional<Receiver<RecognizerJob>> jobs;
  // Empty until run_recorder returns. The recorder thread writes it under `mu`, and stop() reads
  // it after the join.
  std::optional<Result<void>> result;
  std::mutex mu;
  Thread thread;
  std::filesystem::path wav;

  // The event log is attached before the board opens and before the thread starts, so a test
  // cannot miss the first status. All channels exist by then too.
  explicit RecorderRig(VadScript script = {}, bool check_no_sound = true,
                       live_recording::WavWriterOptions wav_options = {}) {
    app.events().add_sink(events);
    board = std::make_shared<live_recording::LiveRecordingBoard>(app, analytics);
    vad = std::make_shared<ScriptedVad>(std::move(script));
    // Nothing here creates the "rec" folder, so creating the writer has to make it.
    wav = dir.path() / "rec" / "a.wav";
    auto sink = live_recording::create_wav_writer(wav, wav_options);
    EXPECT_TRUE(sink);
    auto [job_tx, job_rx] = unbounded_channel<RecognizerJob>();
    jobs.emplace(std::move(job_rx));
    auto [cmd_tx, cmd_rx] = blocking_channel<RecorderCommand>();
    commands = std::move(cmd_tx);
    auto [a_tx, a_rx] = blocking_channel<AudioItem>();
    audio = std::move(a_tx);
    board->open_board();
    // Moving the parts into one shared block keeps the thread's lambda copyable whatever they are.
    // The lambda moves them out once, so the recorder and its job sender end with the run.
    struct Args {
      LiveRecorder recorder;
      RecorderStream first;
      BlockingReceiver<RecorderCommand> commands;
    };
    auto args = std::make_shared<Args>(
        Args{LiveRecorder(runtime(), board, vad, std::move(*sink), std::move(job_tx)),
             RecorderStream{std::move(a_rx), check_no_sound}, std::move(cmd_rx)});
    // The lambda keeps `this`, so the rig must stay in place and alive until the thread is joined;
    // the destructor sees to that.
    thread = Thread("live-recording", 0, [this, args] {
      auto r = live_recording::run_recorder(std::move(args->recorder), std::move(args->first),
                                            std::move(args->commands));
      std::lock_guard lock(mu);
      result.emplace(std::move(r));
    });
  }
  // Also runs when a failed ASSERT leaves a test early. Dropping the sender ends the first stream,
  // then stop() joins the thread before the members it uses are destroyed. After an explicit
  // stop() there is nothing left to join.
  ~RecorderRig() {
    audio.reset();
    (void)stop();
  }
  void send(std::vector<float> chunk) { audio.send(std::move(chunk)); }
  // Ends the stream (as stopping the capture does) and sends a command.
  void command(RecorderCommand::Kind kind, std::optional<RecorderStream> stream = {}) {
    // The audio sender is not touched here: a test that wants the stream to end drops its sender
    // before calling.
    auto [ack_tx, ack_rx] = unbounded_channel<live_recording::Ack>();
    RecorderCommand c;
    c.kind = kind;
    c.stream = std::move(stream);
    c.ack.emplace(std::move(ack_tx));
    commands.send(std::move(c));
    // Waiting for the acknowledgement means a Pause or Resume has been handled when this returns,
    // so statuses can be checked at once. A Stop is not waited for here because stop() joins the
    // thread instead.
    if (kind != RecorderCommand::Kind::Stop) (void)runtime().block_on(ack_rx.recv());
  }
  // Starts a second stream and hands its sender to the caller; `audio` remains the sender of the
  // first one. The caller drops the returned sender before stopping.
  recording::AudioSender resume(bool check_no_sound = true) {
    auto [tx, rx] = blocking_channel<AudioItem>();
    command(RecorderCommand::Kind::Resume, RecorderStream{std::move(rx), check_no_sound});
    return std::move(tx);
  }
  // Can be called repeatedly: the first call sends Stop and joins, later ones return the stored
  // result.
  Result<void> stop() {
    if (thread.joinable()) {
      command(RecorderCommand::Kind::Stop);
      thread.join();
    }
    std::lock_guard lock(mu);
    return result ? *result : Result<void>();
  }
  // Reads until the channel closes, which takes the recorder's sender being gone. Call it after
  // stop(), or it waits forever. The jobs are moved out, so a second call finds none.
  std::vector<RecognizerJob> all_jobs() {
    std::vector<RecognizerJob> out;
    while (auto j = runtime().block_on(jobs->recv())) out.push_back(std::move(*j));
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& e : events->of_type("status")) out.push_back(e["status"]);
    return out;
  }
  std::size_t errors(const std::string& code) {
    std::size_t n = 0;
    for (auto& e : events->of_type("error")) n += e["code"] == code;
    return n;
  }
  // No recogniser runs in this rig, so nothing completes a job and the count shows how many ranges
  // were handed over. The board must be open, as the snapshot is dereferenced unchecked.
  std::uint64_t pending() { return board->board_snapshot()->pending_segments; }
};

// Returns -1 for a file that cannot be opened, so a polling test simply tries again. The length
// comes from the header, which shows what a reader would see at that moment. Sizing the buffer by
// frames assumes mono.
std::int64_t frames_on_disk(const std::filesystem::path& p, std::vector<short>* samples = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) return -1;
  if (samples) {
    samples->resize(static_cast<std::size_t>(info.frames));
    sf_read_short(f, samples->data(), info.frames);
  }
  sf_close(f);
  return info.frames;
}

TEST(Recorder, WritesEveryChunkAndTheFileIsValidWhileRecording) {
  RecorderRig rig;
  // Covers the conversion to 16 bits: 1.5 and -1.5 are clamped to 32767 and -32767, 0.5 * 32767 =
  // 16383.5 is cut to 16383, and NaN becomes 0.
  rig.send({1.5f, -1.5f, 0.5f, std::nanf("")});
  rig.send(std::vector<float>(47996, 0.25f));
  // 48,000 samples: flushed, readable while the recording goes on.
  ASSERT_TRUE(eventually([&] { return frames_on_disk(rig.wav) >= 48000; }));
  // These samples come after the flush at 48,000, so finishing the file has to write them.
  rig.send(std::vector<float>(100, 0.0f));
  rig.audio.reset();
  ASSERT_TRUE(rig.stop());
  std::vector<short> s;
  EXPECT_EQ(frames_on_disk(rig.wav, &s), 48100);
  EXPECT_EQ((std::vector<short>(s.begin(), s.begin() + 4)),
            (std::vector<short>{32767, -32767, 16383, 0}));
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"recording", "finishing"}));
  // Whole milliseconds at 16 samples each: 48100 / 16 gives 3006, the remainder dropped.
  EXPECT_EQ(rig.board->board_recorded_ms(), 48100u / 16);
}

TEST(Recorder, RangesOfAtLeastTheMinimumGoToTheRecogniserInOrder) {
  VadScript script;
  // One push completes two ranges; a third of 299 ms is not recognised.
  script.ranges = {{16000, {100, 400}}, {16000, {600, 900}}, {32000, {1000, 1299}}};
  RecorderRig rig(script);
  std::vector<float> ramp(32000);
  // Every sample has a different value, so comparing a job's first sample proves the exact offset
  // it was cut from.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 32000.0f;
  rig.send(std::vector<float>(ramp.begin(), ramp.begin() + 16000));
  // Waiting before the second half is sent shows that both ranges leave during the recording, not
  // at the stop.
  ASSERT_TRUE(eventually([&] { return rig.pending() == 2; }));
  EXPECT_TRUE(rig.board->board_has_speech());
  rig.send(std::vector<float>(ramp.begin() + 16000, ramp.end()));
  rig.audio.reset();
  ASSERT_TRUE(rig.stop());
  auto jobs = rig.all_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].start_ms, 100u);
  EXPECT_EQ(jobs[0].end_ms, 400u);
  ASSERT_EQ(jobs[0].samples.size(), 300u * 16);
  // 100 ms * 16 samples = index 1600; in the same way 600 ms is index 9600 below.
  EXPECT_EQ(jobs[0].samples.front(), ramp[1600]);
  EXPECT_EQ(jobs[1].start_ms, 600u);
  EXPECT_EQ(jobs[1].samples.front(), ramp[9600]);
  EXPECT_EQ(rig.pending(), 2u) << "the 299 ms range changed nothing";
}

TEST(Recorder, A299MsRangeLeavesNoTraceAndA300MsRangeCounts) {
  // The two lengths sit on either side of the minimum, which is inclusive.
  for (std::uint64_t length : {299u, 300u}) {
    VadScript script;
    // The first push already passes 1,600 samples and brings 16,000, so the audio of either range
    // (at most 4,800 samples) has arrived when it is cut.
    script.ranges = {{1600, {0, length}}};
    RecorderRig rig(script);
    rig.send(std::vector<float>(16000, 0.1f));
    rig.audio.reset();
    ASSERT_TRUE(rig.stop());
    EXPECT_EQ(rig.all_jobs().size(), length == 300 ? 1u : 0u) << length;
    EXPECT_EQ(rig.board->board_has_speech(), length == 300);
    EXPECT_EQ(rig.pending(), length == 300 ? 1u : 0u);
  }
}

TEST(Recorder, ExactZerosReportNoSoundOnceAfterFiveSeconds) {
  RecorderRig rig;
  for (int i = 0; i < 25; ++i) rig.send(std::vector<float>(3200, 0.0f));  // exactly 80,000
  ASSERT_TRUE(eventually([&] { return rig.errors("415011") == 1; }));
  // Six more seconds of zeros, enough to trip the rule again if it were not limited to one report.
  for (int i = 0; i < 30; ++i) rig.send(std::vector<float>(3200, 0.0f));
  rig.audio.reset();
  ASSERT_TRUE(rig.stop());
  EXPECT_EQ(rig.errors("415011"), 1u);
  EXPECT_EQ(frames_on_disk(rig.wav), 55 * 3200) << "recording went on";
}

TEST(Recorder, NoSoundCountsPerStreamAndNeverForSystemAudioAlone) {
  struct Row {
    const char* name;
    bool check;
    std::vector<float> first_chunk;
    std::size_t expected;
  };
  std::vector<float> one_sample(3200, 0.0f);
  // Any value other than exact zero counts as sound, however quiet, and keeps the rule off for the
  // rest of that stream.
  one_sample[17] = 1e-6f;
  std::vector<float> nan_sample(3200, 0.0f);
  nan_sample[5] = std::nanf("");
  const Row rows[] = {
      {"one non-zero sample first", true, one_sample, 0},
      {"a NaN counts as heard", true, nan_sample, 0},
      {"system audio alone", false, std::vector<float>(3200, 0.0f), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RecorderRig rig({}, r.check);
    rig.send(r.first_chunk);
    // 30 * 3200 = 96,000 zeros, or 6 s, would trip the five-second rule if the first chunk had not
    // switched it off.
    for (int i = 0; i < 30; ++i) rig.send(std::vector<float>(3200, 0.0f));
    rig.audio.reset();
    ASSERT_TRUE(rig.stop());
    EXPECT_EQ(rig.errors("415011"), r.expected);
  }
  // After a resume the rule starts afresh: 4 s, then 4 s more on the new stream.
  RecorderRig rig;
  // 20 * 3200 = 64,000 samples is 4 s. Two such streams make 8 s, so a count carried across the
  // resume would report an error.
  for (int i = 0; i < 20; ++i) rig.send(std::vector<float>(3200, 0.0f));
  rig.audio.reset();
  rig.command(RecorderCommand::Kind::Pause);
  auto second = rig.resume();
  for (int i = 0; i < 20; ++i) second.send(std::vector<float>(3200, 0.0f));
  second.reset();
  ASSERT_TRUE(rig.stop());
  EXPECT_EQ(rig.errors("415011"), 0u);
}

TEST(Recorder, LevelReportsComeAtMostOncePerChunk) {
  RecorderRig rig;
  std::size_t chunks = 0;
  // Silence until a report shows, then full scale until a report shows.
  ASSERT_TRUE(eventually([&] {
    // The condition feeds the recorder itself, one 10 ms chunk per try, because reports come with
    // chunks and waiting alone would produce none.
    rig.send(std::vector<float>(160, 0.0f));
    ++chunks;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !rig.events->of_type("progress").empty();
  }));
  EXPECT_EQ(rig.events->of_type("progress").front()["level"], 0.0) << "silence only";
  // Full scale until a report covers full-scale chunks only.
  ASSERT_TRUE(eventually([&] {
    rig.send(std::vector<float>(160, 1.0f));
    ++chunks;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The first report after the switch may still cover some silent chunks and lie below 1, so
    // polling goes on until one is exactly full scale.
    return rig.events->of_type("progress").back()["level"] == 1.0;
  }));
  for (const auto& p : rig.events->of_type("progress")) {
    EXPECT_GE(p["level"].get<double>(), 0.0);
    EXPECT_LE(p["level"].get<double>(), 1.0);
  }
  rig.audio.reset();
  ASSERT_TRUE(rig.stop());
  EXPECT_LE(rig.events->of_type("progress").size(), chunks);
}

TEST(Recorder, ACaptureErrorFlushesPausesAndPauseThenOnlyAcknowledges) {
  VadScript script;
  script.ranges = {{1u << 30, {0, 500}}};  // only the flush hands it out
  RecorderRig rig(script);
  rig.send(std::vector<float>(16000, 0.1f));
  // Capture errors travel in the same channel as the samples, so the recorder meets this one after
  // the chunk sent before it.
  rig.audio.send(recording_errors::microphone_disconnected("gone"));
  ASSERT_TRUE(eventually([&] { return rig.statuses().size() == 2; }));
  EXPECT_EQ(rig.statuses().back(), "paused");
  EXPECT_EQ(rig.errors("415003"), 1u);
  EXPECT_EQ(rig.pending(), 1u) << "the detector was flushed";
  EXPECT_EQ(rig.analytics->events().back().name, "recording_fail");
  rig.command(RecorderCommand::Kind::Pause);
  EXPECT_EQ(rig.statuses().size(), 2u) << "already paused: only acknowledged";
  // The first stream's sender is still held by the rig; the resumed recorder listens to the new
  // stream.
  auto next = rig.resume();
  EXPECT_EQ(rig.statuses().back(), "recording");
  next.send(std::vector<float>(1600, 0.1f));
  next.reset();
  rig.audio.reset();
  ASSERT_TRUE(rig.stop());
  // One detector stream for the start and one for the resume: a flushed stream is not used again.
  EXPECT_EQ(rig.vad->streams_created, 2);
  // Both streams go to the same file: 16,000 + 1,600 frames.
  EXPECT_EQ(frames_on_disk(rig.wav), 17600);
}

TEST(Recorder, PausingTwiceFlushesOnce) {
  RecorderRig rig;
  rig.send(std::vector<float>(1600, 0.1f));
  rig.audio.reset();
  rig.command(RecorderCommand::Kind::Pause);
  rig.command(RecorderCommand::Kind::Pause);
  ASSERT_TRUE(rig.stop());
  // A single "paused" shows that the second command did not run the pause again.
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"recording", "paused", "finishing"}));
}

TEST(Recorder, AWriteFailureIsHandledLikeACaptureError) {
  // The limit holds 20,000 samples of two bytes. The first 16,000 fit, but 32,000 would not, and
  // the second chunk is refused whole: the file ends at 16,000, not 20,000.
  RecorderRig rig({}, true, {.max_data_bytes = 2 * 20000});
  rig.send(std::vector<float>(16000, 0.25f));
  log::ScopedCapture logs;
  rig.send(std::vector<float>(16000, 0.25f));  // would pass the limit
  ASSERT_TRUE(eventually([&] { return rig.errors("415004") == 1; }));
  EXPECT_EQ(rig.statuses().back(), "paused");
  EXPECT_EQ(logs->matching("[recording][wav] write_failed detail=wav size limit reached").size(),
            1u);
  // A send returns false once the receiving end is gone, which is how the capture side can tell.
  EXPECT_FALSE(rig.audio.send(std::vector<float>(1, 0.0f))) << "the stream was dropped";
  EXPECT_EQ(rig.board->board_recorded_ms(), 1000u) << "the refused chunk is not in the window";
  ASSERT_TRUE(rig.stop());
  EXPECT_EQ(frames_on_disk(rig.wav), 16000) << "the file stays valid";
}

TEST(Recorder, DetectorFailuresMarkTheTranscriptionAndRecordingGoesOn) {
  {
    VadScript script;
    script.fail_pushes = true;
    RecorderRig rig(script);
    log::ScopedCapture logs;
    rig.send(std::vector<float>(1600, 0.1f));
    rig.send(std::vector<float>(1600, 0.1f));
    rig.audio.reset();
    ASSERT_TRUE(rig.stop());
    // Each failed push is logged, while the error event for the user comes once.
    EXPECT_EQ(logs->matching("[recording][recorder] vad_failed error=detector run failed").size(),
              2u);
    EXPECT_EQ(rig.errors("415014"), 1u);
    // No range was found, yet speech is assumed: a detector that failed cannot show that the
    // recording was silent.
    EXPECT_TRUE(rig.board->board_has_speech());
    EXPECT_EQ(frames_on_disk(rig.wav), 3200);
  }
  {
    VadScript script;
    script.fail_finish = true;
    RecorderRig rig(script);
    log::ScopedCapture logs;
    // No audio is sent, so the failure can come from the flush alone.
    rig.audio.reset();
    ASSERT_TRUE(rig.stop());
    EXPECT_EQ(logs->matching("[recording][recorder] vad_finish_failed error=detector flush failed")
                  .size(),
              1u);
    EXPECT_EQ(rig.errors("415014"), 1u);
  }
  {
    VadScript script;
    script.fail_create = true;
    // Capturing starts before the rig here, because the detector's stream is created as soon as
    // the recorder starts.
    log::ScopedCapture logs;
    RecorderRig rig(script);
    rig.send(std::vector<float>(1600, 0.1f));
    rig.audio.reset();
    ASSERT_TRUE(rig.stop());
    auto e = logs->matching("[recording][recorder] vad_start_failed error=no detector session");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, log::Level::Error);
    // Samples are written even though no detector stream exists.
    EXPECT_EQ(frames_on_disk(rig.wav), 1600);
  }
}

TEST(Recorder, ARecogniserThatIsGoneCostsTheRangeOnly) {
  VadScript script;
  script.ranges = {{1600, {0, 500}}};
  RecorderRig rig(script);
  // Closing the receiving end makes the recorder's send of the job fail.
  rig.jobs->close();
  log::ScopedCapture logs;
  rig.send(std::vector<float>(16000, 0.1f));
  rig.audio.reset();
  ASSERT_TRUE(rig.stop());
  EXPECT_EQ(logs->matching("[recording][recorder] recognizer_gone action=drop_segment").size(), 1u);
  // A dropped range must not stay counted, as no recogniser would ever complete it.
  EXPECT_EQ(rig.pending(), 0u);
  EXPECT_TRUE(rig.board->board_has_speech());
}

TEST(Recorder, StopFlushesTheDetectorAndTheRecogniserGetsEveryJob) {
  VadScript script;
  // Six ranges of 300 ms, 400 ms apart, the last ending at 2300 ms. One push of 48,000 samples (3
  // s) hands them all out, and the range added next waits for the flush.
  for (std::uint64_t i = 0; i < 6; ++i) script.ranges.push_back({16000, {i * 400, i * 400 + 300}});
  script.ranges.push_back({1u << 30, {2500, 2900}});  // the open range, closed at stop
  RecorderRig rig(script);
  rig.send(std::vector<float>(48000, 0.1f));
  rig.audio.reset();
  ASSERT_TRUE(rig.stop());
  EXPECT_EQ(rig.statuses().back(), "finishing");
  auto jobs = rig.all_jobs();  // ends: the sender was dropped at stop
  ASSERT_EQ(jobs.size(), 7u);
  EXPECT_EQ(rig.pending(), 7u);
  EXPECT_EQ(jobs.back().start_ms, 2500u);
}

}  // namespace
}  // namespace kv
