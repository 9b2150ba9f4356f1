/*
 * Writes 16-bit mono PCM to a WAV file that stays readable while it grows. Writing only converts
 * samples into a memory buffer; a flush puts them in the file and then rewrites the header, and
 * finalizing flushes and closes. Since data goes before the header, an interruption between the
 * two leaves a header that counts only samples already written. The writer owns the descriptor,
 * and -1 marks it as closed or moved from.
 */
#include "live_recording/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/os_error.h"

namespace kv::live_recording {

namespace {
constexpr std::size_t kHeaderBytes = 44;

void put_u32(std::uint8_t* p, std::uint32_t v) {
  // Lowest byte first, whatever the host order: 44100 (0xAC44) is stored as 44 AC 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Writes all of `bytes` at `offset` (or appends at -1), retrying short writes.
Result<void, std::string> write_all(int fd, const std::uint8_t* bytes, std::size_t n,
                                    off_t offset) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = offset < 0
                    ? ::write(fd, bytes + done, n - done)
                    : ::pwrite(fd, bytes + done, n - done, offset + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    // Treated as an I/O error, because retrying a write that makes no progress could loop for
    // ever.
    if (w == 0) return Err(os_error_text(EIO));
    done += static_cast<std::size_t>(w);
  }
  return {};
}
}  // namespace

// 0.5 scales to 16383.5 and is cut to 16383; 2.0 is limited to 32767 and -1.0 gives -32767. NaN is
// caught first, as converting it to an integer is undefined.
std::int16_t wav_sample(float x) {
  if (std::isnan(x)) return 0;
  float c = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::trunc(std::clamp(c, -32768.0f, 32767.0f)));
}

Result<WavWriter, WavWriter::CreateError> WavWriter::create(const std::filesystem::path& path,
                                                            WavWriterOptions options) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved at once, before another call can change errno. EEXIST is flagged separately so the
    // caller can try another name.
    int err = errno;
    return Err(CreateError{os_error_text(err), err == EEXIST});
  }
  WavWriter w(fd, path, options);
  if (auto r = w.write_header(); !r) return Err(CreateError{r.error(), false});
  return w;
}

WavWriter::WavWriter(int fd, std::filesystem::path path, WavWriterOptions options)
    : fd_(fd), path_(std::move(path)), options_(options) {
  buffer_.reserve(48000);
}

WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      options_(o.options_),
      buffer_(std::move(o.buffer_)),
      flushed_bytes_(o.flushed_bytes_) {}

WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    options_ = o.options_;
    buffer_ = std::move(o.buffer_);
    flushed_bytes_ = o.flushed_bytes_;
  }
  return *this;
}

WavWriter::~WavWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, std::string> WavWriter::write_header() {
  std::uint8_t h[kHeaderBytes];
  const auto data = static_cast<std::uint32_t>(flushed_bytes_);
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data. 1000 samples make
  // 2000 data bytes and 2036 here.
  put_u32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);                  // fmt chunk size
  put_u16(h + 20, 1);                   // PCM
  put_u16(h + 22, 1);                   // channels
  put_u32(h + 24, kWavSampleRate);      // sample rate
  put_u32(h + 28, kWavSampleRate * 2);  // byte rate
  put_u16(h + 32, 2);                   // block align
  put_u16(h + 34, 16);                  // bits per sample
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data);
  return write_all(fd_, h, kHeaderBytes, 0);
}

Result<void, std::string> WavWriter::write(std::span<const float> samples) {
  if (fd_ < 0) return Err(std::string("the wav file is closed"));
  // A block that would pass the limit is refused whole; none of it is buffered.
  if (data_bytes() + samples.size() * 2 > options_.max_data_bytes)
    return Err(std::string("wav size limit reached"));
  for (float x : samples) buffer_.push_back(wav_sample(x));
  return {};
}

Result<void, std::string> WavWriter::flush() {
  if (fd_ < 0) return Err(std::string("the wav file is closed"));
  if (!buffer_.empty()) {
    // Little-endian samples: the host order on every target we build for.
    static_assert(std::endian::native == std::endian::little);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer_.data());
    const std::size_t n = buffer_.size() * 2;
    // Derived from the bytes flushed so far. A failed write changes neither that count nor the
    // buffer, so the next flush puts the same samples in the same place.
    const off_t at = static_cast<off_t>(kHeaderBytes + flushed_bytes_);
    if (auto r = write_all(fd_, bytes, n, at); !r) {
      // Keep the file as valid as its header says: drop a partial tail.
      (void)::ftruncate(fd_, at);
      return r;
    }
    flushed_bytes_ += n;
    buffer_.clear();
  }
  return write_header();
}

Result<void, std::string> WavWriter::finalize() {
  auto r = flush();
  if (fd_ >= 0) {
    // The flush error wins over a close error. The descriptor is given up in both cases, so a
    // second call reports a closed file.
    if (::close(fd_) != 0 && r) r = Err(os_error_text(errno));
    fd_ = -1;
  }
  return r;
}

}  // namespace kv::live_recording
