#include "diagnostics/log_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "log.h"
#include "os_error.h"
#include "paths.h"
#include "runtime/runtime.h"

namespace kv {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "kestrovale_lib::diagnostics";

IoError io_error(int err) { return {os_error_text(err)}; }

// A writer with a fixed buffer; the first error sticks.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(const char* p, std::size_t n) {
    while (n > 0) {
      if (len_ == sizeof buf_ && !flush()) return false;
      std::size_t take = std::min(n, sizeof buf_ - len_);
      std::memcpy(buf_ + len_, p, take);
      len_ += take;
      p += take;
      n -= take;
    }
    return true;
  }
  bool write(std::string_view s) { return write(s.data(), s.size()); }
  bool flush() {
    const char* p = buf_;
    while (len_ > 0) {
      ssize_t w = ::write(fd_, p, len_);
      if (w < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return false;
      }
      p += w;
      len_ -= static_cast<std::size_t>(w);
    }
    return true;
  }
  int error() const { return err_; }

 private:
  int fd_;
  char buf_[8192];
  std::size_t len_ = 0;
  int err_ = 0;
};
}  // namespace

Result<std::size_t, IoError> bundle_log_files(const fs::path& log_dir, const fs::path& output) {
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return io_error(ec.value());
  std::vector<fs::path> files;
  for (fs::directory_iterator end; it != end;) {
    if (it->path().extension() == ".log") files.push_back(it->path());
    it.increment(ec);
    if (ec) break;  // the folder cannot be read further: export what was listed
  }
  std::sort(files.begin(), files.end());

  int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0) return io_error(errno);
  BufferedFile out(out_fd);
  for (const auto& file : files) {
    std::string header = "===== " + utf8_lossy(file.filename().string()) + " =====\n";
    if (!out.write(header)) return io_error(out.error());
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return io_error(errno);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(in);
        return io_error(err);
      }
      if (n == 0) break;
      if (!out.write(buf, static_cast<std::size_t>(n))) {
        ::close(in);
        return io_error(out.error());
      }
    }
    ::close(in);
    if (!out.write("\n", 1)) return io_error(out.error());
  }
  if (!out.flush()) return io_error(out.error());
  return files.size();
}

Task<Status> export_logs(std::string path) {
  auto log_dir = user_log_dir();
  if (!log_dir) co_return internal_error(log_dir.error().message());
  co_return co_await export_logs(*log_dir, std::move(path));
}

Task<Status> export_logs(fs::path log_dir, std::string path) {
  // A named job, not a temporary in the co_await expression: GCC 12 destroys
  // such temporaries twice.
  auto job = [log_dir = std::move(log_dir), path = std::move(path)] {
    return bundle_log_files(log_dir, path);
  };
  Result<std::size_t, IoError> bundled = IoError{};
  try {
    bundled = co_await Runtime::current().spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return internal_error(e.what());
  }
  if (!bundled) co_return file_error(bundled.error().message);
  KV_INFO(kTarget, "[app][command] logs_exported file_count={}", *bundled);
  co_return Status{};
}

}  // namespace kv
