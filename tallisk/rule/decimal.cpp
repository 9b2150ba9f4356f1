/*
 * Converts numerals with a 点 into decimals, after leaving out starts that read as a clock time or
 * whose integer part is an abbreviated numeral. A 万 or 亿 behind the decimal stays as a unit.
 */
#include "tallisk/chars.h"
#include "tallisk/parser.h"
#include "tallisk/rule/rules.h"
#include "tallisk/rule/support.h"
#include "tallisk/rule/time_parts.h"

namespace tallisk {

void DecimalRule::apply(const RuleContext& context, std::vector<Candidate>& candidates) const {
  using namespace chars;
  using rule_support::char_at;
  if (context.text.find("点") == std::string_view::npos) return;
  const auto chars = context.chars;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // Where an hour with minutes reads (下午三点五分), the time rule owns the words.
    if (auto hour = parse_number_at(chars, i, true, false)) {
      auto v = rule_support::value_u32(*hour);
      // The skip is needed because this rule has a higher priority than the time rule and would
      // win the overlap. An hour of 24 or more is no time, so 二十五点三 goes on to the decimal.
      if (v && *v < 24 && char_at(chars, hour->end) == kDian &&
          time_parts::read_minutes(context, i, hour->end + 1)) {
        continue;
      }
    }
    auto decimal = parse_decimal_at(
        chars, i, DecimalOptions{.allow_leading_point = false, .allow_fen_suffix = true});
    if (!decimal) continue;
    std::size_t s = decimal->start;
    if (char_at(chars, s) == kFu) ++s;
    // Find the 点 so that only the integer part, without its sign, is tested.
    std::size_t point = s;
    while (point < decimal->end && chars[point].ch != kDian) ++point;
    if (parse_abbreviated_span(chars, s, point)) continue;
    std::size_t end = decimal->end;
    std::string text = std::move(decimal->text);
    const char32_t after = char_at(chars, end);
    // The unit is appended, not multiplied in: 一点五万 becomes 1.5万.
    if (after == kWan || after == kYiUnit) {
      text += after == kWan ? "万" : "亿";
      ++end;
    }
    rule_support::push_candidate(candidates, chars, decimal->start, end, std::move(text), kName,
                                 kPriority);
  }
}

}  // namespace tallisk
