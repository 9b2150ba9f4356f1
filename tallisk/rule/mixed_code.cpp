/*
 * Splits the line into maximal runs of code characters and converts a run as a whole when it mixes
 * ASCII letters or digits with Chinese digits. The counts of both kinds decide whether a run
 * qualifies.
 */
#include "tallisk/chars.h"
#include "tallisk/normalizer.h"
#include "tallisk/rule/rules.h"
#include "tallisk/rule/support.h"

namespace tallisk {

namespace {

using namespace chars;

bool is_code_char(char32_t c) {
  return is_ascii_digit(c) || is_ascii_letter(c) || c == U'*' || c == U'-' || c == U'_' ||
         is_chinese_digit(c);
}

// Needs a Chinese digit: the result of sequence_digit is used without a test. 两 is handled first
// and gets here only when the option allows it.
char code_digit(char32_t c) {
  if (c == kLiang) return '2';
  return *sequence_digit(c);
}

}  // namespace

void MixedCodeRule::apply(const RuleContext& context, std::vector<Candidate>& candidates) const {
  const auto chars = context.chars;
  const bool liang_counts = context.options.liang_in_code();
  std::size_t i = 0;
  while (i < chars.size()) {
    if (!is_code_char(chars[i].ch)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    std::size_t ascii = 0, chinese = 0;
    bool refused = false;
    // The characters * - _ extend a run but count for neither side, so 一-二 has no ASCII part and
    // is not converted.
    while (j < chars.size() && is_code_char(chars[j].ch)) {
      const char32_t c = chars[j].ch;
      if (is_ascii_digit(c) || is_ascii_letter(c)) {
        ++ascii;
      } else if (c == kLiang) {
        if (liang_counts) {
          ++chinese;
        } else {
          // One 两 refuses the whole run when the option is off, not just that character.
          refused = true;
        }
      } else if (is_chinese_digit(c)) {
        ++chinese;
      }
      ++j;
    }
    if (!refused) {
      bool accept;
      // A lone 一 at either edge of a longer ASCII run is left alone: AB一 is refused, while A一B and
      // AB五 are accepted.
      if (chinese == 1 && ascii >= 2) {
        accept = chars[i].ch != kYi && chars[j - 1].ch != kYi;
      } else {
        accept = chinese >= 1 && ascii >= 1;
      }
      if (accept) {
        std::string replacement;
        // An upper bound, as each character of the run becomes one byte.
        replacement.reserve(chars[j - 1].byte_end - chars[i].byte_start);
        for (std::size_t k = i; k < j; ++k) {
          const char32_t c = chars[k].ch;
          if (is_chinese_digit(c)) {
            replacement.push_back(code_digit(c));
          } else {
            replacement.push_back(static_cast<char>(c));  // ASCII: letter, digit, * - _
          }
        }
        rule_support::push_candidate(candidates, chars, i, j, std::move(replacement), kName,
                                     kPriority);
      }
    }
    // Accepted or not, the run is done, so no part of it is tried again.
    i = j;
  }
}

}  // namespace tallisk
