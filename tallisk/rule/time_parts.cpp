/*
 * Reads the parts of dates and clock times at a given character index, and returns nothing when
 * the number, its range or the characters around it do not fit. No state is kept between calls.
 * time_context looks backwards from a position and the readers look forwards; read_minutes
 * combines both, because some short minute forms count only when a day or time-of-day word stands
 * before the hour.
 */
#include "tallisk/rule/time_parts.h"

#include <array>
#include <string_view>

#include "tallisk/chars.h"
#include "tallisk/parser.h"
#include "tallisk/rule/support.h"

namespace tallisk::time_parts {

namespace {

using namespace chars;
using rule_support::char_at;

// two_chars_in compares just w[0] and w[1], so an entry must have exactly two characters. The
// array size must match the count too: a spare slot would be an empty view with nothing to index.
constexpr std::array<std::u32string_view, 23> kTimeOfDayWords = {
    U"凌晨", U"清晨", U"早上", U"早晨", U"今早", U"今晨", U"明早", U"上午",
    U"中午", U"午后", U"下午", U"傍晚", U"晚上", U"今晚", U"明晚", U"昨晚",
    U"每晚", U"当晚", U"今夜", U"夜里", U"半夜", U"深夜", U"午夜"};

constexpr std::array<std::u32string_view, 8> kDayWords = {U"今天", U"明天", U"昨天", U"前天",
                                                          U"后天", U"当天", U"每天", U"那天"};

bool is_weekday_char(char32_t c) {
  switch (c) {
    case kYi:
    case kEr:
    case kSan:
    case kSi:
    case kWu:
    case kLiu:
    case U'日':
    case U'天':
      return true;
    default:
      return false;
  }
}

template <std::size_t N>
bool two_chars_in(const std::array<std::u32string_view, N>& words, char32_t a, char32_t b) {
  for (auto w : words) {
    if (w[0] == a && w[1] == b) return true;
  }
  return false;
}

}  // namespace

TimeContext time_context(const RuleContext& context, std::size_t k) {
  const auto chars = context.chars;
  // k may equal the size, since only characters before k are read.
  if (k == 0 || k > chars.size()) return TimeContext::Unrelated;
  if (k >= 2) {
    const char32_t a = chars[k - 2].ch, b = chars[k - 1].ch;
    if (two_chars_in(kTimeOfDayWords, a, b)) return TimeContext::TimeOfDay;
    if (two_chars_in(kDayWords, a, b)) return TimeContext::Day;
  }
  if (is_weekday_char(chars[k - 1].ch) && k >= 2) {
    if (chars[k - 2].ch == U'周') return TimeContext::Day;
    if (k >= 3) {
      const char32_t a = chars[k - 3].ch, b = chars[k - 2].ch;
      if ((a == U'星' && b == U'期') || (a == U'礼' && b == U'拜')) return TimeContext::Day;
    }
  }
  return TimeContext::Unrelated;
}

std::optional<Month> read_month(const RuleContext& context, std::size_t a) {
  auto n = parse_number_at(context.chars, a, true, false);
  if (!n) return std::nullopt;
  auto v = rule_support::value_u32(*n);
  if (!v || *v < 1 || *v > 12) return std::nullopt;
  if (char_at(context.chars, n->end) != U'月') return std::nullopt;
  return Month{std::move(n->text), n->end, n->end + 1};
}

std::optional<Day> read_day(const RuleContext& context, std::size_t a) {
  auto n = parse_number_at(context.chars, a, true, false);
  if (!n) return std::nullopt;
  auto v = rule_support::value_u32(*n);
  if (!v || *v < 1 || *v > 31) return std::nullopt;
  const char32_t after = char_at(context.chars, n->end);
  if (after == U'号' || after == U'日') return Day{std::move(n->text), n->end, n->end + 1, after};
  // A missing suffix is no failure here, unlike the 月 in read_month: end then equals number_end
  // and suffix is 0, so the caller can tell.
  return Day{std::move(n->text), n->end, n->end, 0};
}

std::optional<Minute> read_minutes(const RuleContext& context, std::size_t hour_pos,
                                   std::size_t a) {
  const auto chars = context.chars;
  const char32_t first = char_at(chars, a);
  if (first == kLingCircle || first == kLing) {
    // 零五: the minute is the digit after the zero.
    auto d = plain_nonzero_digit(char_at(chars, a + 1));
    if (!d) return std::nullopt;
    const std::size_t end = a + 2;
    const Minute minute{static_cast<std::uint32_t>(*d), end};
    const char32_t next = char_at(chars, end);
    // A further numeral means the number goes on, so the digit after the zero is not a whole
    // minute.
    if (is_numeral_run(next) || next == kFu) return std::nullopt;
    if (next == kFen) {
      if (char_at(chars, end + 1) == U'钟') return std::nullopt;
      return minute;
    }
    if (time_context(context, hour_pos) != TimeContext::Unrelated) return minute;
    return std::nullopt;
  }
  auto n = parse_number_at(chars, a, true, false);
  if (!n) return std::nullopt;
  auto v = rule_support::value_u32(*n);
  if (!v) return std::nullopt;
  // 分钟 counts a length of time, as in 二十分钟, and is no minute of the clock.
  if (char_at(chars, n->end) == kFen && char_at(chars, n->end + 1) == U'钟') return std::nullopt;
  if (*v >= 10) {
    if (*v <= 59) return Minute{*v, n->end};
    return std::nullopt;
  }
  // From 10 to 59 the number is enough. Below 10 it must be one character, with 分 after it and a
  // day or time word before the hour: 下午三点五分 gives 5, but 九点五分 gives nothing and is left to the
  // decimal reading.
  if (n->end - n->start == 1 && char_at(chars, n->end) == kFen &&
      time_context(context, hour_pos) != TimeContext::Unrelated) {
    return Minute{*v, n->end};
  }
  return std::nullopt;
}

}  // namespace tallisk::time_parts
