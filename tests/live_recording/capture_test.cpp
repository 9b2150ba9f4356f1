// Capture over a scripted audio host: conversions, the open and stop rules,
// the reopen rule and the two-source start.
#include "recording/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "live_recording/recording_error.h"
#include "live_recording/scripted_audio_host.h"
#include "live_recording/wait.h"
#include "recording/sample_convert.h"

namespace kv {
namespace {

using platform::audio::InputSamples;
using platform::audio::SampleFormat;
using testing::eventually;
using testing::ScriptedAudioHost;
using testing::ScriptedDevice;

// Signed integers are divided by half their range, so -32768 gives -1 and 16384 gives 0.5.
// Unsigned values are first shifted down by that half, which puts silence at 32768.
TEST(SampleConversion, FormatsAndChannelMeans) {
  EXPECT_EQ(recording::sample_to_float(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(recording::sample_to_float(std::int16_t{16384}), 0.5f);
  EXPECT_EQ(recording::sample_to_float(std::numeric_limits<std::int32_t>::min()), -1.0f);
  EXPECT_EQ(recording::sample_to_float(std::uint16_t{0}), -1.0f);
  EXPECT_EQ(recording::sample_to_float(std::uint16_t{32768}), 0.0f);
  EXPECT_EQ(recording::sample_to_float(0.25f), 0.25f);

  // A stereo buffer of 2n samples gives n means.
  std::vector<float> stereo = {1.0f, 0.0f, 0.5f, -0.5f, -1.0f, -1.0f};
  // The pairs average to (1 + 0) / 2 = 0.5, (0.5 - 0.5) / 2 = 0 and (-1 - 1) / 2 = -1.
  EXPECT_EQ(recording::channel_means(InputSamples(std::span<const float>(stereo)), 2),
            (std::vector<float>{0.5f, 0.0f, -1.0f}));
  // An odd count on a stereo device: the trailing sample is dropped.
  std::vector<std::int16_t> odd = {16384, 16384, -32768};
  EXPECT_EQ(recording::channel_means(InputSamples(std::span<const std::int16_t>(odd)), 2),
            (std::vector<float>{0.5f}));
  std::vector<std::uint16_t> u = {0, 32768, 65535};
  auto m = recording::channel_means(InputSamples(std::span<const std::uint16_t>(u)), 3);
  ASSERT_EQ(m.size(), 1u);
  // 65535 becomes (65535 - 32768) / 32768, just under 1, so the mean is slightly below zero. The
  // division by 3 rounds, hence the tolerance.
  EXPECT_NEAR(m[0], (-1.0f + 0.0f + 32767.0f / 32768.0f) / 3.0f, 1e-7);
  // Zero channels must give an empty result, not a division by zero.
  EXPECT_TRUE(recording::channel_means(InputSamples(std::span<const float>(stereo)), 0).empty());
}

TEST(CaptureTargets, FollowTheRecordingSource) {
  using K = recording::CaptureTarget::Kind;
  RecordingSource named{RecordingSource::Kind::Microphone, "USB"};
  auto t = recording::capture_targets(named);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].kind, K::NamedMicrophone);
  EXPECT_EQ(t[0].name, "USB");
  EXPECT_EQ(recording::capture_targets(RecordingSource{})[0].kind, K::DefaultMicrophone);
  EXPECT_EQ(recording::capture_targets({RecordingSource::Kind::SystemAudio, {}})[0].kind,
            K::SystemAudio);
  // The order matters as well as the content: the microphone comes first, and the two-source start
  // opens its targets in that order.
  auto both = recording::capture_targets({RecordingSource::Kind::MicrophoneAndSystemAudio, {}});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].kind, K::DefaultMicrophone);
  EXPECT_EQ(both[1].kind, K::SystemAudio);
}

// What a consumer read from an audio stream up to its end.
struct Drained {
  std::vector<float> samples;
  // Kept next to the samples because an empty chunk leaves no trace in them.
  std::vector<std::size_t> chunk_sizes;
  std::optional<CodedError> error;
  // Set when anything follows an error, which has to be the last item of a stream.
  bool item_after_error = false;
};

// Blocks until the sending side has ended, so call it after stop_capture or after a failure that
// ends the capture; on a running stream it would not return. It reads on past an error to notice
// items that should not be there.
Drained drain(recording::AudioReceiver& rx) {
  Drained d;
  while (auto item = rx.recv()) {
    if (d.error) d.item_after_error = true;
    if (auto* e = std::get_if<CodedError>(&*item)) {
      d.error = *e;
      continue;
    }
    auto& chunk = std::get<std::vector<float>>(*item);
    d.chunk_sizes.push_back(chunk.size());
    d.samples.insert(d.samples.end(), chunk.begin(), chunk.end());
  }
  return d;
}

// The host and the microphone are shared with the capture under test, so a test can script a
// failure or swap a device while the capture runs. No output device is set, which leaves system
// audio unavailable until a test adds one.
struct ScriptedCapture : ::testing::Test {
  std::shared_ptr<ScriptedAudioHost> host = std::make_shared<ScriptedAudioHost>();
  std::shared_ptr<ScriptedDevice> mic = std::make_shared<ScriptedDevice>();

  void SetUp() override {
    mic->device_name = "Mic";
    host->default_input = mic;
    host->inputs = {mic};
  }
  // Waits for the device's stream number i to exist and play.
  std::shared_ptr<testing::ScriptedStream> stream(ScriptedDevice& d, std::size_t i) {
    std::shared_ptr<testing::ScriptedStream> s;
    // An expectation and not an assertion, because ASSERT macros cannot be used in a function that
    // returns a value. After a timeout the caller may therefore get a null stream or one that is
    // not playing.
    EXPECT_TRUE(eventually([&] {
      s = d.stream(i);
      if (!s) return false;
      // The playing flag is read under the stream's own mutex, as it may be set on another thread.
      std::lock_guard lock(s->mu);
      return s->playing;
    }));
    return s;
  }
};

TEST_F(ScriptedCapture, StereoFloatAt48kHzBecomesOneThirdAsManyMonoSamples) {
  log::ScopedCapture logs;
  auto handle = recording::start_capture(host, RecordingSource{});
  ASSERT_TRUE(handle) << handle.error().debug();
  // The receiver leaves the handle here, while the handle itself stays behind for stop_capture.
  auto rx = std::move(*handle->audio);
  auto s = stream(*mic, 0);
  std::size_t frames = 0;
  for (int i = 0; i < 10; ++i) {
    // 960 frames of two interleaved channels. Ten such blocks are 9600 frames, which at 48 kHz
    // make 3200 samples at 16 kHz.
    std::vector<float> block(2 * 960, 0.25f);
    ASSERT_TRUE(s->deliver(block));
    frames += 960;
  }
  // Stopping comes before draining: it ends the stream, and without that end drain would wait
  // forever.
  recording::stop_capture(*handle);
  auto d = drain(rx);
  EXPECT_FALSE(d.error);
  // Everything taken plus the resampler's tail: ceil(frames * 16000 / 48000).
  EXPECT_EQ(d.samples.size(), (frames * 16000 + 47999) / 48000);
  EXPECT_FALSE(logs->matching("[recording][capture] started sample_rate=48000 channels=2 "
                              "format=f32")
                   .empty());
  EXPECT_EQ(logs->matching("[recording][capture] stopped").size(), 1u);
  EXPECT_TRUE(s->is_closed());
}

// Each row spoils one step of opening, from finding the device to starting the stream. A lost or
// absent microphone gives 415001, the other failures 415002 with a detail.
TEST_F(ScriptedCapture, OpenFailuresGiveTheirVariants) {
  struct Row {
    const char* name;
    std::function<void(ScriptedAudioHost&, ScriptedDevice&)> script;
    const char* code;
    // Null means that the detail text and the log record are not checked, as in the 96001 Hz row.
    const char* detail;
  };
  const Row rows[] = {
      {"no default input", [](auto& h, auto&) { h.default_input = nullptr; }, "415001", ""},
      {"device gone at config",
       [](auto&, auto& d) {
         // The first member tells the two config failures apart: true means the device is gone and
         // gives 415001, false means it could not be read and gives 415002.
         d.config_error = platform::audio::ConfigError{true, "gone"};
       },
       "415001", ""},
      {"config unreadable",
       [](auto&, auto& d) {
         d.config_error = platform::audio::ConfigError{false, "busy"};
       },
       "415002", "busy"},
      {"u8 format", [](auto&, auto& d) { d.config.format = SampleFormat::U8; }, "415002",
       "unsupported sample format u8"},
      {"f64 format", [](auto&, auto& d) { d.config.format = SampleFormat::F64; }, "415002",
       "unsupported sample format f64"},
      {"build fails", [](auto&, auto& d) { d.build_error = "no stream"; }, "415002", "no stream"},
      {"play fails", [](auto&, auto& d) { d.play_error = "cannot start"; }, "415002",
       "cannot start"},
      {"prime rate", [](auto&, auto& d) { d.config.sample_rate = 96001; }, "415002", nullptr},
      {"host unreachable", [](auto& h, auto&) { h.host_error = "timeout connecting"; }, "415002",
       "timeout connecting"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // New objects for each row, so that a fault scripted by one row does not reach the next.
    host = std::make_shared<ScriptedAudioHost>();
    mic = std::make_shared<ScriptedDevice>();
    host->default_input = mic;
    r.script(*host, *mic);
    log::ScopedCapture logs;
    auto handle = recording::start_capture(host, RecordingSource{});
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().code(), r.code);
    if (r.detail) {
      EXPECT_EQ(recording_errors::detail_of(handle.error()), r.detail);
      // Only failures with this code are checked for an open_failed record, exactly one for each
      // attempt to start.
      if (std::string(r.code) == "415002") {
        EXPECT_EQ(logs->matching(std::string("[recording][capture] open_failed detail=") + r.detail)
                      .size(),
                  1u);
      }
    }
    // A stream that was built before a later step failed, as when play fails, must not stay open.
    // Rows that fail earlier have no stream and the loop does nothing.
    for (std::size_t i = 0; i < mic->stream_count(); ++i) EXPECT_TRUE(mic->stream(i)->is_closed());
  }
}

TEST_F(ScriptedCapture, NamedMicrophoneIsFoundByExactNameOrFallsBackToTheDefault) {
  auto usb = std::make_shared<ScriptedDevice>();
  usb->device_name = "USB Mic";
  auto unreadable = std::make_shared<ScriptedDevice>();
  unreadable->device_name.reset();
  // The device without a readable name stands first, so the search has to pass over it to reach
  // the named one.
  host->inputs = {unreadable, mic, usb};
  {
    log::ScopedCapture logs;
    auto handle = recording::start_capture(host, {RecordingSource::Kind::Microphone, "USB Mic"});
    ASSERT_TRUE(handle);
    EXPECT_EQ(usb->stream_count(), 1u);
    EXPECT_EQ(mic->stream_count(), 0u);
    EXPECT_TRUE(logs->matching("device_missing").empty());
  }
  log::ScopedCapture logs;
  // Differs from the device name only in case. That is no match, so the default microphone is used
  // and the fallback is logged at Info.
  auto handle = recording::start_capture(host, {RecordingSource::Kind::Microphone, "usb mic"});
  ASSERT_TRUE(handle);
  auto records = logs->matching("[recording][capture] device_missing action=use_default");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  auto rx = std::move(*handle->audio);
  auto s = stream(*mic, 0);
  // Audio flows first, so the absence of a reopen below comes from the fallback and not from the
  // rule for streams that fail before any audio.
  ASSERT_TRUE(s->deliver(std::vector<float>(960, 0.1f)));
  // The default stands in for a named device: a failure is never reopened.
  ASSERT_TRUE(s->fail("device unplugged"));
  auto d = drain(rx);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->code(), "415003");
  EXPECT_EQ(recording_errors::detail_of(*d.error), "device unplugged");
  EXPECT_FALSE(d.item_after_error);
  EXPECT_TRUE(logs->matching("action=reopen").empty());
  EXPECT_EQ(mic->stream_count(), 1u);
}

TEST_F(ScriptedCapture, AStreamThatFailsBeforeAnyAudioIsNotReopened) {
  auto handle = recording::start_capture(host, RecordingSource{});
  ASSERT_TRUE(handle);
  auto rx = std::move(*handle->audio);
  // No block has been delivered, so the failure goes straight to the consumer with the stream's
  // own text. The capture ends by itself, and drain returns without a stop.
  ASSERT_TRUE(stream(*mic, 0)->fail("lost"));
  auto d = drain(rx);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->debug(), "MicrophoneDisconnected { detail: \"lost\" }");
  EXPECT_EQ(mic->stream_count(), 1u);
}

TEST_F(ScriptedCapture, AFailureAfterAudioFlowedIsReopenedOnTheSameStream) {
  log::ScopedCapture logs;
  auto handle = recording::start_capture(host, RecordingSource{});
  ASSERT_TRUE(handle);
  auto rx = std::move(*handle->audio);
  auto first = stream(*mic, 0);
  // 4800 stereo frames at 48 kHz give 1600 samples. They also show that the stream worked, which a
  // reopen requires.
  ASSERT_TRUE(first->deliver(std::vector<float>(2 * 4800, 0.5f)));
  // Unplugged: the first attempts find no microphone, the third finds it back.
  {
    // The reopen attempts read default_input from the capture's side, so the test changes it only
    // under the host's mutex.
    std::lock_guard lock(host->mu);
    host->default_input = nullptr;
  }
  ASSERT_TRUE(first->fail("unplugged"));
  // Waiting for the third lookup proves that two attempts have already met the empty host, so the
  // reopen cannot succeed before attempt 3.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(host->mu);
    return host->default_input_calls >= 3;  // start, attempts 1 and 2
  }));
  {
    std::lock_guard lock(host->mu);
    host->default_input = mic;
  }
  // The reopened capture is stream 1 of the same device, and its samples arrive through the
  // receiver taken at the start.
  auto second = stream(*mic, 1);
  EXPECT_TRUE(first->is_closed());
  ASSERT_TRUE(second->deliver(std::vector<float>(2 * 4800, 0.5f)));
  recording::stop_capture(*handle);
  auto d = drain(rx);
  EXPECT_FALSE(d.error);
  // Both stretches arrive, each with its resampler's tail.
  EXPECT_EQ(d.samples.size(), 2u * 1600);
  auto warn = logs->matching("[recording][capture] stream_failed action=reopen detail=unplugged");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  auto reopened = logs->matching("[recording][capture] reopened attempt=");
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened[0].level, log::Level::Info);
  const std::string prefix = "[recording][capture] reopened attempt=";
  int attempt = std::stoi(reopened[0].message.substr(prefix.size()));
  // A range and not an exact 3, because further attempts may run between the check of the counter
  // and the return of the microphone.
  EXPECT_GE(attempt, 3);
  EXPECT_LE(attempt, recording::kReopenAttempts);
}

TEST_F(ScriptedCapture, StopDuringTheReopenWaitsEndsQuietly) {
  log::ScopedCapture logs;
  auto handle = recording::start_capture(host, RecordingSource{});
  ASSERT_TRUE(handle);
  auto rx = std::move(*handle->audio);
  auto s = stream(*mic, 0);
  ASSERT_TRUE(s->deliver(std::vector<float>(960, 0.5f)));
  {
    std::lock_guard lock(host->mu);
    host->default_input = nullptr;
  }
  ASSERT_TRUE(s->fail("unplugged"));
  // The reopen record shows that the capture has noticed the failure. Stopping before it appears
  // would test an ordinary stop instead.
  ASSERT_TRUE(eventually([&] { return !logs->matching("action=reopen").empty(); }));
  recording::stop_capture(*handle);
  auto d = drain(rx);
  // A stop while no stream is open drops the pending failure: the consumer sees a plain end, and
  // no stopped record is written.
  EXPECT_FALSE(d.error);
  EXPECT_TRUE(logs->matching("[recording][capture] stopped").empty());
}

TEST_F(ScriptedCapture, TenFailedAttemptsEndWithTheStreamsOwnText) {
  // The microphone stays available here, so each attempt finds the device and then fails to build
  // a stream on it.
  auto handle = recording::start_capture(host, RecordingSource{});
  ASSERT_TRUE(handle);
  auto rx = std::move(*handle->audio);
  auto s = stream(*mic, 0);
  ASSERT_TRUE(s->deliver(std::vector<float>(960, 0.5f)));
  mic->build_error = "still gone";  // every reopening fails with another text
  ASSERT_TRUE(s->fail("first failure"));
  auto d = drain(rx);
  ASSERT_TRUE(d.error);
  // The consumer gets the text of the failure that began the reopening, not the "still gone" of
  // the later attempts.
  EXPECT_EQ(d.error->debug(), "MicrophoneDisconnected { detail: \"first failure\" }");
  std::lock_guard lock(host->mu);
  // One lookup from the start and one for each attempt, which also shows that the attempts end at
  // the limit.
  EXPECT_EQ(host->default_input_calls, 1 + recording::kReopenAttempts);
}

TEST_F(ScriptedCapture, QueuedBlocksAndTheTailReachTheConsumerAtStop) {
  host->default_input = mic;
  // 44100 Hz does not divide evenly into 16000, so the resampler holds back samples that must come
  // out at the stop.
  mic->config = {44100, 1, SampleFormat::I16};
  auto handle = recording::start_capture(host, RecordingSource{});
  ASSERT_TRUE(handle);
  auto rx = std::move(*handle->audio);
  auto s = stream(*mic, 0);
  std::size_t frames = 0;
  for (int i = 0; i < 50; ++i) {
    // Each block is 441 frames, or 10 ms. Fifty of them are 22050 frames, and 22050 * 16000 /
    // 44100 gives 8000 samples, so a lost block or tail would show in the count.
    ASSERT_TRUE(s->deliver(std::vector<std::int16_t>(441, 8192)));
    frames += 441;
  }
  recording::stop_capture(*handle);  // right away: the blocks are likely still queued
  auto d = drain(rx);
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.samples.size(), (frames * 16000 + 44099) / 44100);
  ASSERT_FALSE(d.chunk_sizes.empty());
}

TEST_F(ScriptedCapture, TheFinalChunkIsSentEvenWhenEmpty) {
  mic->config = {16000, 1, SampleFormat::F32};  // pass-through: no tail
  auto handle = recording::start_capture(host, RecordingSource{});
  ASSERT_TRUE(handle);
  auto rx = std::move(*handle->audio);
  // Called only for its wait: the stop below should meet a stream that is already playing.
  stream(*mic, 0);
  recording::stop_capture(*handle);
  auto d = drain(rx);
  // One chunk of size 0 and nothing else, so a consumer can count on a last chunk before the end.
  EXPECT_EQ(d.chunk_sizes, std::vector<std::size_t>{0});
}

// Capturing system audio takes two streams on the output device: an input stream that records what
// is played, and an output stream that plays only zeros.
TEST_F(ScriptedCapture, SystemAudioPlaysSilenceOnTheOutputDevice) {
  auto speakers = std::make_shared<ScriptedDevice>();
  host->default_output = speakers;
  auto handle = recording::start_capture(host, {RecordingSource::Kind::SystemAudio, {}});
  ASSERT_TRUE(handle) << handle.error().debug();
  // Both streams exist as soon as start_capture returns, so no wait is needed before taking them
  // by index.
  ASSERT_EQ(speakers->stream_count(), 2u);
  auto loopback = speakers->stream(0);
  auto silence = speakers->stream(1);
  EXPECT_TRUE(loopback->input);
  EXPECT_FALSE(silence->input);
  EXPECT_EQ(silence->config, speakers->config);
  // Filled with a value other than zero, so the check proves that the callback overwrites the
  // whole buffer.
  std::vector<std::uint8_t> buf(64, 0xAB);
  silence->output(buf);
  EXPECT_EQ(buf, std::vector<std::uint8_t>(64, 0));
  auto rx = std::move(*handle->audio);
  recording::stop_capture(*handle);
  EXPECT_TRUE(loopback->is_closed());
  EXPECT_TRUE(silence->is_closed());
  EXPECT_FALSE(drain(rx).error);
}

TEST_F(ScriptedCapture, SystemAudioOpenFailures) {
  {
    // The fixture has no output device, so this fails before any stream is built.
    auto handle = recording::start_capture(host, {RecordingSource::Kind::SystemAudio, {}});
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().debug(), "SystemAudioUnavailable { detail: \"no output device\" }");
  }
  auto speakers = std::make_shared<ScriptedDevice>();
  // Spoils only the silent output. The loopback is built before it, so the error path has
  // something to close.
  speakers->output_build_error = "no silence";
  host->default_output = speakers;
  auto handle = recording::start_capture(host, {RecordingSource::Kind::SystemAudio, {}});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().debug(), "SystemAudioUnavailable { detail: \"no silence\" }");
  EXPECT_TRUE(speakers->stream(0)->is_closed()) << "the loopback is closed again";
}

// The microphone is opened first, and then system audio fails for want of an output device. The
// caller gets the system audio error, and the microphone is shut down through the ordinary stop,
// which leaves one stopped record.
TEST_F(ScriptedCapture, BothSourcesWithoutOutputStartAndStopTheMicrophoneFirst) {
  log::ScopedCapture logs;
  auto handle =
      recording::start_capture(host, {RecordingSource::Kind::MicrophoneAndSystemAudio, {}});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().code(), "415009");
  EXPECT_EQ(recording_errors::detail_of(handle.error()), "no output device");
  ASSERT_EQ(mic->stream_count(), 1u);
  EXPECT_TRUE(mic->stream(0)->is_closed());
  EXPECT_EQ(logs->matching("[recording][capture] stopped").size(), 1u);
}

TEST_F(ScriptedCapture, BothSourcesAreMixedIntoOneStream) {
  auto speakers = std::make_shared<ScriptedDevice>();
  // Both sources run at 16 kHz mono, so nothing is resampled and the mixed samples can be compared
  // exactly.
  speakers->config = {16000, 1, SampleFormat::F32};
  mic->config = {16000, 1, SampleFormat::F32};
  host->default_output = speakers;
  auto handle =
      recording::start_capture(host, {RecordingSource::Kind::MicrophoneAndSystemAudio, {}});
  ASSERT_TRUE(handle) << handle.error().debug();
  EXPECT_TRUE(handle->mixer.joinable());
  auto rx = std::move(*handle->audio);
  ASSERT_TRUE(stream(*mic, 0)->deliver(std::vector<float>(1600, 0.25f)));
  ASSERT_TRUE(stream(*speakers, 0)->deliver(std::vector<float>(1600, 0.5f)));
  recording::stop_capture(*handle);
  auto d = drain(rx);
  EXPECT_FALSE(d.error);
  // As many samples as one source delivered, not 3200: the sources are added sample by sample,
  // 0.25 + 0.5 = 0.75, and not placed one after the other.
  ASSERT_EQ(d.samples.size(), 1600u);
  for (float x : d.samples) ASSERT_EQ(x, 0.75f);
}

TEST_F(ScriptedCapture, ADroppedReceiverEndsTheThreadAtItsNextSend) {
  mic->config = {16000, 1, SampleFormat::F32};
  auto handle = recording::start_capture(host, RecordingSource{});
  ASSERT_TRUE(handle);
  // Destroys the receiving end while the capture runs. The capture notices this only when it next
  // sends.
  handle->audio.reset();
  auto s = stream(*mic, 0);
  ASSERT_TRUE(eventually([&] {
    // Delivers on each poll, because without new audio the thread has nothing to send. The result
    // is ignored, as the stream may close between two polls.
    s->deliver(std::vector<float>(160, 0.1f));
    return s->is_closed();
  }));
  recording::stop_capture(*handle);  // the thread has ended: the join returns
}

TEST(ListInputDevices, NamesInOrderUnreadableSkippedFailureEmpty) {
  auto host = std::make_shared<ScriptedAudioHost>();
  auto a = std::make_shared<ScriptedDevice>();
  a->device_name = "Same";
  auto b = std::make_shared<ScriptedDevice>();
  b->device_name.reset();
  auto c = std::make_shared<ScriptedDevice>();
  c->device_name = "Same";
  host->inputs = {a, b, c};
  // The device without a readable name is left out, and equal names are both kept, since the list
  // is not made unique.
  EXPECT_EQ(recording::list_input_devices(*host), (std::vector<std::string>{"Same", "Same"}));
  host->host_error = "connect failed: Connection refused";
  log::ScopedCapture logs;
  // A host failure looks to the caller like a machine without microphones; only the warning in the
  // log tells the two apart.
  EXPECT_TRUE(recording::list_input_devices(*host).empty());
  auto w = logs->matching(
      "[recording][capture] list_devices_failed error=connect failed: Connection refused");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, log::Level::Warn);
}

}  // namespace
}  // namespace kv
