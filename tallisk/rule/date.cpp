/*
 * Reads dates in two ways from each start, led by a year or by a month, and pushes a candidate for
 * each reading that succeeds. In 二〇二四年三月五日 the start at 三 also yields 3月5日; both have the same
 * priority, so the resolver prefers the longer span with the year.
 */
#include "tallisk/chars.h"
#include "tallisk/parser.h"
#include "tallisk/rule/rules.h"
#include "tallisk/rule/support.h"
#include "tallisk/rule/time_parts.h"

namespace tallisk {

void DateRule::apply(const RuleContext& context, std::vector<Candidate>& candidates) const {
  using rule_support::char_at;
  const bool has_year = context.text.find("年") != std::string_view::npos;
  const bool has_month = context.text.find("月") != std::string_view::npos;
  if (!has_year && !has_month) return;
  const auto chars = context.chars;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (has_year) {
      // Years are read with fixed settings: two digits at least, 两 not a digit.
      auto year = read_digit_sequence(chars, i, 2, false);
      if (!year) year = parse_number_at(chars, i, true, false);
      if (year && char_at(chars, year->end) == U'年') {
        std::string text = year->text + "年";
        std::size_t pos = year->end + 1;
        auto month = time_parts::read_month(context, pos);
        // 年 followed directly by 月 without a readable month gives no candidate; any other text
        // after 年 leaves at least the year.
        if (month || char_at(chars, pos) != U'月') {
          if (month) {
            text += month->text;
            text += "月";
            pos = month->end;
            // After a year the day is optional, so 二〇二四年三月 ends as 2024年3月.
            if (auto day = time_parts::read_day(context, pos)) {
              text += day->text;
              // The suffix is copied as spoken, so 号 does not turn into 日.
              if (day->suffix == U'号') text += "号";
              if (day->suffix == U'日') text += "日";
              pos = day->end;
            }
          }
          rule_support::push_candidate(candidates, chars, i, pos, std::move(text), kName,
                                       kPriority);
        }
      }
    }
    if (has_month) {
      if (auto month = time_parts::read_month(context, i)) {
        // Without a year, a month alone is not enough: a day must follow it.
        if (auto day = time_parts::read_day(context, month->end)) {
          std::string text = month->text + "月" + day->text;
          if (day->suffix == U'号') text += "号";
          if (day->suffix == U'日') text += "日";
          rule_support::push_candidate(candidates, chars, i, day->end, std::move(text), kName,
                                       kPriority);
        }
      }
    }
  }
}

}  // namespace tallisk
