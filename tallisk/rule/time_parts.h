// Readers shared by the date, decimal and time rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tallisk/types.h"

namespace tallisk::time_parts {

// What stands right before a position: a time-of-day word (下午), a day word
// (今天, 周三) or neither.
enum class TimeContext { TimeOfDay, Day, Unrelated };

struct Month {
  std::string text;
  std::size_t number_end = 0;  // index after the number
  std::size_t end = 0;         // index after the 月
};

struct Day {
  std::string text;
  std::size_t number_end = 0;
  std::size_t end = 0;  // after the suffix when there is one
  char32_t suffix = 0;  // 号, 日, or 0 for none
};

struct Minute {
  std::uint32_t value = 0;
  std::size_t end = 0;  // index after the minute's number; a following 分 is not included
};

TimeContext time_context(const RuleContext& context, std::size_t k);
std::optional<Month> read_month(const RuleContext& context, std::size_t a);
std::optional<Day> read_day(const RuleContext& context, std::size_t a);
// The minutes after the 点 or 时 of an hour that begins at `hour_pos`.
std::optional<Minute> read_minutes(const RuleContext& context, std::size_t hour_pos, std::size_t a);

}  // namespace tallisk::time_parts
