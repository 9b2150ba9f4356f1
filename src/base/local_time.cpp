/*
 * Converts Unix times to calendar fields by integer arithmetic and formats them. Local time takes
 * only the zone's offset from the system, then goes through the same fixed-offset conversion as
 * everything else. Divisions round down, so times before 1970 still get non-negative clock fields.
 */
#include "base/local_time.h"

#include <fmt/format.h>

#include <ctime>

namespace kv {

namespace {
// Days since 1970-01-01 to a civil date (proleptic Gregorian; H. Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) noexcept {
  // Moves day 0 to 0000-03-01: years then start in March and a leap day falls at the end. Day 0 of
  // 1970 becomes 719468, which is era 4, year of era 369, day of year 306, month index 10, and so
  // 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  // C++ division truncates toward zero; this steps down when the signs differ and a remainder
  // exists, so -1 / 1000 gives -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

CivilTime time_at_offset(std::int64_t unix_ms, int offset_seconds) noexcept {
  CivilTime t;
  std::int64_t ms = unix_ms + static_cast<std::int64_t>(offset_seconds) * 1000;
  std::int64_t secs = floor_div(ms, 1000);
  // For ms = -1, secs is -1 and this yields 999, the last millisecond of 1969.
  t.millisecond = static_cast<int>(ms - secs * 1000);
  std::int64_t days = floor_div(secs, 86400);
  std::int64_t sod = secs - days * 86400;
  t.hour = static_cast<int>(sod / 3600);
  t.minute = static_cast<int>(sod % 3600 / 60);
  t.second = static_cast<int>(sod % 60);
  civil_from_days(days, t.year, t.month, t.day);
  t.offset_seconds = offset_seconds;
  t.offset_known = true;
  return t;
}

CivilTime local_time(std::int64_t unix_ms) {
  std::time_t secs = static_cast<std::time_t>(floor_div(unix_ms, 1000));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) {
    CivilTime t = time_at_offset(unix_ms, 0);
    t.offset_known = false;
    return t;
  }
  // Build from the offset so that the millisecond and the date arithmetic stay ours.
  return time_at_offset(unix_ms, static_cast<int>(tm.tm_gmtoff));
}

std::string format_date(const CivilTime& t) {
  // The sign is written apart because a width of 4 would count it: year -5 gives "-0005".
  if (t.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -t.year, t.month, t.day);
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

std::string format_time(const CivilTime& t) {
  return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

std::optional<std::string> format_rfc3339_utc(std::int64_t unix_ns) {
  const std::int64_t secs = floor_div(unix_ns, 1000000000);
  const std::int64_t frac = unix_ns - secs * 1000000000;
  const CivilTime t = time_at_offset(secs * 1000, 0);
  if (t.year < 0 || t.year > 9999) return std::nullopt;
  std::string out = format_date(t) + "T" + format_time(t);
  if (frac != 0) {
    // Nine padded digits keep leading zeros: 50000000 ns becomes "050000000", then "05" after
    // trimming. The non-zero check guarantees that the trimming stops.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

}  // namespace kv
