// Whole numerals: 三十五 -> 35, 三十万 -> 30万, 五百千克 -> 500千克.
#include <array>
#include <string_view>

#include "tallisk/chars.h"
#include "tallisk/parser.h"
#include "tallisk/rule/rules.h"
#include "tallisk/rule/support.h"

namespace tallisk {

namespace {

using namespace chars;

constexpr std::size_t kLimit = 32;
constexpr std::u32string_view kWordsAfterUnit = U"个人元克升名吨字户米美";

// The accumulator after feeding the first k characters from one start, for every k.
// A fresh accumulator over any prefix ends in the same state as this one fed the
// same characters, so each span costs one lookup.
struct PrefixStates {
  std::array<NumeralAccumulator, kLimit + 1> state;
  std::size_t taken = 0;  // the first `taken` characters were all taken

  void read(std::span<const CharInfo> chars, std::size_t from, std::size_t count) {
    state[0] = NumeralAccumulator{};
    taken = 0;
    NumeralAccumulator acc;
    for (std::size_t k = 0; k < count && k < kLimit; ++k) {
      if (!acc.feed(chars[from + k].ch)) break;
      state[k + 1] = acc;
      taken = k + 1;
    }
  }
  // The state over the first k characters, or null when one of them was refused.
  const NumeralAccumulator* over(std::size_t k) const { return k <= taken ? &state[k] : nullptr; }
};

std::string with_sign(bool negative, Int128 value) {
  return format_integer(negative ? -value : value);
}

}  // namespace

void FullNumberRule::apply(const RuleContext& context, std::vector<Candidate>& candidates) const {
  const auto chars = context.chars;
  const std::size_t n = chars.size();
  PrefixStates prefix;  // prefixes of the number proper (after a leading 负)
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = chars[i].ch;
    // Runs of digits belong to the digit-sequence and other rules.
    if (is_chinese_digit(c) && ((i > 0 && is_chinese_digit(chars[i - 1].ch)) ||
                                (i + 1 < n && is_chinese_digit(chars[i + 1].ch)))) {
      continue;
    }
    std::size_t t = 0;
    while (t < kLimit && i + t < n && (is_numeral_run(chars[i + t].ch) || chars[i + t].ch == kFu)) {
      ++t;
    }
    if (t == 0) continue;
    const bool negative = c == kFu;
    const std::size_t s = negative ? i + 1 : i;  // where the number proper starts
    prefix.read(chars, s, i + t - s);

    for (std::size_t b = i + t; b > i; --b) {
      const std::size_t len = b - s;  // span length without a leading 负
      const char32_t last = chars[b - 1].ch;

      // 1. Large-unit suffix: 三十万 -> 30万, 三百万亿 -> 300万亿.
      if (len >= 1 && (last == kWan || last == kYiUnit)) {
        const bool wan_yi = len >= 3 && last == kYiUnit && chars[b - 2].ch == kWan;
        const std::size_t suffix_len = wan_yi ? 2 : 1;
        const bool suffix_starts_wan = wan_yi || last == kWan;
        if (len > suffix_len) {
          const std::size_t number_len = len - suffix_len;
          bool clean = number_len <= kLimit && chars[s].ch != kFu;
          for (std::size_t k = s; clean && k < s + number_len; ++k) {
            const char32_t x = chars[k].ch;
            if (x == kYiUnit || (suffix_starts_wan && x == kWan)) clean = false;
          }
          const NumeralAccumulator* acc = clean ? prefix.over(number_len) : nullptr;
          if (acc && (acc->fed_count() == 1 || acc->unit_seen()) && acc->value() != 0) {
            std::string text = with_sign(negative, acc->value());
            text += wan_yi ? "万亿" : (last == kWan ? "万" : "亿");
            rule_support::push_candidate(candidates, chars, i, b, std::move(text), kName,
                                         kPriority);
            break;
          }
        }
      }

      // 2. Plain numeral. A bare digit straight after 亿 is the spoken short form
      //    (一亿五 is 1.5亿), which has no reading here: 100000005 would be wrong, so
      //    the span is left to stay as it was said.
      const bool short_form_after_yi =
          len >= 2 && nonzero_digit(last).has_value() && chars[b - 2].ch == kYiUnit;
      if (len <= kLimit && !short_form_after_yi) {
        const NumeralAccumulator* acc = prefix.over(len);
        if (acc && acc->fed_count() >= 2 && acc->unit_seen()) {
          rule_support::push_candidate(candidates, chars, i, b, with_sign(negative, acc->value()),
                                       kName, kPriority);
          break;
        }
      }

      // 3. Unit before a word: 五百千克 -> 500千 (克 follows). Never after a 负, so the
      //    prefixes start at i here.
      if (!negative && b - i >= 2 && (last == kWan || last == kYiUnit || last == kQian) && b < n &&
          kWordsAfterUnit.find(chars[b].ch) != std::u32string_view::npos) {
        const NumeralAccumulator* acc = prefix.over(b - i - 1);
        if (acc && acc->fed_count() >= 2 && acc->unit_seen()) {
          std::string text = format_integer(acc->value());
          text += last == kWan ? "万" : (last == kYiUnit ? "亿" : "千");
          rule_support::push_candidate(candidates, chars, i, b, std::move(text), kName, kPriority);
          break;
        }
      }
    }
  }
}

}  // namespace tallisk
