// Audio capture: the recording source as one stream of 16 kHz mono float
// chunks. Each source (the microphone, the system audio) has a thread
// "audio-capture" that opens the device, turns each delivered block into its
// channel means, resamples it to 16 kHz and forwards it; with both sources the
// mixer thread "audio-mix" merges the two. A running stream that fails after
// audio flowed is reopened up to ten times, 300 ms apart; other failures end
// the stream with a RecordingError as its last item.
//
//   auto handle = start_capture(host, settings.recording_source);   // blocking
//   if (!handle) return handle.error();        // NoMicrophone, MicrophoneUnavailable, ...
//   auto audio = std::move(*handle->audio);    // the consumer's end
//   ...
//   stop_capture(*handle);                     // Stop to each thread, then the joins
//
// start_capture and stop_capture block: run them on the blocking pool, never
// on the executor. The device callbacks only convert and send.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/audio/audio_host.h"
#include "recording/audio_item.h"
#include "runtime/blocking_channel.h"
#include "runtime/runtime.h"
#include "settings/settings_types.h"

namespace kv::recording {

inline constexpr const char* kCaptureLogTarget = "kestrovale_lib::recording::capture";
inline constexpr int kReopenAttempts = 10;
inline constexpr std::chrono::milliseconds kReopenInterval{300};

struct CaptureTarget {
  enum class Kind { DefaultMicrophone, NamedMicrophone, SystemAudio };
  Kind kind = Kind::DefaultMicrophone;
  std::string name;  // NamedMicrophone only
  bool system_audio() const { return kind == Kind::SystemAudio; }
};

// The targets of a recording source: microphone (default or named), system
// audio, or the default microphone and the system audio.
std::vector<CaptureTarget> capture_targets(const RecordingSource& source);

struct CaptureMessage {
  enum class Kind { Samples, StreamError, Stop };
  Kind kind = Kind::Stop;
  std::vector<float> samples;  // Samples: mono, at the device's rate
  std::string text;            // StreamError: the library's text
};

// One running capture thread.
struct AudioCapture {
  BlockingSender<CaptureMessage> control;
  Thread thread;
};

struct CaptureHandle {
  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept;
  ~CaptureHandle();  // stops the capture if it still runs

  std::vector<AudioCapture> captures;  // the microphone first
  Thread mixer;                        // both sources only
  std::optional<AudioReceiver> audio;  // taken by the consumer
};

Result<CaptureHandle> start_capture(std::shared_ptr<platform::audio::AudioHost> host,
                                    const RecordingSource& source);
// For each capture in order: Stop, then join; then joins the mixer.
void stop_capture(CaptureHandle& handle);

// One capture thread; `audio` receives its receiving end. Blocks until the
// device is open (or failed).
Result<AudioCapture> spawn_capture_thread(std::shared_ptr<platform::audio::AudioHost> host,
                                          CaptureTarget target,
                                          std::optional<AudioReceiver>& audio);

// The device streams of one open capture and the resampler to 16 kHz.
struct OpenStreams;

// The names of the input devices, in the host's order; an enumeration failure
// logs a Warn "[recording][capture] list_devices_failed error=" and gives none.
std::vector<std::string> list_input_devices(platform::audio::AudioHost& host);

}  // namespace kv::recording
