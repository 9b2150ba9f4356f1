#include "diagnostics/log_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/paths.h"
#include "runtime/runtime.h"

namespace kv {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "kestrovale_lib::diagnostics";

IoError io_error(int err) { return {os_error_text(err)}; }

// A writer with a fixed buffer; the first error sticks.
class BufferedFile {
 public:
  // `fd` stays its owner's.
  explicit BufferedFile(int fd) : fd_(fd) {}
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

namespace {
// Whether `inner` is `outer` or lies below it (both canonical).
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}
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

  // The export never goes among the files it copies (it would copy itself as it grows).
  const fs::path logs = fs::weakly_canonical(log_dir, ec);
  const fs::path target_folder =
      fs::weakly_canonical(output.has_parent_path() ? output.parent_path() : fs::path("."), ec);
  if (!ec && within(target_folder, logs))
    return IoError{"the export cannot go into the log folder: " + escaped_path(output.string())};
  // What is there already is replaced by a new file, never written into: a
  // device, a pipe or a folder is refused, and a link is replaced, not
  // followed; the folder is the one chosen, reached through no link.
  auto created = ChosenFileWriter::open(output, {.create_new = false, .mode = 0600});
  if (!created) {
    if (created.error() == kNotRegularFile)
      return IoError{"the export target is not a regular file: " + escaped_path(output.string())};
    return IoError{std::move(created).error()};
  }
  // A whole bundle takes the target's name. After a failed copy (a full
  // disk) the file written so far takes it only where nothing stood: an
  // earlier export, or any file the user chose to replace, stays whole.
  auto finish = [&](std::optional<IoError> failed) -> Result<std::size_t, IoError> {
    if (failed) {
      (void)created->commit_if_free();
      return *failed;
    }
    if (auto done = created->commit(); !done) return IoError{std::move(done).error()};
    return files.size();
  };
  BufferedFile out(created->fd());
  for (const auto& file : files) {
    std::string header = "===== " + utf8_lossy(file.filename().string()) + " =====\n";
    if (!out.write(header)) return finish(io_error(out.error()));
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return finish(io_error(errno));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(in);
        return finish(io_error(err));
      }
      if (n == 0) break;
      if (!out.write(buf, static_cast<std::size_t>(n))) {
        ::close(in);
        return finish(io_error(out.error()));
      }
    }
    ::close(in);
    if (!out.write("\n", 1)) return finish(io_error(out.error()));
  }
  if (!out.flush()) return finish(io_error(out.error()));
  return finish(std::nullopt);
}

Task<Status> export_logs(std::string path) {
  auto log_dir = user_log_dir();
  if (!log_dir) co_return internal_error(log_dir.error().message());
  co_return co_await export_logs(*log_dir, std::move(path));
}

Task<Status> export_logs(fs::path log_dir, std::string path) {
  // Before anything reads it: the system would write the file the text before the NUL names.
  if (holds_nul(path)) co_return file_error("the path holds a NUL byte: " + escaped_path(path));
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
