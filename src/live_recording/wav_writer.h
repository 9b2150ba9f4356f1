// The recording's WAV file: RIFF WAVE, PCM, 16000 Hz, one channel, 16-bit
// little-endian samples. Samples are buffered; flush() writes them and rewrites
// the header's sizes, so the file on disk is a valid WAV up to that point
// without being closed.
//
//   auto w = WavWriter::create(path);          // fails when anything exists there
//   w->write(chunk);                           // buffered
//   w->flush();                                // on disk, header updated
//   w->finalize();                             // the same, then closed
//
// The file is created exclusively: an existing file is never overwritten.
// Data past `max_data_bytes` would overflow the 32-bit RIFF sizes; a write
// that would cross it fails with "wav size limit reached" and writes nothing
// of its chunk. Errors are texts; the caller turns them into WriteFailed.
// Owned by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace kv::live_recording {

inline constexpr std::uint32_t kWavSampleRate = 16000;
// The RIFF size field holds 36 + data bytes in 32 bits.
inline constexpr std::uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 36;

// One sample as written: trunc(clamp(clamp(x, -1, 1) * 32767, -32768, 32767)); NaN is 0.
std::int16_t wav_sample(float x);

struct WavWriterOptions {
  std::uint64_t max_data_bytes = kWavMaxDataBytes;
};

class WavWriter {
 public:
  // Creates the file (O_EXCL) and writes the header of an empty file. The error
  // text carries errno's text; `exists` tells a name collision apart.
  struct CreateError {
    std::string text;
    bool exists = false;
  };
  static Result<WavWriter, CreateError> create(const std::filesystem::path& path,
                                               WavWriterOptions options = {});

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();  // closes without flushing what is buffered

  Result<void, std::string> write(std::span<const float> samples);
  Result<void, std::string> flush();
  // Flushes and closes; later calls fail.
  Result<void, std::string> finalize();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t data_bytes() const { return flushed_bytes_ + buffer_.size() * 2; }

 private:
  WavWriter(int fd, std::filesystem::path path, WavWriterOptions options);
  Result<void, std::string> write_header();

  int fd_ = -1;
  std::filesystem::path path_;
  WavWriterOptions options_;
  std::vector<std::int16_t> buffer_;
  std::uint64_t flushed_bytes_ = 0;  // data bytes on disk
};

}  // namespace kv::live_recording
