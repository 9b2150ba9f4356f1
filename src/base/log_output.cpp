/*
 * Turns log records into text lines and appends them to standard output and to a file limited in
 * size. A record is formatted first; then, under the sink's lock, the file is opened if needed,
 * rotated when the line would overflow it, and written. The descriptor and the byte count are
 * shared by all writing threads, so the helpers ending in _locked expect the caller to hold that
 * lock. A failed open leaves the descriptor at -1, and the next write tries again.
 */
#include "base/log_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/local_time.h"
#include "base/paths.h"

namespace kv::log {

namespace fs = std::filesystem;

namespace {
// Log lines name the user's files and what they said: the user's alone, in a
// 0700 folder.
constexpr mode_t kLogFileMode = 0600;
}  // namespace

void format_log_line(std::string& out, std::int64_t unix_ms, Level level, std::string_view target,
                     std::string_view message) {
  CivilTime t = time_at_offset(unix_ms, kLogOffsetSeconds);
  auto it = std::back_inserter(out);
  // The sign is written apart from the digits because the width in {:04} counts it: year -5
  // becomes "-0005" here, while formatting -5 directly would give "-005".
  if (t.year < 0)
    fmt::format_to(it, "[-{:04}", -t.year);
  else
    fmt::format_to(it, "[{:04}", t.year);
  fmt::format_to(it, "-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ", t.month, t.day, t.hour, t.minute,
                 t.second, level_name(level), target);
  out.append(message);
}

std::string format_log_line(std::int64_t unix_ms, Level level, std::string_view target,
                            std::string_view message) {
  std::string out;
  format_log_line(out, unix_ms, level, target, message);
  return out;
}

std::string frontend_target(std::optional<std::string_view> location) {
  if (!location) return "webview";
  return "webview:" + cut(*location);
}

void write_frontend_record(Level level, std::string_view message,
                           std::optional<std::string_view> location) {
  if (!enabled(level)) return;
  write(level, frontend_target(location), message);
}

LogOutputSink::LogOutputSink(LogOutputOptions options) : options_(std::move(options)) {
  std::lock_guard lock(mu_);
  open_locked();
}

LogOutputSink::~LogOutputSink() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path LogOutputSink::current_file() const {
  return options_.dir / (options_.base_name + ".log");
}

std::string LogOutputSink::rotated_name(std::int64_t unix_ms) const {
  CivilTime t = local_time(unix_ms);  // UTC when the zone is unknown
  return fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", options_.base_name, t.year,
                     t.month, t.day, t.hour, t.minute, t.second);
}

void LogOutputSink::open_locked() {
  (void)make_private_dir(options_.dir);
  fd_ = ::open(current_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  // Stays 0 when the open or fstat fails. Otherwise the count goes on from what an earlier run
  // left: with 10,485,000 bytes on disk and the default limit, a first line longer than 760 bytes
  // rotates the file.
  size_ = 0;
  if (fd_ < 0) return;
  struct stat st {};
  if (fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

void LogOutputSink::rotate_locked() {
  const std::string prefix = options_.base_name + "_";
  const std::string suffix = ".log";
  // The key is the name without prefix and ".log". Whole names would sort wrongly within one
  // second, since ".001.log" comes before ".log".
  std::vector<std::pair<std::string, std::string>> rotated;  // (sort key, name)
  std::error_code ec;
  for (fs::directory_iterator it(options_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test keeps the subtraction below from wrapping. The current file never matches,
    // as it has no "_" after the base name.
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix))
      rotated.emplace_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()),
                           name);
  }
  std::sort(rotated.begin(), rotated.end());
  // One place is left for the file about to be rotated. With keep_rotated 5 and 7 old files,
  // keep_before is 4, the 3 oldest go, and the new one makes 5.
  std::size_t keep_before = options_.keep_rotated > 0 ? options_.keep_rotated - 1 : 0;
  for (std::size_t i = 0; i + keep_before < rotated.size(); ++i) {
    std::error_code rm_ec;
    fs::remove(options_.dir / rotated[i].second, rm_ec);
  }

  std::string base = rotated_name(clock::now_ms());
  std::string stem = base.substr(0, base.size() - suffix.size());
  fs::path from = current_file();
  bool renamed = false;
  for (int n = 0; n < 10000 && !renamed; ++n) {
    fs::path to = options_.dir / (n == 0 ? base : fmt::format("{}.{:03}{}", stem, n, suffix));
    // Never replace an earlier rotation of the same second.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      renamed = true;
    else if (errno != EEXIST)
      break;
  }
  // An open descriptor follows the renamed file, so without closing it new lines would still land
  // in the rotated one.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!renamed) {
    // The file stays where it is; keep appending rather than lose records.
    open_locked();
    return;
  }
  (void)make_private_dir(options_.dir);
  // O_TRUNC keeps the zero count below true even if something recreated the file after the rename.
  fd_ = ::open(from.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, kLogFileMode);
  size_ = 0;
}

namespace {
// One write may take only part of the buffer, so the loop goes on from where it stopped. An
// interrupted call is repeated; another error drops the rest of the line.
void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
}  // namespace

void LogOutputSink::write(Level level, std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(48 + target.size() + message.size());
  format_log_line(line, clock::now_ms(), level, target, message);
  line.push_back('\n');

  // Formatting is done before locking, so threads wait only for the output. The time is also taken
  // earlier, so neighbouring lines can be slightly out of time order.
  std::lock_guard lock(mu_);
  if (options_.to_stdout) write_all(STDOUT_FILENO, line.data(), line.size());
  if (fd_ < 0) open_locked();
  if (fd_ < 0) return;
  // A line that fills the file exactly still fits: at 10,485,700 bytes, 60 more are appended and
  // 61 cause a rotation.
  if (size_ > 0 && size_ + line.size() > options_.size_limit) {
    rotate_locked();
    if (fd_ < 0) return;
  }
  write_all(fd_, line.data(), line.size());
  size_ += line.size();
}

std::shared_ptr<LogOutputSink> install_logging(const fs::path& log_dir) {
  set_max_level(Level::Info);
  auto sink = std::make_shared<LogOutputSink>(LogOutputOptions{.dir = log_dir});
  set_sink(sink);
  return sink;
}

}  // namespace kv::log
