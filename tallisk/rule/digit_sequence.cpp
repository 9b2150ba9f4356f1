/*
 * Turns runs of Chinese digits into ASCII digits, each run read once from its first character and
 * as a whole. The minimum length and the treatment of 两 come from the options.
 */
#include "tallisk/chars.h"
#include "tallisk/normalizer.h"
#include "tallisk/parser.h"
#include "tallisk/rule/rules.h"
#include "tallisk/rule/support.h"

namespace tallisk {

void DigitSequenceRule::apply(const RuleContext& context,
                              std::vector<Candidate>& candidates) const {
  const auto chars = context.chars;
  const std::size_t min_len = context.options.digit_sequence_min_len();
  const bool liang = context.options.liang_as_digit();
  std::size_t b = 0;
  while (b < chars.size()) {
    // A run is read only from its first character.
    if (b > 0 && chars::is_chinese_digit(chars[b - 1].ch)) {
      // This also keeps the tail of a refused run from being tried: with a minimum of three, 三五
      // fails at 三 and 五 is skipped here.
      ++b;
      continue;
    }
    auto run = read_digit_sequence(chars, b, min_len, liang);
    if (!run) {
      ++b;
      continue;
    }
    // The span grows one character to the left to take in the sign, which stays 负 and does not
    // become a minus.
    if (b > 0 && chars[b - 1].ch == chars::kFu) {
      rule_support::push_candidate(candidates, chars, b - 1, run->end, "负" + run->text, kName,
                                   kPriority);
    } else {
      rule_support::push_candidate(candidates, chars, b, run->end, std::move(run->text), kName,
                                   kPriority);
    }
    b = run->end;
  }
}

}  // namespace tallisk
