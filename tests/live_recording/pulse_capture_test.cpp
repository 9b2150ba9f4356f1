// Capture from the real test PulseAudio daemon: what is played is what the
// stream carries, device listing, unplugging, missing devices and a server
// that does not answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "live_recording/pulse_server.h"
#include "live_recording/recording_error.h"
#include "live_recording/wait.h"
#include "platform/audio/pulse_audio_host.h"
#include "recording/capture.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using testing::eventually;
using testing::PulseServer;

// Drains an audio stream on its own thread, as the recorder would.
class Collector {
 public:
  explicit Collector(recording::AudioReceiver rx)
      : rx_(std::move(rx)), thread_([this] { run(); }) {}
  // Blocks until the stream closes, so capture has to be stopped, or to have ended by itself,
  // before a Collector goes out of scope.
  ~Collector() { join(); }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return samples_.size();
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::vector<float> samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }
  std::optional<CodedError> error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    // recv() waits without holding mu_, so the test can poll size() and error() while no audio
    // arrives.
    while (auto item = rx_.recv()) {
      std::lock_guard lock(mu_);
      if (auto* e = std::get_if<CodedError>(&*item)) {
        error_ = *e;
      } else {
        auto& c = std::get<std::vector<float>>(*item);
        samples_.insert(samples_.end(), c.begin(), c.end());
      }
    }
    std::lock_guard lock(mu_);
    // Set only after the channel has closed, so whoever sees ended() true also finds every sample
    // and any error already stored.
    ended_ = true;
  }
  recording::AudioReceiver rx_;
  std::mutex mu_;
  std::vector<float> samples_;
  std::optional<CodedError> error_;
  bool ended_ = false;
  // Declared last: members are built in this order, and run() uses all the others as soon as the
  // thread starts.
  std::thread thread_;
};

struct PulseCapture : ::testing::Test {
  std::shared_ptr<platform::audio::AudioHost> host = platform::audio::pulse_audio_host();
  kv::testing::TempDir dir;

  void SetUp() override {
    ASSERT_TRUE(PulseServer::available()) << "the test PulseAudio daemon is not running";
    // Tests unload modules and change defaults, so each one starts from a freshly built layout. A
    // failed assertion above keeps the test body from running.
    PulseServer::reset();
  }
};

// Starts capture of `source`, plays the files into their sinks and collects
// until 300 ms after the last playback ended.
struct Recorded {
  std::vector<float> samples;
  std::optional<CodedError> error;
};
Recorded record_playing(std::shared_ptr<platform::audio::AudioHost> host, RecordingSource source,
                        const std::vector<std::pair<std::string, std::filesystem::path>>& plays) {
  auto handle = recording::start_capture(host, source);
  EXPECT_TRUE(handle) << handle.error().debug();
  if (!handle) return {};
  Collector c(std::move(*handle->audio));
  // Playback starts only once samples arrive, otherwise the first words could be over before
  // capture runs.
  EXPECT_TRUE(eventually([&] { return c.size() > 0; })) << "capture delivers (silence) at once";
  {
    std::vector<std::unique_ptr<testing::Playback>> playing;
    // All players are started before any is waited for, so that several files sound at the same
    // time.
    for (const auto& [sink, wav] : plays)
      playing.push_back(std::make_unique<testing::Playback>(sink, wav));
    for (auto& p : playing) EXPECT_TRUE(p->wait());
  }
  const std::size_t at_end = c.size();
  // 4800 samples are 300 ms at 16 kHz. They let sound still sitting in buffers when the player
  // exits reach the stream.
  EXPECT_TRUE(eventually([&] { return c.size() >= at_end + 4800; }));
  recording::stop_capture(*handle);
  // The stream must be drained to its end before the samples are copied, or the last blocks would
  // be missing.
  c.join();
  return {c.samples(), c.error()};
}

void expect_matches(const std::vector<float>& got, const testing::SpokenFile& played) {
  auto ref_span = testing::loud_span(played.samples_16k, 0.02f);
  auto got_span = testing::loud_span(got, 0.02f);
  ASSERT_TRUE(ref_span.found);
  ASSERT_TRUE(got_span.found) << "nothing audible was captured";
  // 16 samples make one millisecond at 16 kHz, so a span of 32000 samples is 2000 ms. The spans
  // may differ by 50 ms, which is 800 samples.
  const double ref_ms = (ref_span.last - ref_span.first) / 16.0;
  const double got_ms = (got_span.last - got_span.first) / 16.0;
  EXPECT_NEAR(got_ms, ref_ms, 50.0);
  // The length check catches dropped or stretched audio, this one a wrong waveform. The
  // correlation is normalised and searched over lags, so neither the volume nor the moment
  // playback began matters.
  auto [corr, at] = testing::locate(got, played.samples_16k);
  EXPECT_GT(corr, 0.9) << "lag " << at;
}

TEST_F(PulseCapture, EachSourceCarriesWhatIsPlayed) {
  auto voice = testing::speak(dir.path(), "voice", "en", "The quick brown fox jumps over the dog.");
  struct Row {
    const char* name;
    RecordingSource source;
    const char* sink;
    const char* started;
  };
  // The expected formats are those reset() gives the two null sinks: 44.1 kHz mono s16 behind the
  // microphone and 48 kHz stereo float for the speakers. Both have to arrive as the same 16 kHz
  // signal that speak() returns.
  const Row rows[] = {
      {"microphone", RecordingSource{}, "micfeed",
       "[recording][capture] started sample_rate=44100 channels=1 format=i16"},
      {"system audio",
       {RecordingSource::Kind::SystemAudio, {}},
       "speakers",
       "[recording][capture] started sample_rate=48000 channels=2 format=f32"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Created anew for each row, so the count of "started" lines below covers this row's capture
    // alone.
    log::ScopedCapture logs;
    auto rec = record_playing(host, r.source, {{r.sink, voice.wav}});
    EXPECT_FALSE(rec.error);
    EXPECT_EQ(logs->matching(r.started).size(), 1u);
    expect_matches(rec.samples, voice);
  }
}

TEST_F(PulseCapture, BothSourcesCarryTheSumOfWhatIsPlayed) {
  auto a = testing::speak(dir.path(), "a", "en+m3", "One two three four five six seven.");
  auto b = testing::speak(dir.path(), "b", "en+f4", "Red green blue yellow orange purple.");
  auto rec = record_playing(host, {RecordingSource::Kind::MicrophoneAndSystemAudio, {}},
                            {{"micfeed", a.wav}, {"speakers", b.wav}});
  EXPECT_FALSE(rec.error);
  // Each file's own place in the mixture, then the sum placed there.
  auto [ca, la] = testing::locate(rec.samples, a.samples_16k);
  auto [cb, lb] = testing::locate(rec.samples, b.samples_16k);
  // The two players do not start on the same sample, so each file keeps its own lag. With la =
  // 1000, lb = 1800 and lengths 30000 and 40000, the sum spans 41800 - 1000 = 40800 samples, and b
  // is added from index 800.
  const long start = std::min(la, lb);
  std::vector<float> sum(std::max(a.samples_16k.size() + la, b.samples_16k.size() + lb) - start);
  for (std::size_t i = 0; i < a.samples_16k.size(); ++i) sum[la - start + i] += a.samples_16k[i];
  for (std::size_t i = 0; i < b.samples_16k.size(); ++i) sum[lb - start + i] += b.samples_16k[i];
  EXPECT_GT(testing::correlation_at(rec.samples, sum, start), 0.9)
      << "alone: " << ca << " and " << cb;
}

TEST_F(PulseCapture, ListsMicrophonesByDescriptionWithoutMonitors) {
  // The monitors of both null sinks are sources too and must not show up. "TestMic" does, although
  // it is remapped from a monitor.
  EXPECT_EQ(recording::list_input_devices(*host), std::vector<std::string>{"TestMic"});
  ASSERT_GE(PulseServer::load_module("module-remap-source",
                                     {"source_name=othermic", "master=micfeed.monitor",
                                      "source_properties=device.description=TestMic"}),
            0);
  // Two devices with the same description stay two entries; the list is not made unique.
  EXPECT_EQ(recording::list_input_devices(*host), (std::vector<std::string>{"TestMic", "TestMic"}));
}

TEST_F(PulseCapture, NoServerGivesAnEmptyListAndAWarning) {
  const char* saved = getenv("PULSE_SERVER");
  // Copied because the setenv() below may invalidate the pointer getenv() returned.
  std::string previous = saved ? saved : "";
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "no-such-socket").string()).c_str(), 1);
  log::ScopedCapture logs;
  auto names = recording::list_input_devices(*host);
  // Restored before the first check, so later tests reach the daemon again whatever this one
  // finds.
  setenv("PULSE_SERVER", previous.c_str(), 1);
  EXPECT_TRUE(names.empty());
  auto w = logs->matching("[recording][capture] list_devices_failed error=");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, log::Level::Warn);
}

TEST_F(PulseCapture, AMicrophoneUnpluggedAndPluggedBackIsReopened) {
  log::ScopedCapture logs;
  auto handle = recording::start_capture(host, RecordingSource{});
  ASSERT_TRUE(handle) << handle.error().debug();
  Collector c(std::move(*handle->audio));
  ASSERT_TRUE(eventually([&] { return c.size() > 0; }));
  ASSERT_TRUE(PulseServer::unload_module(PulseServer::module_index_of("source_name=testmic")));
  // The loss has to be noticed before the microphone returns; loading it at once could hide the
  // gap that this test is about.
  ASSERT_TRUE(eventually([&] { return !logs->matching("action=reopen").empty(); }));
  ASSERT_GE(PulseServer::load_microphone(), 0);
  ASSERT_TRUE(eventually(
      [&] { return !logs->matching("[recording][capture] reopened attempt=").empty(); }));
  // Counted after the reopening was logged, so the 1600 further samples, 100 ms of audio, come on
  // top of what was collected before that point.
  const std::size_t after = c.size();
  ASSERT_TRUE(eventually([&] { return c.size() > after + 1600; })) << "audio flows again";
  recording::stop_capture(*handle);
  c.join();
  EXPECT_FALSE(c.error()) << c.error()->debug();
}

TEST_F(PulseCapture, AMicrophoneThatStaysAwayEndsTheStream) {
  auto handle = recording::start_capture(host, RecordingSource{});
  ASSERT_TRUE(handle);
  Collector c(std::move(*handle->audio));
  ASSERT_TRUE(eventually([&] { return c.size() > 0; }));
  ASSERT_TRUE(PulseServer::unload_module(PulseServer::module_index_of("source_name=testmic")));
  // Nobody stops the capture here: the stream has to close by itself. The error is read only
  // afterwards, when it is sure to be stored.
  ASSERT_TRUE(eventually([&] { return c.ended(); }));
  ASSERT_TRUE(c.error());
  EXPECT_EQ(c.error()->code(), "415003");
  recording::stop_capture(*handle);
}

TEST_F(PulseCapture, AnAbsentNamedMicrophoneFallsBackToTheDefault) {
  log::ScopedCapture logs;
  auto handle = recording::start_capture(host, {RecordingSource::Kind::Microphone, "Nowhere"});
  ASSERT_TRUE(handle) << handle.error().debug();
  // The missing name is not an error for the caller. It leaves one log line, and audio then flows
  // from the default source.
  EXPECT_EQ(logs->matching("[recording][capture] device_missing action=use_default").size(), 1u);
  Collector c(std::move(*handle->audio));
  ASSERT_TRUE(eventually([&] { return c.size() > 0; }));
  recording::stop_capture(*handle);
}

TEST_F(PulseCapture, WithoutASinkBothSourcesFailAfterTheMicrophoneStartedAndStopped) {
  // A microphone that is not a sink's monitor, and no sink at all.
  PulseServer::clear();
  ASSERT_GE(
      PulseServer::load_module("module-null-source", {"source_name=quiet", "description=Quiet"}),
      0);
  ASSERT_TRUE(PulseServer::pactl({"set-default-source", "quiet"}));
  log::ScopedCapture logs;
  auto handle =
      recording::start_capture(host, {RecordingSource::Kind::MicrophoneAndSystemAudio, {}});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().debug(), "SystemAudioUnavailable { detail: \"no output device\" }");
  // One start and one stop show that the microphone was already running when system audio failed,
  // and that it was not left running.
  EXPECT_EQ(logs->matching("[recording][capture] started").size(), 1u);
  EXPECT_EQ(logs->matching("[recording][capture] stopped").size(), 1u);
}

TEST_F(PulseCapture, AServerThatDoesNotAnswerTimesOut) {
  const pid_t pid = PulseServer::daemon_pid();
  ASSERT_GT(pid, 0);
  // Continues the daemon on every way out, including a failed ASSERT, which returns early. Left
  // stopped, it would block all tests that follow. It is set up before the SIGSTOP for the same
  // reason.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{pid};
  // A stopped process keeps its socket open, so the client is not refused but waits for an answer
  // that never comes.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  auto handle = recording::start_capture(host, RecordingSource{});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().code(), "415002");
  // rfind() with position 0 can match only at the start, so this asks whether the detail begins
  // with "timeout".
  EXPECT_EQ(recording_errors::detail_of(handle.error()).rfind("timeout", 0), 0u)
      << recording_errors::detail_of(handle.error());
}

}  // namespace
}  // namespace kv
