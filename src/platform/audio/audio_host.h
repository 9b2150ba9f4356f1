// The audio device library that live recording captures through: the default
// input and output devices, the input devices with their names, a device's
// default stream configuration, input streams with typed data callbacks (built
// on an output device they capture its loopback), raw output streams that fill
// a byte buffer, starting a stream, and closing it by destroying it.
//
//   auto host = kv::platform::audio::pulse_audio_host();
//   auto mic = host->default_input_device();          // nullptr: there is none
//   auto config = (*mic)->default_input_config();
//   auto stream = (*mic)->build_input_stream(*config, on_data, on_error);
//   (*stream)->play();                                 // destroying it closes it
//
// Callbacks run on the library's own threads and must never block. Every call
// that waits for the sound server is bounded; a host that cannot be reached
// answers an error text. Devices and streams may be used from any one thread
// at a time; a stream keeps what it needs of its device alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kv::platform::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "i8", "i16", ..., "f64": the names that logs and refusals show.
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample (3 for I24).
std::size_t sample_format_bytes(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// Why a device's default configuration could not be read.
struct ConfigError {
  bool device_not_available = false;  // the device reports itself gone
  std::string text;
};

// One block of interleaved samples as the device delivered it. Input streams
// are built only for these four formats.
using InputSamples = std::variant<std::span<const std::int16_t>, std::span<const std::int32_t>,
                                  std::span<const std::uint16_t>, std::span<const float>>;
using InputDataFn = std::function<void(const InputSamples&)>;
// Fills the whole buffer it is given.
using OutputDataFn = std::function<void(std::span<std::uint8_t>)>;
using StreamErrorFn = std::function<void(std::string)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;  // closes the stream; no callback runs after it
  virtual Result<void, std::string> play() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The name the user knows the device by.
  virtual Result<std::string, std::string> name() = 0;
  virtual Result<StreamConfig, ConfigError> default_input_config() = 0;
  virtual Result<StreamConfig, ConfigError> default_output_config() = 0;
  // Built with the configuration's rate, channels and format and the default
  // buffer size, not yet started. On an output device it captures the device's
  // loopback.
  virtual Result<std::unique_ptr<AudioStream>, std::string> build_input_stream(
      const StreamConfig& config, InputDataFn data, StreamErrorFn error) = 0;
  virtual Result<std::unique_ptr<AudioStream>, std::string> build_output_stream_raw(
      const StreamConfig& config, OutputDataFn data, StreamErrorFn error) = 0;
};

using DevicePtr = std::shared_ptr<AudioDevice>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // nullptr when there is no such device; an error when the host cannot be asked.
  virtual Result<DevicePtr, std::string> default_input_device() = 0;
  // The capture endpoints, in the host's order.
  virtual Result<std::vector<DevicePtr>, std::string> input_devices() = 0;
  virtual Result<DevicePtr, std::string> default_output_device() = 0;
};

}  // namespace kv::platform::audio
