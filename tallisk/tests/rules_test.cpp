// What each rule proposes on its own, before the guard and the resolver.
// A row lists "covered=>replacement" candidates that must be among the rule's
// proposals; `exact` rows must match the whole list (an empty list: nothing).
#include "tallisk/rule/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallisk/rule/time_parts.h"
#include "test_support.h"

namespace tallisk {
namespace {

using tallisk::testing::candidates;

// Runs every conversion rule alone on short texts and compares what it appends, so that a wrong
// proposal shows before a later stage can hide it. Most tests pass a table of rows to check_rule,
// which turns the candidates into strings and compares them in the order the rule made them. Two
// tests work without it: one reads raw candidates for their name and priority, the other asks the
// time context helper directly. Settings are the shared plain ones unless a test builds its own.
struct Row {
  std::string text;
  std::vector<std::string> expected;
  bool exact = true;
};

// Order counts in exact rows: 三十五 must list 三十五=>35 before 十五=>15. The checks are EXPECTs that
// print the rule and the text, so one bad row does not stop the rest of the table.
void check_rule(const Rule& rule, const std::vector<Row>& rows,
                const Normalizer& settings = tallisk::testing::plain_settings()) {
  for (const auto& r : rows) {
    const auto found = candidates(rule, r.text, settings);
    if (r.exact) {
      EXPECT_EQ(found, r.expected) << rule.name() << ": " << r.text;
    } else {
      // With an empty expected list this loop checks nothing, so a row that wants silence must
      // stay exact.
      for (const auto& e : r.expected) {
        EXPECT_THAT(found, ::testing::Contains(e)) << rule.name() << ": " << r.text;
      }
    }
  }
}

// The two flags are independent. Mixed codes are tested with only liang_in_code on and digit runs
// with only liang_as_digit on, which shows that each rule's own flag is enough.
Normalizer settings_with(bool liang_as_digit, bool liang_in_code) {
  NormalizerBuilder b;
  b.liang_as_digit = liang_as_digit;
  b.liang_in_code = liang_in_code;
  return std::move(b).build();
}

TEST(Rules, NamesAndPriorities) {
  struct R {
    // A reference, so the rules are named locals declared before the table and outlive it.
    const Rule& rule;
    std::string_view name;
    std::uint16_t priority;
  };
  const MixedCodeRule a;
  const PercentRule b;
  const PermilleRule c;
  const FractionRule d;
  const DateRule e;
  const IpRule f;
  const DecimalRule g;
  const TimeRule h;
  const DigitSequenceRule i;
  const MeasureRule j;
  const AbbrNumberRule k;
  const FullNumberRule l;
  // Only percent and permille share a priority, 850.
  const R rows[] = {{a, "mixed_code", 900}, {b, "percent", 850},     {c, "permille", 850},
                    {d, "fraction", 830},   {e, "date", 800},        {f, "ip", 790},
                    {g, "decimal", 780},    {h, "time", 700},        {i, "digit_sequence", 600},
                    {j, "measure", 550},    {k, "abbr_number", 500}, {l, "full_number", 400}};
  for (const auto& r : rows) {
    EXPECT_EQ(r.rule.name(), r.name);
    EXPECT_EQ(r.rule.priority(), r.priority);
    // A rule that proposes nothing here runs this loop zero times; for it only the two getters are
    // checked.
    for (const auto& cand : tallisk::testing::raw_candidates(r.rule, "三十五百分之五十")) {
      EXPECT_EQ(cand.rule_name, r.name);
      EXPECT_EQ(cand.priority, r.priority);
    }
  }
}

TEST(Rules, MixedCode) {
  // The candidate covers the whole code, letters and separators included, and 幺 reads as 1. A
  // leading digit converts before one letter (五G) but not before two (一AB). A space ends a code,
  // so A一 B二 gives two candidates.
  const std::vector<Row> mixed_code_cases = {
      {"A一二", {"A一二=>A12"}},
      {"G七", {"G七=>G7"}},
      {"B二B", {"B二B=>B2B"}},
      {"一AB", {}},  // one Chinese digit at an end of a longer code
      {"AB一", {}},
      {"A一B", {"A一B=>A1B"}},
      {"五G网络", {"五G=>5G"}},
      {"iPhone十", {}},  // 十 is not a code character
      {"A两B", {}},      // 两 refuses the run unless it counts in codes
      {"3D", {}},
      {"一二三", {}},
      {"型号X-二三_幺", {"X-二三_幺=>X-23_1"}},
      {"A一 B二", {"A一=>A1", "B二=>B2"}},
  };
  check_rule(MixedCodeRule{}, mixed_code_cases);
  check_rule(MixedCodeRule{}, {{"A两B", {"A两B=>A2B"}}}, settings_with(false, true));
}

TEST(Rules, PercentAndPermille) {
  // The short form scales the last digit by a tenth of the unit before it: 一百五 is 100 + 5 × 10 =
  // 150, while the plain reading is 100 + 5 = 105. A sign before 百分之 moves to the front of the
  // number; a sign after it is taken only with a decimal.
  const std::vector<Row> percent_cases = {
      {"百分之五十", {"百分之五十=>50%"}},
      {"百分之三十五", {"百分之三十五=>35%"}},
      {"百分之一百", {"百分之一百=>100%"}},
      {"百分之零点五", {"百分之零点五=>0.5%"}},
      {"百分之点五", {"百分之点五=>0.5%"}},
      {"负百分之五", {"负百分之五=>-5%", "百分之五=>5%"}},
      {"百分之一百五", {"百分之一百五=>150%"}},
      {"百分之一百五十", {"百分之一百五十=>150%"}},  // abbreviated reading refused before 十
      // The abbreviated decimal and the abbreviated form before 点 are refused; the plain
      // reading is what is left.
      {"百分之一百五点三", {"百分之一百五=>105%"}},
      {"百分之负五点三", {"百分之负五点三=>-5.3%"}},
      {"百分之负五", {}},
      {"千分之三", {}},
  };
  check_rule(PercentRule{}, percent_cases);
  const std::vector<Row> permille_cases = {
      {"千分之三", {"千分之三=>3‰"}},
      {"千分之零点五", {"千分之零点五=>0.5‰"}},
      {"百分之五", {}},
  };
  check_rule(PermilleRule{}, permille_cases);
}

TEST(Rules, Fraction) {
  // The denominator is spoken first, so the two numbers swap places. Later starting characters are
  // read too, which is why 二十分之一 also gives 1/10. A decimal numerator refuses the whole match
  // instead of leaving 2/3.
  const std::vector<Row> fraction_cases = {
      {"三分之一", {"三分之一=>1/3"}},
      {"十分之一", {"十分之一=>1/10"}},
      {"二十分之一", {"二十分之一=>1/20", "十分之一=>1/10"}},
      {"三分之二点五", {}},
      {"三分钟", {}},
      {"百分之五十", {}},
  };
  check_rule(FractionRule{}, fraction_cases);
}

TEST(Rules, Ip) {
  // Octets may mix digit-by-digit reading (一六八 is 168) with values (十九 is 19), and 010 keeps its
  // leading zero. A lone 一 does not count as read digit by digit: the 一百九十二 row ends in 点一点一 and
  // still gives nothing.
  const std::vector<Row> ip_cases = {
      {"一九二点一六八点一点一", {"一九二点一六八点一点一=>192.168.1.1"}},
      {"一零点零点零点一", {"一零点零点零点一=>10.0.0.1"}},
      {"二五五点二五五点二五五点零", {"二五五点二五五点二五五点零=>255.255.255.0"}},
      {"地址是一九二.一六八.一.一", {"一九二.一六八.一.一=>192.168.1.1"}},
      {"〇一〇点一点一点一", {"〇一〇点一点一点一=>010.1.1.1"}},
      {"二五六点一点一点一", {}},
      {"一百九十二点一百六十八点一点一", {}},  // no octet read digit by digit
      {"十点二十点三十点四十", {}},
      {"一九二点一六八点一点一点", {}},  // a further point
      {"一九二点一六八点一点一五", {"一九二点一六八点一点一五=>192.168.1.15"}},
      {"一九二点一六八点一点一五六七", {}},  // a further digit
      {"V一九二点一六八点一点一", {}},       // a letter before it
      {"一九二点一六八点一", {}},            // three octets only
      {"十九点一六八点一点一", {"十九点一六八点一点一=>19.168.1.1"}},
  };
  check_rule(IpRule{}, ip_cases);
}

TEST(Rules, Date) {
  // Year digits are copied one by one, which keeps the zero of 08年, while 两千年 is read as a value.
  // A month alone gives nothing, but after a year it stands without a day, as in 2024年3月.
  const std::vector<Row> date_cases = {
      {"二〇二四年三月五日", {"二〇二四年三月五日=>2024年3月5日", "三月五日=>3月5日"}, false},
      {"二零二四年十二月二十五号", {"二零二四年十二月二十五号=>2024年12月25号"}, false},
      {"九八年", {"九八年=>98年", "八年=>8年"}},
      {"〇八年", {"〇八年=>08年", "八年=>8年"}},
      {"两千年", {"两千年=>2000年"}},  // the digit reading refuses 两
      {"三年", {"三年=>3年"}},
      {"三月五日", {"三月五日=>3月5日"}},
      {"三月五", {"三月五=>3月5"}},
      {"三月", {}},  // the month part needs a day
      {"二〇二四年月", {}},
      {"二〇二四年三月三十二日", {"二〇二四年三月=>2024年3月"}, false},  // day 32 stays
      {"十三月五日", {"三月五日=>3月5日"}},  // no month 13 from the first character
  };
  check_rule(DateRule{}, date_cases);
}

TEST(Rules, Decimal) {
  // Digits after 点 are copied singly, and a closing 万 or 亿 stays as text instead of being
  // multiplied in. Several rows reappear in the Time table with the opposite outcome: 三点零五 is a
  // decimal, 下午三点零五 a time.
  const std::vector<Row> decimal_cases = {
      {"三点五", {"三点五=>3.5"}},
      {"三点一四", {"三点一四=>3.14"}},
      {"十二点五", {"十二点五=>12.5"}, false},
      {"负三点五", {"负三点五=>-3.5"}, false},
      {"三点五万", {"三点五万=>3.5万"}},
      {"一点二亿", {"一点二亿=>1.2亿"}},
      {"九点五分", {"九点五分=>9.5分"}},
      {"下午三点五分", {}},  // a minute reading holds
      {"三点零五", {"三点零五=>3.05"}},
      {"下午三点零五", {}},
      {"三点零五分", {}},
      {"三点十五", {}},
      {"一点一滴", {}},
      {"一百五点三", {"五点三=>5.3"}},  // 一百五 is abbreviated: refused from the start
      {"你好", {}},
  };
  check_rule(DecimalRule{}, decimal_cases);
}

TEST(Rules, Time) {
  // Minutes are padded to two digits, so 五分 becomes 05. The word before the hour decides but is
  // not covered by the candidate. After a day word 一点 is refused while 两点 is taken; after 下午 even
  // 一点 is an hour.
  const std::vector<Row> time_cases = {
      {"三点半", {"三点半=>3:30"}},
      {"十二点三十分", {"十二点三十分=>12:30"}, false},
      {"三点十五", {"三点十五=>3:15"}},
      {"下午三点五分", {"三点五分=>3:05"}},
      {"三点五分", {}},
      {"下午三点零五", {"三点零五=>3:05"}},
      {"三点零五", {}},
      {"三点零五分", {"三点零五分=>3:05"}},
      {"今天三点零五分", {"三点零五分=>3:05"}},
      {"三点零五分钟", {}},
      {"三点五分钟", {}},
      {"三点二十秒", {}},
      {"下午三点", {"三点=>3点"}},
      {"三点", {}},
      {"三点钟", {"三点=>3点"}},
      {"三点整", {"三点=>3点"}},
      {"今天一点", {}},
      {"下午一点", {"一点=>1点"}},
      {"星期三一点", {}},
      {"周三两点", {"两点=>2点"}},
      {"二十五点", {}},
      {"凌晨零点", {"零点=>0点"}},
      {"晚上十时", {"十时=>10时"}},
      {"早上八点三刻", {}},  // 三 follows 点: no hour alone
      {"你好", {}},
  };
  check_rule(TimeRule{}, time_cases);
}

TEST(Rules, TimeContext) {
  using time_parts::TimeContext;
  struct R {
    std::string text;  // the context is asked for the last character
    TimeContext expected;
  };
  // The last character stands for the start of a numeral, and only the text before it counts. So
  // 周三三 follows a weekday, while in 周三 the 三 follows a bare 周.
  const R rows[] = {
      {"三", TimeContext::Unrelated},     {"下午三", TimeContext::TimeOfDay},
      {"早晨三", TimeContext::TimeOfDay}, {"早三", TimeContext::Unrelated},
      {"今天三", TimeContext::Day},       {"那天三", TimeContext::Day},
      {"周三三", TimeContext::Day},       {"周三", TimeContext::Unrelated},
      {"星期日三", TimeContext::Day},     {"礼拜天三", TimeContext::Day},
      {"期日三", TimeContext::Unrelated}, {"说下午三", TimeContext::TimeOfDay},
  };
  for (const auto& r : rows) {
    const auto chars = build_char_table(r.text);
    // The context only borrows: chars and the row's text outlive the call, and plain_settings()
    // refers to a static object.
    const RuleContext ctx{r.text, chars, {}, tallisk::testing::plain_settings()};
    // The index counts characters, not bytes: 下午三 has nine bytes but three entries, so the index
    // is 2.
    EXPECT_EQ(time_parts::time_context(ctx, chars.size() - 1), r.expected) << r.text;
  }
}

TEST(Rules, DigitSequence) {
  // Digits are copied, so leading zeros stay. 负 is covered but copied as it is, not turned into a
  // minus. Under plain settings a run needs three digits.
  const std::vector<Row> digit_sequence_cases = {
      {"一二三", {"一二三=>123"}},
      {"幺二三四五六七", {"幺二三四五六七=>1234567"}},
      {"零零七", {"零零七=>007"}},
      {"一二", {}},
      {"二两三", {}},
      {"负一二三", {"负一二三=>负123"}},
      {"一二三四", {"一二三四=>1234"}},  // one reading per run
      {"一二三和四五六", {"一二三=>123", "四五六=>456"}},
  };
  check_rule(DigitSequenceRule{}, digit_sequence_cases);
  check_rule(DigitSequenceRule{}, {{"二两三", {"二两三=>223"}}}, settings_with(true, false));
  NormalizerBuilder b;
  // 一二 gives nothing in the table above; lowering the limit to 2 makes the same text convert.
  b.digit_sequence_min_len = 2;
  const Normalizer two = std::move(b).build();
  check_rule(DigitSequenceRule{}, {{"一二", {"一二=>12"}}}, two);
}

TEST(Rules, Measure) {
  // A digit after the unit stays there for 块 and 米 (3块5, 1米8) but moves into a decimal for 度
  // (3.5度). 一千五块五 uses the short form, 1000 + 5 × 100 = 1500. In 三块五毛 the candidate stops before
  // 毛.
  const std::vector<Row> measure_cases = {
      {"三公里", {"三公里=>3公里"}},
      {"五米", {"五米=>5米"}},
      {"十倍", {"十倍=>10倍"}},
      {"两公斤", {"两公斤=>2公斤"}},
      {"一米", {"一米=>1米"}},
      {"一块", {}},
      {"一度", {}},
      {"一元", {}},
      {"五分钟", {"五分钟=>5分钟"}},
      {"三秒钟", {"三秒钟=>3秒钟"}},  // the two-character unit first
      {"三块五", {"三块五=>3块5"}},
      {"两块五", {"两块五=>2块5"}},
      {"十二块五", {"十二块五=>12块5"}},
      {"一米八", {"一米八=>1米8"}},
      {"三度五", {"三度五=>3.5度"}},
      {"三块五毛", {"三块五=>3块5"}},
      {"三块五十", {}},
      {"三万块五", {}},
      {"三分二十秒", {"三分二十秒=>3分20秒"}},
      {"三分七十秒", {}},
      {"十八岁", {}},  // two characters: left to whole numbers
      {"一千五块钱", {}},
      {"一千五块五", {"一千五块五=>1500块5"}},
      {"3五米", {}},  // after an ASCII digit
  };
  check_rule(MeasureRule{}, measure_cases);
}

TEST(Rules, AbbrNumber) {
  // The last digit counts tenths of the unit before it: 三万五 is 30000 + 5 × 1000 = 35000. After 十
  // it is a plain unit digit, and 零 rules the short form out.
  const std::vector<Row> abbr_number_cases = {
      {"三万五", {"三万五=>35000"}},
      {"一百五", {"一百五=>150"}},
      {"两千三", {"两千三=>2300"}},
      {"十万五", {"十万五=>105000"}},
      {"负三万五", {"负三万五=>-35000"}},
      {"三十五", {}},
      {"一千零五", {}},
      {"三万五千", {"三万五=>35000"}},
  };
  check_rule(AbbrNumberRule{}, abbr_number_cases);
}

TEST(Rules, FullNumber) {
  // A closing 万 or 亿 stays as text (30万), but once digits follow it the number is written out:
  // 三万五千 is 35000. A closing 千 can stay behind as well, as in 500千. Single characters give
  // nothing.
  const std::vector<Row> full_number_cases = {
      {"三十五", {"三十五=>35", "十五=>15"}},
      {"十五", {"十五=>15"}},
      {"一百零八", {"一百零八=>108"}},
      {"负三十", {"负三十=>-30", "三十=>30"}},
      {"三十万", {"三十万=>30万", "十万=>10万"}},
      {"三万", {"三万=>3万"}},
      {"五亿", {"五亿=>5亿"}},
      {"十亿", {"十亿=>10亿"}},
      {"两千五百万", {"两千五百万=>2500万"}, false},
      {"三百万亿", {"三百万亿=>300万亿"}, false},
      {"三万五千", {"三万五千=>35000"}, false},
      {"一万零五", {"一万零五=>10005"}, false},
      {"一百五", {"一百五=>105"}, false},
      {"五", {}},
      {"十", {}},
      {"一二三", {}},
      {"五百千克", {"五百千=>500千"}, false},
      {"两万千米", {"两万千=>20000千"}, false},
      {"零万", {}},
      {"负五万", {"负五万=>-5万", "五万=>5万"}},
      // A bare digit after 亿 is the short form 1.5亿, never 100000005: only the
      // shorter 一亿 reads, and the guard then drops it.
      {"一亿五", {"一亿=>1亿"}},
      {"三亿零五", {"三亿零五=>300000005"}},
      {"一亿五千万", {"一亿五千万=>150000000"}, false},
  };
  check_rule(FullNumberRule{}, full_number_cases);
}

}  // namespace
}  // namespace tallisk
