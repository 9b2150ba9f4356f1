/*
 * Runs one thread per audio source and hands the consumer a single channel of 16 kHz mono chunks.
 * Device callbacks and the owner's stop request share one control channel per thread, so a stop is
 * handled in order behind the blocks queued before it. Each thread reports once that its device is
 * open, or why not, and start_capture waits for that before going on. With two sources, the mixer
 * thread reads both capture channels and its output becomes the handle's. Capture threads must be
 * stopped and joined before the mixer, whose inputs end when they exit.
 */
#include "recording/capture.h"

#include <cstring>
#include <exception>
#include <system_error>

#include "base/log.h"
#include "base/os_error.h"
#include "live_recording/recording_error.h"
#include "recording/mix.h"
#include "recording/sample_convert.h"
#include "transcribe_core/streaming_resampler.h"

namespace kv::recording {

namespace audio = platform::audio;
namespace errs = recording_errors;

namespace {

constexpr std::uint32_t kTargetRate = 16000;

using Readiness = std::optional<CodedError>;  // none: the device is open

// For failures before the device is reported open; these are returned from start_capture, while
// stream_error's travel as the last item of the audio channel.
CodedError open_error(const CaptureTarget& t, std::string text) {
  return t.system_audio() ? errs::system_audio_open_failed(std::move(text))
                          : errs::open_failed(std::move(text));
}
CodedError stream_error(const CaptureTarget& t, std::string text) {
  return t.system_audio() ? errs::system_audio_stream_failed(std::move(text))
                          : errs::stream_failed(std::move(text));
}

// Builds and starts an input stream whose callbacks convert and send.
Result<std::unique_ptr<audio::AudioStream>, std::string> build_input_stream(
    audio::AudioDevice& device, const audio::StreamConfig& config,
    const BlockingSender<CaptureMessage>& control) {
  using audio::SampleFormat;
  // Refused before a stream exists, so the data callback meets only these four formats.
  if (config.format != SampleFormat::I16 && config.format != SampleFormat::I32 &&
      config.format != SampleFormat::U16 && config.format != SampleFormat::F32) {
    return Err(
        fmt::format("unsupported sample format {}", audio::sample_format_name(config.format)));
  }
  if (config.channels == 0) return Err(std::string("unsupported channel count 0"));
  const std::uint16_t channels = config.channels;
  // The callback owns a copy of the sender and of the channel count because it runs after this
  // function has returned. It shrinks the block to one value per frame: 480 stereo frames arrive
  // as 960 values and leave as 480, a frame of 0.2 and 0.6 becoming 0.4.
  auto on_data = [control, channels](const audio::InputSamples& block) {
    CaptureMessage m;
    m.kind = CaptureMessage::Kind::Samples;
    m.samples = channel_means(block, channels);
    control.send(std::move(m));
  };
  auto on_error = [control](std::string text) {
    CaptureMessage m;
    m.kind = CaptureMessage::Kind::StreamError;
    m.text = std::move(text);
    control.send(std::move(m));
  };
  auto stream = device.build_input_stream(config, std::move(on_data), std::move(on_error));
  if (!stream) return Err(stream.error());
  if (auto r = (*stream)->play(); !r) return Err(r.error());  // the stream closes with it
  KV_INFO(kCaptureLogTarget, "[recording][capture] started sample_rate={} channels={} format={}",
          config.sample_rate, config.channels, audio::sample_format_name(config.format));
  return std::move(*stream);
}

}  // namespace

struct OpenStreams {
  // The order matters because close() releases the streams one by one from the front.
  std::vector<std::unique_ptr<audio::AudioStream>> streams;  // loopback before silence
  // Empty until the streams are open, and again after finish() has consumed it; a reopen brings a
  // new one.
  std::optional<StreamingResampler> resampler;

  // Leaves the resampler alone, so blocks still queued can be pushed after the devices are closed.
  void close() {
    for (auto& s : streams) s.reset();
    streams.clear();
  }
};

namespace {

Result<OpenStreams> open_microphone(audio::AudioHost& host, const CaptureTarget& target,
                                    const BlockingSender<CaptureMessage>& control) {
  audio::DevicePtr device;
  if (target.kind == CaptureTarget::Kind::NamedMicrophone) {
    // A failed enumeration, an unreadable name and a missing name all end in the default device
    // below. When several devices share the name, the first one wins.
    if (auto devices = host.input_devices()) {
      for (auto& d : *devices) {
        auto name = d->name();
        if (name && *name == target.name) {
          device = d;
          break;
        }
      }
    }
    if (!device)
      KV_INFO(kCaptureLogTarget, "[recording][capture] device_missing action=use_default");
  }
  if (!device) {
    auto d = host.default_input_device();
    if (!d) return errs::open_failed(d.error());
    // An error means the query failed; a null device means it worked but there is no default
    // microphone, which gets its own error.
    if (!*d) return errs::no_microphone();
    device = *d;
  }
  auto config = device->default_input_config();
  if (!config) {
    if (config.error().device_not_available) return errs::no_microphone();
    return errs::open_failed(config.error().text);
  }
  auto stream = build_input_stream(*device, *config, control);
  if (!stream) return errs::open_failed(stream.error());
  OpenStreams out;
  out.streams.push_back(std::move(*stream));
  // The stream is already playing, so its blocks wait in the control channel until capture_loop
  // reads them. The rate comes from the configuration just read, so a device reopened at another
  // rate gets a matching resampler.
  auto rs = new_streaming_resampler(config->sample_rate, kTargetRate, 1, 0);
  if (!rs) {
    out.close();
    return errs::open_failed(rs.error().message);
  }
  out.resampler.emplace(std::move(*rs));
  return out;
}

Result<OpenStreams> open_system_audio(audio::AudioHost& host,
                                      const BlockingSender<CaptureMessage>& control) {
  // The output device is opened for input here: its loopback stream delivers what the device
  // plays.
  auto d = host.default_output_device();
  if (!d) return errs::system_audio_open_failed(d.error());
  if (!*d) return errs::system_audio_open_failed("no output device");
  audio::AudioDevice& device = **d;
  auto config = device.default_output_config();
  if (!config) return errs::system_audio_open_failed(config.error().text);
  auto loopback = build_input_stream(device, *config, control);
  if (!loopback) return errs::system_audio_open_failed(loopback.error());
  OpenStreams out;
  out.streams.push_back(std::move(*loopback));
  // Silence played on the same device keeps it rendering, so the loopback
  // delivers blocks even while nothing else plays.
  auto silence = device.build_output_stream_raw(
      *config, [](std::span<std::uint8_t> buf) { std::memset(buf.data(), 0, buf.size()); },
      [](std::string text) {
        // Only logged: nothing goes to the control channel, so the capture carries on without the
        // silence.
        KV_WARN(kCaptureLogTarget, "[recording][capture] silence_stream_failed error={}",
                log::cut(text));
      });
  if (!silence) {
    out.close();
    return errs::system_audio_open_failed(silence.error());
  }
  if (auto r = (*silence)->play(); !r) {
    silence->reset();
    out.close();
    return errs::system_audio_open_failed(r.error());
  }
  out.streams.push_back(std::move(*silence));
  auto rs = new_streaming_resampler(config->sample_rate, kTargetRate, 1, 0);
  if (!rs) {
    out.close();
    return errs::system_audio_open_failed(rs.error().message);
  }
  out.resampler.emplace(std::move(*rs));
  return out;
}

Result<OpenStreams> open_capture_stream(audio::AudioHost& host, const CaptureTarget& target,
                                        const BlockingSender<CaptureMessage>& control) {
  if (target.system_audio()) return open_system_audio(host, control);
  return open_microphone(host, target, control);
}

// The body of one "audio-capture" thread.
void capture_loop(std::shared_ptr<audio::AudioHost> host, CaptureTarget target,
                  BlockingSender<CaptureMessage> callbacks,
                  BlockingReceiver<CaptureMessage> control, AudioSender audio_tx,
                  BlockingSender<Readiness> ready) {
  // The thread keeps its own callback sender for later reopens. The control channel therefore
  // stays open when the handle drops its sender, and ending the thread takes a Stop message.
  auto opened = open_capture_stream(*host, target, callbacks);
  if (!opened) {
    ready.send(Readiness(opened.error()));
    return;
  }
  ready.send(Readiness());
  ready.reset();
  OpenStreams open = std::move(*opened);
  // Whether the current stream has delivered a block since it was opened; the reopen rule depends
  // on it.
  bool received = false;

  for (;;) {
    // Running.
    std::optional<std::string> failure;
    for (;;) {
      auto msg = control.recv();
      if (!msg || msg->kind == CaptureMessage::Kind::Stop) break;
      if (msg->kind == CaptureMessage::Kind::StreamError) {
        failure = std::move(msg->text);
        break;
      }
      if (auto r = open.resampler->push(msg->samples); !r) {
        open.close();
        audio_tx.send(stream_error(target, r.error().message));
        return;
      }
      // Set even if the block was too short to yield output, since what counts is that the device
      // delivered.
      received = true;
      auto chunk = open.resampler->take_output();
      if (!chunk.empty() && !audio_tx.send(std::move(chunk))) {
        open.close();  // the consumer is gone
        return;
      }
    }

    // Stopping: close the devices, then take what they delivered before.
    open.close();
    // With Samples, StreamError, Samples, Stop queued, the loop above leaves at the error, then
    // this drain pushes the second block and lets the Stop clear the failure, so no reopen
    // follows. Further stream errors are ignored and the first text is kept. After a resampling
    // failure the drain goes on without pushing, still looking at the other messages.
    std::optional<std::string> resample_failure;
    std::optional<CaptureMessage> queued;
    while (control.try_recv(queued) == RecvStatus::Value) {
      if (queued->kind == CaptureMessage::Kind::Samples) {
        if (!resample_failure) {
          if (auto r = open.resampler->push(queued->samples); !r)
            resample_failure = r.error().message;
        }
      } else if (queued->kind == CaptureMessage::Kind::Stop) {
        failure.reset();  // a stop while the stream failed is a plain stop
      }
      queued.reset();
    }
    if (!resample_failure) {
      // Flushes what the resampler still holds. This also happens before a reopen, so audio from
      // before the gap reaches the consumer first.
      auto tail = std::move(*open.resampler).finish();
      if (tail) {
        audio_tx.send(std::move(*tail));
      } else {
        resample_failure = tail.error().message;
      }
    }
    open.resampler.reset();
    if (resample_failure) {
      audio_tx.send(stream_error(target, *resample_failure));
      return;
    }
    if (!failure) {
      // Nothing marks a normal end: returning destroys audio_tx, and the consumer sees the channel
      // close.
      KV_INFO(kCaptureLogTarget, "[recording][capture] stopped");
      return;
    }

    // The reopen rule.
    if (!received || target.kind == CaptureTarget::Kind::NamedMicrophone) {
      // A stream that fails before its first block is not retried, which keeps a device that opens
      // but never delivers from being reopened forever. A named microphone is not retried either,
      // because open_microphone could fall back to the default device in the middle of a
      // recording.
      audio_tx.send(stream_error(target, *failure));
      return;
    }
    KV_WARN(kCaptureLogTarget, "[recording][capture] stream_failed action=reopen detail={}",
            log::cut(*failure));
    bool reopened = false;
    for (int attempt = 1; attempt <= kReopenAttempts && !reopened; ++attempt) {
      // Fixed once per attempt, so messages arriving meanwhile do not prolong the wait. Ten failed
      // attempts take at least 3 seconds, plus the time spent opening.
      const auto deadline = std::chrono::steady_clock::now() + kReopenInterval;
      for (;;) {
        std::optional<CaptureMessage> m;
        auto st = control.recv_until(m, deadline);
        if (st == RecvStatus::Timeout) break;
        if (st == RecvStatus::Closed) return;
        // Other messages are dropped, such as blocks from an attempt that started playing and then
        // failed, so the new resampler gets only the new stream's samples.
        if (m->kind == CaptureMessage::Kind::Stop) return;  // quietly
      }
      auto again = open_capture_stream(*host, target, callbacks);
      if (!again) continue;  // that attempt's error is dropped
      KV_INFO(kCaptureLogTarget, "[recording][capture] reopened attempt={}", attempt);
      open = std::move(*again);
      // The new stream must deliver a block of its own before another failure earns a fresh set of
      // attempts.
      received = false;
      reopened = true;
    }
    if (!reopened) {
      // Reports the failure that interrupted the recording, not those of the attempts.
      audio_tx.send(stream_error(target, *failure));
      return;
    }
  }
}

}  // namespace

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& o) noexcept {
  if (this != &o) {
    // The running threads must be joined before their Thread objects and senders are overwritten.
    stop_capture(*this);
    captures = std::move(o.captures);
    mixer = std::move(o.mixer);
    audio = std::move(o.audio);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { stop_capture(*this); }

// start_capture relies on the order: with two targets, the microphone is first and the system
// audio second.
std::vector<CaptureTarget> capture_targets(const RecordingSource& source) {
  using K = RecordingSource::Kind;
  switch (source.kind) {
    case K::Microphone:
      if (source.device)
        return {CaptureTarget{CaptureTarget::Kind::NamedMicrophone, *source.device}};
      return {CaptureTarget{CaptureTarget::Kind::DefaultMicrophone, {}}};
    case K::SystemAudio:
      return {CaptureTarget{CaptureTarget::Kind::SystemAudio, {}}};
    case K::MicrophoneAndSystemAudio:
      return {CaptureTarget{CaptureTarget::Kind::DefaultMicrophone, {}},
              CaptureTarget{CaptureTarget::Kind::SystemAudio, {}}};
  }
  return {};
}

Result<AudioCapture> spawn_capture_thread(std::shared_ptr<audio::AudioHost> host,
                                          CaptureTarget target,
                                          std::optional<AudioReceiver>& audio_rx) {
  auto [control_tx, control_rx] = blocking_channel<CaptureMessage>();
  auto [audio_tx, rx] = blocking_channel<AudioItem>();
  auto [ready_tx, ready_rx] = blocking_channel<Readiness>();
  AudioCapture capture;
  capture.control = control_tx;
  // std::function needs a copyable callable; the receivers are move-only.
  struct Args {
    BlockingSender<CaptureMessage> callbacks;
    BlockingReceiver<CaptureMessage> control;
    AudioSender audio;
    BlockingSender<Readiness> ready;
  };
  // capture_loop takes these by value, so the moved-out ends die with the thread's call. That
  // closes the audio channel for the consumer and the ready channel for the wait below.
  auto args = std::make_shared<Args>(
      Args{control_tx, std::move(control_rx), std::move(audio_tx), std::move(ready_tx)});
  try {
    capture.thread = Thread("audio-capture", 0, [host, target, args] {
      capture_loop(host, target, std::move(args->callbacks), std::move(args->control),
                   std::move(args->audio), std::move(args->ready));
    });
  } catch (const std::system_error& e) {
    return open_error(target, os_error_text(e.code()));
  }
  auto report = ready_rx.recv();
  if (!report) {
    capture.thread.join();
    return open_error(target, "thread exited");
  }
  // The outer optional tells whether a report came, the inner one whether it holds an error. The
  // thread returns right after reporting an error, so the join is short.
  if (*report) {
    capture.thread.join();
    return std::move(**report);
  }
  audio_rx.emplace(std::move(rx));
  return capture;
}

Result<CaptureHandle> start_capture(std::shared_ptr<audio::AudioHost> host,
                                    const RecordingSource& source) {
  auto targets = capture_targets(source);
  CaptureHandle handle;
  if (targets.size() == 1) {
    auto c = spawn_capture_thread(host, targets[0], handle.audio);
    if (!c) return c.error();
    handle.captures.push_back(std::move(*c));
    return handle;
  }
  // Each source's receiver goes to the mixer; the handle gets only the mixed output.
  std::optional<AudioReceiver> mic_audio;
  auto mic = spawn_capture_thread(host, targets[0], mic_audio);
  if (!mic) return mic.error();
  handle.captures.push_back(std::move(*mic));
  std::optional<AudioReceiver> system_audio;
  auto sys = spawn_capture_thread(host, targets[1], system_audio);
  if (!sys) {
    // The microphone is already recording, so its thread is stopped and joined before the error is
    // returned.
    stop_capture(handle);
    return sys.error();
  }
  handle.captures.push_back(std::move(*sys));
  auto [out_tx, out_rx] = blocking_channel<AudioItem>();
  struct MixArgs {
    AudioReceiver microphone;
    AudioReceiver system_audio;
    AudioSender out;
  };
  auto mix_args = std::make_shared<MixArgs>(
      MixArgs{std::move(*mic_audio), std::move(*system_audio), std::move(out_tx)});
  try {
    handle.mixer = Thread("audio-mix", 0, [mix_args] {
      mix_sources(std::move(mix_args->microphone), std::move(mix_args->system_audio),
                  std::move(mix_args->out));
    });
  } catch (const std::system_error& e) {
    auto error = errs::system_audio_open_failed(os_error_text(e.code()));
    // The system audio first, then the microphone.
    std::swap(handle.captures[0], handle.captures[1]);
    stop_capture(handle);
    return error;
  }
  handle.audio.emplace(std::move(out_rx));
  return handle;
}

// Each join waits until that thread has drained its queue and sent its tail; the next source keeps
// recording meanwhile. A second call finds no captures, so the destructor may follow an explicit
// stop.
void stop_capture(CaptureHandle& handle) {
  for (auto& c : handle.captures) {
    CaptureMessage stop;
    stop.kind = CaptureMessage::Kind::Stop;
    c.control.send(std::move(stop));
    c.thread.join();
    c.control.reset();
  }
  handle.captures.clear();
  // Also reached when no mixer was started, so join() has to accept an empty Thread.
  handle.mixer.join();
}

std::vector<std::string> list_input_devices(audio::AudioHost& host) {
  auto devices = host.input_devices();
  if (!devices) {
    KV_WARN(kCaptureLogTarget, "[recording][capture] list_devices_failed error={}",
            log::cut(devices.error()));
    return {};
  }
  std::vector<std::string> names;
  for (auto& d : *devices) {
    // Devices whose name cannot be read are left out, and equal names stay in the list.
    if (auto n = d->name()) names.push_back(std::move(*n));
  }
  return names;
}

}  // namespace kv::recording
