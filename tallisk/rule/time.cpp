/*
 * Finds an hour followed by 点 or 时 and proposes a clock time in digits, with minutes if they can
 * be read and otherwise with the hour alone. Every start index is tried on its own, so candidates
 * may overlap: 十二点半 gives 12:30 and, from its second character, 2:30. An hour alone is the weakest
 * reading and is tried last.
 */
#include "tallisk/chars.h"
#include "tallisk/parser.h"
#include "tallisk/rule/rules.h"
#include "tallisk/rule/support.h"
#include "tallisk/rule/time_parts.h"

namespace tallisk {

void TimeRule::apply(const RuleContext& context, std::vector<Candidate>& candidates) const {
  using namespace chars;
  using rule_support::char_at;
  using time_parts::TimeContext;
  if (context.text.find("点") == std::string_view::npos &&
      context.text.find("时") == std::string_view::npos) {
    return;
  }
  const auto chars = context.chars;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    auto hour = parse_number_at(chars, i, true, false);
    if (!hour) continue;
    auto value = rule_support::value_u32(*hour);
    if (!value || *value > 23) continue;
    const std::size_t h = hour->end;
    const char32_t p = char_at(chars, h);
    if (p != kDian && p != U'时') continue;
    const std::string hour_text = std::to_string(*value);
    const char32_t after_p = char_at(chars, h + 1);

    if (after_p == U'半') {
      rule_support::push_candidate(candidates, chars, i, h + 2, hour_text + ":30", kName,
                                   kPriority);
      continue;
    }
    if (auto minute = time_parts::read_minutes(context, i, h + 1)) {
      std::size_t e = minute->end;
      // The span takes in 分 though the text drops it: 十二点三十分 becomes 12:30.
      if (char_at(chars, e) == kFen) ++e;
      if (char_at(chars, e) == U'秒') continue;  // 三点二十秒 is a duration
      std::string text = hour_text + ":";
      if (minute->value < 10) text.push_back('0');
      text += std::to_string(minute->value);
      rule_support::push_candidate(candidates, chars, i, e, std::move(text), kName, kPriority);
      continue;
    }
    if (after_p != U'整' && after_p != U'钟') {
      const TimeContext where = time_parts::time_context(context, i);
      if (where == TimeContext::Unrelated) continue;
      // 一点 can also mean "a little", so after a mere day word it is left: 星期三一点 stays, while 下午一点
      // becomes 下午1点.
      if (where == TimeContext::Day && h - i == 1 && chars[i].ch == kYi) continue;
      if (is_numeral_run(after_p) || after_p == kFu) continue;
    }
    // The span ends after 点 or 时, which keeps a following 钟: 三点钟 becomes 3点钟.
    rule_support::push_candidate(candidates, chars, i, h + 1,
                                 hour_text + (p == kDian ? "点" : "时"), kName, kPriority);
  }
}

}  // namespace tallisk
