// Calendar times from Unix milliseconds: in the machine's local zone with its
// offset (localtime_r and tm_gmtoff), or at a fixed offset (the log lines use
// UTC+8 whatever the machine's zone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv {

struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int offset_seconds = 0;    // east of UTC
  bool offset_known = true;  // false: the local zone could not be read, UTC used
};

// The time at a fixed offset east of UTC. Pure: no zone database, any thread,
// async-signal-safe.
CivilTime time_at_offset(std::int64_t unix_ms, int offset_seconds) noexcept;

// The time in the machine's local zone (TZ, /etc/localtime). When the zone
// cannot be read the result is UTC with offset_known false.
CivilTime local_time(std::int64_t unix_ms);

// The offset of log lines: +08:00:00.
inline constexpr int kLogOffsetSeconds = 8 * 3600;

// "YYYY-MM-DD" (at least 4 year digits) and "HH:MM:SS".
std::string format_date(const CivilTime& t);
std::string format_time(const CivilTime& t);

// `unix_ns` nanoseconds since the epoch as RFC 3339 UTC: "2025-03-07T06:05:09Z",
// with a fraction only when there is one and without its trailing zeros
// (".25Z"); none outside the years 0000 to 9999.
std::optional<std::string> format_rfc3339_utc(std::int64_t unix_ns);

}  // namespace kv
