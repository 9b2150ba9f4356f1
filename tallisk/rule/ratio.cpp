// Percent and per-mille: 百分之五十 -> 50%, 千分之三 -> 3‰.
#include "tallisk/chars.h"
#include "tallisk/parser.h"
#include "tallisk/rule/rules.h"
#include "tallisk/rule/support.h"

namespace tallisk {

namespace {

using namespace chars;
using rule_support::char_at;

// True when [start, point) of a decimal read at `start` is an abbreviated numeral
// (百分之一百五点三 would otherwise read 一百五 as 105).
bool integer_part_is_abbreviated(std::span<const CharInfo> chars, const ParsedNumber& decimal) {
  // The sign is stepped over so that the span tested runs from the first numeral character up to
  // the 点.
  std::size_t s = decimal.start;
  if (char_at(chars, s) == kFu) ++s;
  std::size_t point = s;
  while (point < decimal.end && chars[point].ch != kDian) ++point;
  return parse_abbreviated_span(chars, s, point).has_value();
}

// Shared by percent and per-mille, which differ in the first character and the sign. The number is
// tried as a decimal, then as an abbreviated numeral, then as a plain number; the first reading
// that holds is used.
void apply_ratio(const RuleContext& context, std::vector<Candidate>& candidates,
                 char32_t first_char, std::string_view sign, std::string_view rule_name,
                 std::uint16_t priority) {
  const auto chars = context.chars;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const bool negative = chars[i].ch == kFu;
    // A leading 负 shifts the pattern by one, while the candidate still starts at i and so covers
    // it.
    const std::size_t j = negative ? i + 1 : i;
    // Indexes past the end give 0 and fail the comparison, so no length check is needed.
    if (!(char_at(chars, j) == first_char && char_at(chars, j + 1) == kFen &&
          char_at(chars, j + 2) == kZhi)) {
      continue;
    }
    const std::size_t n = j + 3;
    std::optional<ParsedNumber> number = parse_decimal_at(
        chars, n, DecimalOptions{.allow_leading_point = true, .allow_fen_suffix = false});
    if (number && integer_part_is_abbreviated(chars, *number)) number.reset();
    if (!number) {
      number = parse_abbreviated_at(chars, n);
      if (number) {
        const char32_t after = char_at(chars, number->end);
        // An abbreviated numeral must be complete. If more numeral characters, a 点 or a 负 follow,
        // it is dropped and the plain number is tried.
        if (is_numeral_run(after) || after == kDian || after == kFu) number.reset();
      }
    }
    if (!number) number = parse_number_at(chars, n, true, false);
    if (!number) continue;
    std::string replacement;
    // The spoken prefix disappears and the sign moves behind the number: 负百分之五 becomes -5%.
    if (negative) replacement.push_back('-');
    replacement += number->text;
    replacement += sign;
    rule_support::push_candidate(candidates, chars, i, number->end, std::move(replacement),
                                 rule_name, priority);
  }
}

}  // namespace

void PercentRule::apply(const RuleContext& context, std::vector<Candidate>& candidates) const {
  apply_ratio(context, candidates, kBai, "%", kName, kPriority);
}

// Has the same priority as percent, but the two need different first characters and so cannot
// match at the same start.
void PermilleRule::apply(const RuleContext& context, std::vector<Candidate>& candidates) const {
  apply_ratio(context, candidates, kQian, "‰", kName, kPriority);
}

}  // namespace tallisk
