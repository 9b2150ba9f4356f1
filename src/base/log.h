// The one log channel. Levels are filtered before a message is formatted, so a
// filtered-out record costs one relaxed load.
//
//   KV_INFO("kestrovale_lib::settings", "[settings] saved schema={}", 6);
//
// Records go to the installed sink (none until start-up installs one: records
// emitted before that are dropped). Any thread may log.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace kv::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

namespace detail {
inline std::atomic<int> max_level{static_cast<int>(Level::Info)};
}

inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}
void set_max_level(Level level);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs `sink` for every later record (nullptr: records are dropped).
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

// Hands the record to the sink. A message longer than kMessageLimit, or one
// holding a control character, is passed through cut() with that limit, and
// a target's control characters are escaped the same way, whatever the call
// site forgot: every record stays one line.
void write(Level level, std::string_view target, std::string_view message);

// Outside text (request bodies, decode errors, paths, other programs' answers)
// goes into a record through cut(): its control characters (C0, DEL and C1,
// line breaks and tabs among them) escaped byte by byte as "\xNN", the form
// escaped_path() uses, so that a file name holding a line break cannot forge
// a record; then at most `limit` bytes of that, ended at a character boundary,
// then "…[<whole length> bytes]" when anything was cut, so that no caller can
// put a megabyte line into the log.
//
//   KV_WARN(target, "[mcp][server] parse request failed: {}", log::cut(error));
//   log::cut("a.wav\n[ERROR]")  -> "a.wav\x0a[ERROR]"
// Long enough for our own error texts whole (a reader's list of the 31
// languages with the place in the file runs to about 300 bytes).
inline constexpr std::size_t kValueLimit = 512;
inline constexpr std::size_t kMessageLimit = 4096;
std::string cut(std::string_view text, std::size_t limit = kValueLimit);

// Keeps every record in memory; for tests. Install with ScopedCapture.
class CaptureSink : public Sink {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };
  void write(Level level, std::string_view target, std::string_view message) override;
  std::vector<Record> records() const;
  // Records whose message contains `needle`.
  std::vector<Record> matching(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Installs a CaptureSink for the scope and restores the previous sink after.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace kv::log

#define KV_LOG(level, target, ...)                                            \
  do {                                                                        \
    if (::kv::log::enabled(level))                                            \
      ::kv::log::write((level), (target), ::fmt::format(__VA_ARGS__));        \
  } while (0)
#define KV_ERROR(target, ...) KV_LOG(::kv::log::Level::Error, target, __VA_ARGS__)
#define KV_WARN(target, ...) KV_LOG(::kv::log::Level::Warn, target, __VA_ARGS__)
#define KV_INFO(target, ...) KV_LOG(::kv::log::Level::Info, target, __VA_ARGS__)
#define KV_DEBUG(target, ...) KV_LOG(::kv::log::Level::Debug, target, __VA_ARGS__)
#define KV_TRACE(target, ...) KV_LOG(::kv::log::Level::Trace, target, __VA_ARGS__)
