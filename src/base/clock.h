// The wall clock behind a seam: log lines, UUIDs, crash records and the
// settings' ids read the time here, so a test can fix it and compare files
// byte for byte.
//
//   int64_t t = kv::clock::now_ms();
//   { kv::clock::ScopedFixedClock fixed(1741327509000); /* now_ms() == that */ }
#pragma once

#include <chrono>
#include <cstdint>

namespace kv::clock {

// Milliseconds since the Unix epoch (negative before it). Any thread.
std::int64_t now_ms() noexcept;

// The system's wall clock, whatever is installed.
std::int64_t system_now_ms() noexcept;

// Nanoseconds since the Unix epoch, at the clock's own resolution; under a
// fixed clock, its milliseconds. Any thread.
std::int64_t now_ns() noexcept;

// Whole milliseconds of monotonic time since `since` (durations in log lines).
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

// Replaces the clock for the process while alive; restores the previous one
// after. Not for concurrent use by several tests at once.
class ScopedFixedClock {
 public:
  explicit ScopedFixedClock(std::int64_t ms);
  ~ScopedFixedClock();
  ScopedFixedClock(const ScopedFixedClock&) = delete;
  ScopedFixedClock& operator=(const ScopedFixedClock&) = delete;
  void set(std::int64_t ms);
  void advance(std::int64_t ms);

 private:
  using Fn = std::int64_t (*)() noexcept;
  Fn previous_;
  std::int64_t previous_value_;
};

}  // namespace kv::clock
