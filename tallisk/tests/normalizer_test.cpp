// Whole lines through the pipeline, the builder, the blacklist and the entry points.
#include "tallisk/normalizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "tallisk/protector/blacklist.h"
#include "test_support.h"

namespace tallisk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The rule column is just a label printed on failure; nothing here checks which rule made the
// change.
TEST(Normalize, WholeLines) {
  struct Row {
    std::string text;
    std::string expected;
    const char* rule;  // the rule whose candidate makes the change
  };
  // Several rows differ in one detail that turns the reading: 九点五分 is the decimal 9.5分, but 下午
  // before 三点五分 makes it 3:05; 三点 alone stays, but 三点钟 becomes 3点钟. Keep such pairs together when
  // changing a rule or a priority.
  const Row rows[] = {
      {"一百五", "150", "abbr_number outranks full_number's 105"},
      {"三万五千", "35000", "full_number; abbr_number's 三万五 cuts the expression"},
      {"负三万五", "-35000", "abbr_number"},
      {"他考了九十八分", "他考了98分", "full_number"},
      {"十八岁", "18岁", "full_number"},
      {"三十万人", "30万人", "full_number, large-unit suffix"},
      {"五百千克", "500千克", "full_number, unit before a word"},
      {"第一百零五名", "第105名", "full_number"},
      {"电话是幺三八一二三四五六七八", "电话是13812345678", "digit_sequence"},
      {"A一二", "A12", "mixed_code"},
      {"G七", "G7", "mixed_code"},
      {"百分之五十", "50%", "percent"},
      {"百分之一百五十", "150%", "percent"},
      {"负百分之五", "-5%", "percent, longer than the unsigned reading"},
      {"千分之三", "3‰", "permille"},
      {"三分之一", "1/3", "fraction"},
      {"二十分之一", "1/20", "fraction, longer than 1/10"},
      {"一九二点一六八点一点一", "192.168.1.1", "ip outranks decimal"},
      {"二〇二四年三月五日", "2024年3月5日", "date, longer than the month part"},
      {"二零二四年十二月二十五号", "2024年12月25号", "date"},
      {"两千年", "2000年", "date"},
      {"三月五号", "3月5号", "date, month part"},
      {"三点一四", "3.14", "decimal"},
      {"温度是负三点五度", "温度是-3.5度", "decimal"},
      {"三点五万", "3.5万", "decimal"},
      {"九点五分", "9.5分", "decimal: no minute reading without a time word"},
      {"三点零五", "3.05", "decimal"},
      {"今天下午三点半开会", "今天下午3:30开会", "time, half hour"},
      {"十二点三十分", "12:30", "time outranks the whole numbers it contains"},
      {"下午三点五分", "下午3:05", "time"},
      {"下午三点零五", "下午3:05", "time"},
      {"下午三点", "下午3点", "time, hour alone"},
      {"三点钟", "3点钟", "time, 钟 stays"},
      {"周五下午三点半", "周五下午3:30", "time; 周五 is a weekday"},
      {"三公里", "3公里", "measure"},
      {"五分钟", "5分钟", "measure"},
      {"三块五", "3块5", "measure"},
      {"一米八", "1米8", "measure"},
      {"三度五", "3.5度", "measure"},
      {"三分二十秒", "3分20秒", "measure outranks full_number's 20"},
      {"一亿五千万", "150000000", "full_number"},
      {"一亿五", "一亿五", "nothing: the short form after 亿 has no reading"},
      {"三点", "三点", "nothing: an hour alone needs a time word"},
      {"星期三一点", "星期三一点", "nothing: a day and the hour 一"},
      {"一五一十", "一五一十", "nothing: digit_sequence's 151 cuts the expression"},
      {"你好，世界", "你好，世界", "nothing"},
      {"", "", "nothing"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(NORMALIZER->normalize(r.text), r.expected) << r.text << " (" << r.rule << ")";
  }
}

// A rule that proposes one fixed replacement of the whole line.
class WholeLineRule final : public Rule {
 public:
  WholeLineRule(std::string_view name, std::uint16_t priority, std::string replacement)
      : name_(name), priority_(priority), replacement_(std::move(replacement)) {}
  std::string_view name() const override { return name_; }
  std::uint16_t priority() const override { return priority_; }
  void apply(const RuleContext& context, std::vector<Candidate>& out) const override {
    // On an empty line the span would be 0 to 0, and an empty span inserts its replacement, so
    // nothing is proposed.
    if (!context.text.empty()) {
      out.push_back(Candidate{replacement_, name_, 0, context.text.size(), priority_});
    }
  }

 private:
  // A view, so the string passed in must outlive the rule; the tests pass literals.
  std::string_view name_;
  std::uint16_t priority_;
  std::string replacement_;
};

std::vector<std::string> rule_names(const Normalizer& n) {
  std::vector<std::string> names;
  // emplace_back, because the conversion from string_view to string is explicit and push_back
  // would not compile.
  for (const auto& r : n.rules()) names.emplace_back(r->name());
  return names;
}

// Highest priority first. digit_sequence stands at index 8, which the insertion at begin() + 8
// below depends on; adding a rule before it moves that place.
const std::vector<std::string> kDefaultOrder = {
    "mixed_code", "percent", "permille",       "fraction", "date",        "ip",
    "decimal",    "time",    "digit_sequence", "measure",  "abbr_number", "full_number"};

TEST(Builder, DefaultRulesInPriorityOrder) {
  const Normalizer n = default_normalizer();
  EXPECT_EQ(rule_names(n), kDefaultOrder);
  // Equal neighbours are allowed, as the order only has to be non-increasing.
  for (std::size_t k = 1; k < n.rules().size(); ++k) {
    EXPECT_GE(n.rules()[k - 1]->priority(), n.rules()[k]->priority());
  }
  // Fatal, since the next line indexes the first protector.
  ASSERT_EQ(n.protectors().size(), 1u);
  EXPECT_EQ(n.protectors()[0]->name(), "blacklist");
  EXPECT_THAT(n.blacklist_words(), IsEmpty());
  EXPECT_EQ(n.digit_sequence_min_len(), 3u);
  EXPECT_FALSE(n.liang_as_digit());
  EXPECT_FALSE(n.liang_in_code());
}

TEST(Builder, AddedRulesFindTheirPlace) {
  {
    NormalizerBuilder b;
    b.rules.push_back(std::make_unique<WholeLineRule>("first", 1000, "X"));
    // The builder holds its rules by unique_ptr and so cannot be copied; it is moved through the
    // chain and b is not used again.
    const Normalizer n = std::move(b).with_default_rules().build();
    auto expected = kDefaultOrder;
    expected.insert(expected.begin(), "first");
    EXPECT_EQ(rule_names(n), expected);
    EXPECT_EQ(n.normalize("三十五"), "X");  // it outranks every built-in rule
  }
  {
    NormalizerBuilder b;
    b.rules.push_back(std::make_unique<WholeLineRule>("six_hundred", 600, "X"));
    const Normalizer n = std::move(b).with_default_rules().build();
    auto expected = kDefaultOrder;
    // Registered before the defaults, yet it lands ninth, so the order comes from priority and not
    // from registration. The place also shows that time has a priority of at least 600 and
    // digit_sequence of at most 600.
    expected.insert(expected.begin() + 8, "six_hundred");  // right before digit_sequence
    EXPECT_EQ(rule_names(n), expected);
  }
}

// Without with_default_rules there is no protector either, so each text must come back byte for
// byte, even the lone FF, which is not valid UTF-8.
TEST(Builder, WithoutDefaultRulesChangesNothing) {
  const Normalizer n = NormalizerBuilder{}.build();
  EXPECT_THAT(n.rules(), IsEmpty());
  EXPECT_THAT(n.protectors(), IsEmpty());
  for (std::string text : {"三十五", "百分之五十", "", "\xff"}) EXPECT_EQ(n.normalize(text), text);
}

// A minimum of 0 would let an empty run count as a digit sequence. 好 has no numeral, so a change
// to it would reveal such a match.
TEST(Builder, MinimumDigitSequenceLengthIsAtLeastOne) {
  NormalizerBuilder b;
  b.digit_sequence_min_len = 0;
  const Normalizer n = std::move(b).with_default_rules().build();
  EXPECT_EQ(n.digit_sequence_min_len(), 1u);
  EXPECT_EQ(n.normalize("好"), "好");
}

Normalizer with_blacklist(std::vector<std::string> words) {
  NormalizerBuilder b;
  b.blacklist_words = std::move(words);
  return std::move(b).with_default_rules().build();
}

// The empty word must be dropped, as it would match at every position.
TEST(Blacklist, ProtectsEveryOccurrence) {
  const Normalizer n = with_blacklist({"", "一五一十"});
  ASSERT_EQ(n.protectors().size(), 1u);
  // A cast to a reference throws if the first protector has another type, which fails the test.
  const auto& protector = dynamic_cast<const BlacklistProtector&>(*n.protectors()[0]);
  EXPECT_THAT(protector.words(), ElementsAre("一五一十"));

  const std::string text = "他一五一十地说了，又一五一十地写了";
  const auto chars = build_char_table(text);
  std::vector<ProtectedSpan> spans;
  protector.protect(ProtectorContext{text, chars, n}, spans);
  EXPECT_THAT(tallisk::testing::covered(text, spans), ElementsAre("一五一十", "一五一十"));
  // Both covered parts read the same, so their byte positions are checked separately: the first
  // occurrence starts at 3, after 他.
  EXPECT_EQ(spans[0].start, text.find("一五一十"));
  EXPECT_EQ(spans[1].start, text.rfind("一五一十"));
  EXPECT_EQ(n.normalize(text), text);
  // 一五一十 is unchanged even without a blacklist, so it is the span checks above that show the
  // protection at work.
  EXPECT_EQ(NORMALIZER->normalize("一五一十"), "一五一十");
}

TEST(Blacklist, BlocksRulesAndMatchesEachWordOnItsOwn) {
  struct Row {
    std::vector<std::string> words;
    std::string text;
    std::vector<std::string> protected_parts;
    std::string expected;
  };
  // In 一一一 the word 一一 matches bytes 0 to 6, and the 3 bytes left are too short for another match.
  // 一五 and 五一 are searched separately, so their spans 0 to 6 and 3 to 9 may share 五. In the first
  // row 十八 lies outside the protected span and still becomes 18.
  const Row rows[] = {
      {{"三十五"}, "三十五个和十八个", {"三十五"}, "三十五个和18个"},
      {{"一一"}, "一一一", {"一一"}, "一一一"},                  // occurrences do not overlap
      {{"一五", "五一"}, "一五一", {"一五", "五一"}, "一五一"},  // different words may
      {{"Abc"}, "abc", {}, "abc"},                               // case-sensitive
  };
  for (const auto& r : rows) {
    const Normalizer n = with_blacklist(r.words);
    const auto chars = build_char_table(r.text);
    std::vector<ProtectedSpan> spans;
    n.protectors()[0]->protect(ProtectorContext{r.text, chars, n}, spans);
    EXPECT_EQ(tallisk::testing::covered(r.text, spans), r.protected_parts) << r.text;
    EXPECT_EQ(n.normalize(r.text), r.expected) << r.text;
  }
}

// The test fills this type by position, so the order of its members matters.
struct TestTimedLine {
  std::optional<std::size_t> speaker;
  std::string raw_text;
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

TEST(LineTexts, NormalisesInOrderAndKeepsTimes) {
  EXPECT_THAT(normalize_line_texts(std::vector<TestTimedLine>{}), IsEmpty());
  std::vector<TestTimedLine> lines = {
      {0, "raw one", "一百五", 0, 1200},
      {std::nullopt, "raw two", "你好", 1200, 2500},
      {1, "raw three", "下午三点半", 2500, 4000},
  };
  const auto out = normalize_line_texts(std::move(lines));
  // Fatal, because the loop reads three entries of out.
  ASSERT_EQ(out.size(), 3u);
  const std::string texts[] = {"150", "你好", "下午3:30"};
  const std::uint64_t times[][2] = {{0, 1200}, {1200, 2500}, {2500, 4000}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(out[k].text, texts[k]);
    EXPECT_EQ(out[k].start_ms, times[k][0]);
    EXPECT_EQ(out[k].end_ms, times[k][1]);
  }
}

TEST(Normalize, FreeFunctionAndInstanceAgree) {
  const Normalizer& n = NORMALIZER;
  // Equal addresses show that NORMALIZER converts to the instance get() returns and not to a
  // temporary copy.
  EXPECT_EQ(&n, &NORMALIZER.get());
  EXPECT_EQ(normalize(n, "三十五"), "35");
  // The temporary normalizer lives until the end of the full expression, so it outlasts the call.
  EXPECT_EQ(normalize(default_normalizer(), "三十五"), "35");
}

}  // namespace
}  // namespace tallisk
