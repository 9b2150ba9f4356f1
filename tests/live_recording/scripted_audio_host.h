// An audio host whose devices and streams a test scripts: device names,
// configurations and failures, and blocks or stream errors delivered on demand
// from the test's thread (as the library's callback thread would).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_host.h"

namespace kv::testing {

namespace audio = platform::audio;

// Declared ahead because the device keeps a list of streams, while the stream's definition follows
// further down.
struct ScriptedStream;

// The optional errors are read when the matching method is called, so a test can change them
// between two opens. `mu` guards the list of streams, not these settings.
struct ScriptedDevice : audio::AudioDevice, std::enable_shared_from_this<ScriptedDevice> {
  std::optional<std::string> device_name = "Scripted";  // none: the name cannot be read
  audio::StreamConfig config{48000, 2, audio::SampleFormat::F32};
  // Fails the input and the output query alike, since the output one forwards to the input one.
  std::optional<audio::ConfigError> config_error;
  std::optional<std::string> build_error;
  // Copied into an input stream's handle when it is built; a later change affects later streams.
  std::optional<std::string> play_error;
  std::optional<std::string> output_build_error;

  std::mutex mu;
  // Closed streams stay in the list, so indexes remain stable and a test can still check that a
  // closed stream takes nothing.
  std::vector<std::shared_ptr<ScriptedStream>> streams;  // every stream built, in order

  Result<std::string, std::string> name() override {
    if (!device_name) return Err(std::string("name unreadable"));
    return *device_name;
  }
  Result<audio::StreamConfig, audio::ConfigError> default_input_config() override {
    if (config_error) return Err(*config_error);
    return config;
  }
  Result<audio::StreamConfig, audio::ConfigError> default_output_config() override {
    return default_input_config();
  }
  Result<std::unique_ptr<audio::AudioStream>, std::string> build_input_stream(
      const audio::StreamConfig& c, audio::InputDataFn data, audio::StreamErrorFn error) override;
  Result<std::unique_ptr<audio::AudioStream>, std::string> build_output_stream_raw(
      const audio::StreamConfig& c, audio::OutputDataFn data, audio::StreamErrorFn error) override;

  // Null when no such stream has been built yet, so callers check before using it.
  std::shared_ptr<ScriptedStream> stream(std::size_t i) {
    std::lock_guard lock(mu);
    return i < streams.size() ? streams[i] : nullptr;
  }
  std::size_t stream_count() {
    std::lock_guard lock(mu);
    return streams.size();
  }
};

// The shared state of one built stream; the handle given to the capture
// closes it when destroyed.
struct ScriptedStream {
  audio::StreamConfig config;
  bool input = true;
  // Set for input streams, while `output` is set for output streams; the other one stays empty.
  // deliver() is therefore meant for input streams.
  audio::InputDataFn data;
  audio::OutputDataFn output;
  audio::StreamErrorFn error;
  std::mutex mu;
  std::condition_variable changed;
  bool playing = false;
  bool closing = false;
  bool closed = false;
  bool hold_close = false;  // closing waits for release_close() (a stop held there)

  // As the library's callback thread: nothing once closed.
  template <class T>
  bool deliver(std::vector<T> samples) {
    // The lock is held during the callback, so closing cannot finish halfway through a block. The
    // callback must not destroy the handle or call back into this stream, or it would deadlock.
    std::lock_guard lock(mu);
    if (closed || !playing) return false;
    data(audio::InputSamples(std::span<const T>(samples.data(), samples.size())));
    return true;
  }
  // Unlike deliver(), works before play() as well: only a closed stream refuses the error.
  bool fail(std::string text) {
    std::lock_guard lock(mu);
    if (closed) return false;
    error(std::move(text));
    return true;
  }
  bool is_closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  // Turns true as soon as the handle's destructor has the lock, even while the close is held, so a
  // test can wait for that moment.
  bool is_closing() {
    std::lock_guard lock(mu);
    return closing;
  }
  void hold_closing() {
    std::lock_guard lock(mu);
    hold_close = true;
  }
  void release_close() {
    std::lock_guard lock(mu);
    hold_close = false;
    changed.notify_all();
  }
};

class ScriptedStreamHandle final : public audio::AudioStream {
 public:
  ScriptedStreamHandle(std::shared_ptr<ScriptedStream> s, std::optional<std::string> play_error)
      : s_(std::move(s)), play_error_(std::move(play_error)) {}
  ~ScriptedStreamHandle() override {
    // The wait gives up the lock, so release_close() can get in and blocks are still delivered
    // while the close is held. A test that holds the close must release it, or this destructor
    // never returns. After `closed` is set no callback runs.
    std::unique_lock lock(s_->mu);
    s_->closing = true;
    s_->changed.wait(lock, [&] { return !s_->hold_close; });
    s_->closed = true;
  }
  Result<void, std::string> play() override {
    // Leaves `playing` false, so a stream that failed to start delivers no blocks.
    if (play_error_) return Err(*play_error_);
    std::lock_guard lock(s_->mu);
    s_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<ScriptedStream> s_;
  std::optional<std::string> play_error_;
};

inline Result<std::unique_ptr<audio::AudioStream>, std::string> ScriptedDevice::build_input_stream(
    const audio::StreamConfig& c, audio::InputDataFn data, audio::StreamErrorFn error) {
  // A failed build returns before anything is listed, so stream_count() counts successful builds.
  if (build_error) return Err(*build_error);
  auto s = std::make_shared<ScriptedStream>();
  s->config = c;
  s->data = std::move(data);
  s->error = std::move(error);
  {
    std::lock_guard lock(mu);
    // The list and the handle share the stream, so it outlives the handle.
    streams.push_back(s);
  }
  return std::unique_ptr<audio::AudioStream>(std::make_unique<ScriptedStreamHandle>(s, play_error));
}

inline Result<std::unique_ptr<audio::AudioStream>, std::string>
ScriptedDevice::build_output_stream_raw(const audio::StreamConfig& c, audio::OutputDataFn data,
                                        audio::StreamErrorFn error) {
  if (output_build_error) return Err(*output_build_error);
  auto s = std::make_shared<ScriptedStream>();
  s->config = c;
  s->input = false;
  s->output = std::move(data);
  s->error = std::move(error);
  {
    std::lock_guard lock(mu);
    streams.push_back(s);
  }
  // No play error is passed: output streams can be made to fail when built, not when started.
  return std::unique_ptr<audio::AudioStream>(
      std::make_unique<ScriptedStreamHandle>(s, std::nullopt));
}

class ScriptedAudioHost final : public audio::AudioHost {
 public:
  std::mutex mu;
  std::shared_ptr<ScriptedDevice> default_input;   // null: none
  std::shared_ptr<ScriptedDevice> default_output;  // null: none
  std::vector<std::shared_ptr<ScriptedDevice>> inputs;
  std::optional<std::string> host_error;  // every call fails with it
  int default_input_calls = 0;

  Result<audio::DevicePtr, std::string> default_input_device() override {
    std::lock_guard lock(mu);
    // Counted before the error check, so failed calls are included.
    ++default_input_calls;
    if (host_error) return Err(*host_error);
    // With no default device this succeeds with a null pointer; an error is reserved for a failing
    // host.
    return audio::DevicePtr(default_input);
  }
  Result<std::vector<audio::DevicePtr>, std::string> input_devices() override {
    std::lock_guard lock(mu);
    if (host_error) return Err(*host_error);
    return std::vector<audio::DevicePtr>(inputs.begin(), inputs.end());
  }
  Result<audio::DevicePtr, std::string> default_output_device() override {
    std::lock_guard lock(mu);
    if (host_error) return Err(*host_error);
    return audio::DevicePtr(default_output);
  }
};

}  // namespace kv::testing
