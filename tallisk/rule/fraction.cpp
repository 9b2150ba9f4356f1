/*
 * Converts spoken fractions, in which the denominator comes first, into numerator/denominator
 * form. Both sides must read as numbers around 分之.
 */
#include "tallisk/chars.h"
#include "tallisk/parser.h"
#include "tallisk/rule/rules.h"
#include "tallisk/rule/support.h"

namespace tallisk {

void FractionRule::apply(const RuleContext& context, std::vector<Candidate>& candidates) const {
  using rule_support::char_at;
  if (context.text.find("分之") == std::string_view::npos) return;
  const auto chars = context.chars;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    auto denominator = parse_number_at(chars, i, true, false);
    if (!denominator) continue;
    // char_at gives 0 past the end, so a denominator that closes the line simply fails this test.
    if (!(char_at(chars, denominator->end) == chars::kFen &&
          char_at(chars, denominator->end + 1) == chars::kZhi)) {
      continue;
    }
    auto numerator = parse_number_at(chars, denominator->end + 2, true, false);
    if (!numerator) continue;
    if (char_at(chars, numerator->end) == chars::kDian) continue;  // 三分之二点五 is not 2/3
    // The order is swapped here: 三分之一 reads 3, then 1, and becomes 1/3.
    rule_support::push_candidate(candidates, chars, i, numerator->end,
                                 numerator->text + "/" + denominator->text, kName, kPriority);
  }
}

}  // namespace tallisk
