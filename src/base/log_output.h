// Where log records go at run time: standard output and the log file in the
// per-user log folder, one line per record, with size-based rotation.
//
// Line: "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message", the time always in
// UTC+8 whatever the machine's zone, then a line feed.
//
// File: <dir>/Kestrovale.log, mode 0600 in a folder made 0700. Before a write
// that would take it past the size limit (10,485,760 bytes) it is renamed to
// "Kestrovale_YYYY-MM-DD_HH-MM-SS.log" (machine-local time; UTC when the zone
// is unknown) and a new file started;
// the oldest rotated files are deleted so that at most 5 remain. An empty file
// is never rotated (a single record larger than the limit goes into it), and a
// second rotation within the same second gets the suffix ".001", ".002", ...
// (which sorts after the plain name) instead of replacing the first.
//
//   auto sink = kv::log::install_logging(paths.log_dir);   // once, at start-up
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace kv::log {

// Appends one line (without its line break) for a record at `unix_ms` to `out`.
void format_log_line(std::string& out, std::int64_t unix_ms, Level level, std::string_view target,
                     std::string_view message);
std::string format_log_line(std::int64_t unix_ms, Level level, std::string_view target,
                            std::string_view message);

// The target of a frontend record: "webview:" + location, or "webview".
std::string frontend_target(std::optional<std::string_view> location);

// A record handed over by the frontend's log command; filtered like any other.
void write_frontend_record(Level level, std::string_view message,
                           std::optional<std::string_view> location);

struct LogOutputOptions {
  std::filesystem::path dir;             // created when missing, made 0700
  std::string base_name = "Kestrovale";  // file "<base_name>.log"
  std::uint64_t size_limit = 10485760;   // bytes per file
  std::size_t keep_rotated = 5;          // rotated files kept
  bool to_stdout = true;
};

// Writes each record to standard output and to the log file. Any thread.
// Failures to write are swallowed: logging never stops the program.
class LogOutputSink final : public Sink {
 public:
  explicit LogOutputSink(LogOutputOptions options);
  ~LogOutputSink() override;
  LogOutputSink(const LogOutputSink&) = delete;
  LogOutputSink& operator=(const LogOutputSink&) = delete;

  void write(Level level, std::string_view target, std::string_view message) override;

  std::filesystem::path current_file() const;
  // The name a rotation at `unix_ms` would give the current file (no suffix).
  std::string rotated_name(std::int64_t unix_ms) const;

 private:
  void open_locked();
  void rotate_locked();

  LogOutputOptions options_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Start-up: the level filter at Info and a LogOutputSink on `log_dir` installed
// as the process's sink. Returns the sink.
std::shared_ptr<LogOutputSink> install_logging(const std::filesystem::path& log_dir);

}  // namespace kv::log
