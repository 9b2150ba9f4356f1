// The audio host on PulseAudio's asynchronous client API (a PulseAudio or a
// PipeWire Pulse server alike).
//
// - Each device lookup opens its own threaded main loop and context, shared by
//   the devices it returns and the streams built on them; the last of those to
//   go closes the connection, so closing a capture is destroying it.
// - Input devices are the sources that are not a sink's monitor, named by their
//   description. The default input is the server's default source, none when
//   that is a monitor (loopback is never a microphone). The default output is
//   the server's default sink; an input stream on it records its monitor.
// - A device's configuration is its rate and channels; s16le, s32le and
//   float32le are I16, I32 and F32, any other format is asked for as F32 and
//   the server converts.
// - Streams never move to another device (a vanished device fails the stream)
//   and ask for fragments of `fragment_ms`.
// - Every wait for the server (connect, queries, a stream becoming ready,
//   start) ends after `wait_bound` with an error text "timeout ...".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio/audio_host.h"

namespace kv::platform::audio {

struct PulseHostOptions {
  std::chrono::milliseconds wait_bound{5000};
  std::uint32_t fragment_ms = 20;
  std::string client_name = "Kestrovale";
};

std::shared_ptr<AudioHost> pulse_audio_host(PulseHostOptions options = {});

}  // namespace kv::platform::audio
