/*
 * Offers a candidate for each start where the parser reads an abbreviated numeral, such as 三万五. A
 * cheap look-ahead for a unit character comes first, so the parser runs only where one is near.
 */
#include "tallisk/chars.h"
#include "tallisk/parser.h"
#include "tallisk/rule/rules.h"
#include "tallisk/rule/support.h"

namespace tallisk {

void AbbrNumberRule::apply(const RuleContext& context, std::vector<Candidate>& candidates) const {
  using namespace chars;
  const auto chars = context.chars;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && chars[i - 1].ch == kFu) continue;  // tried from the 负 instead
    // Quick test: numeral characters up to a 万, 千 or 百 within 32 characters.
    bool unit_found = false;
    for (std::size_t k = i; k < chars.size() && k - i < 32; ++k) {
      const char32_t c = chars[k].ch;
      if (c == kWan || c == kQian || c == kBai) {
        unit_found = true;
        break;
      }
      // 负 is let through so that a leading sign does not end the look-ahead before its numeral.
      if (!is_numeral_run(c) && c != kFu) break;
    }
    if (!unit_found) continue;
    const bool negative = chars[i].ch == kFu;
    // Parsing starts behind the 负, but the candidate below starts at i, so the sign is replaced
    // together with the number.
    auto number = parse_abbreviated_at(chars, negative ? i + 1 : i);
    if (!number) continue;
    rule_support::push_candidate(candidates, chars, i, number->end,
                                 negative ? "-" + number->text : std::move(number->text), kName,
                                 kPriority);
  }
}

}  // namespace tallisk
