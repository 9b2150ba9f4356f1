// Character table, guard, candidate dropping, resolver and splice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "tallisk/char_table.h"
#include "tallisk/guard.h"
#include "tallisk/replace.h"
#include "tallisk/resolver.h"
#include "test_support.h"

namespace tallisk {
namespace {

using tallisk::testing::covered;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Many rows sit at the edges of the ASCII ranges, such as / before 0, @ before A and ` before a,
// where a comparison that is off by one would show. 萬, the full-width １, 几 and 负 look like numeral
// characters but must come out as Other.
TEST(CharTable, ClassifiesEveryClass) {
  struct Row {
    char32_t ch;
    CharClass expected;
  };
  const Row rows[] = {
      {U'零', CharClass::ChineseDigit}, {U'〇', CharClass::ChineseDigit},
      {U'两', CharClass::ChineseDigit}, {U'幺', CharClass::ChineseDigit},
      {U'九', CharClass::ChineseDigit}, {U'十', CharClass::ChineseUnit},
      {U'亿', CharClass::ChineseUnit},  {U'点', CharClass::Point},
      {U'.', CharClass::Point},         {U'a', CharClass::AsciiLetter},
      {U'Z', CharClass::AsciiLetter},   {U'0', CharClass::AsciiDigit},
      {U'9', CharClass::AsciiDigit},    {U'!', CharClass::Punctuation},
      {U'/', CharClass::Punctuation},   {U'@', CharClass::Punctuation},
      {U'`', CharClass::Punctuation},   {U'~', CharClass::Punctuation},
      {U'，', CharClass::Punctuation},  {U'。', CharClass::Punctuation},
      {U'“', CharClass::Punctuation},   {U'、', CharClass::Punctuation},
      {U' ', CharClass::Other},         {U'你', CharClass::Other},
      {U'萬', CharClass::Other},        {U'１', CharClass::Other},
      {U'几', CharClass::Other},        {U'负', CharClass::Other},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(classify_char(r.ch), r.expected) << static_cast<std::uint32_t>(r.ch);
  }
}

TEST(CharTable, ByteOffsetsAndInvalidBytes) {
  EXPECT_THAT(build_char_table(""), IsEmpty());
  // "a", 三 (3 bytes), a stray continuation byte, 😀 (4 bytes), a truncated 一.
  const std::string text = "a\xE4\xB8\x89\x80\xF0\x9F\x98\x80\xE4\xB8";
  const auto table = build_char_table(text);
  struct Row {
    std::size_t start, end;
    char32_t ch;
  };
  // The entries cover all 11 bytes without a gap. The truncated 一 has two of its three bytes left,
  // and they become two entries, 9 to 10 and 10 to 11, not one.
  const Row expected[] = {{0, 1, U'a'}, {1, 4, U'三'},   {4, 5, 0xFFFD},
                          {5, 9, U'😀'}, {9, 10, 0xFFFD}, {10, 11, 0xFFFD}};
  // Fatal on a mismatch, because the loop uses positions of table to index expected.
  ASSERT_EQ(table.size(), std::size(expected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].byte_start, expected[i].start) << i;
    EXPECT_EQ(table[i].byte_end, expected[i].end) << i;
    EXPECT_EQ(table[i].ch, expected[i].ch) << i;
  }
  // Overlong, surrogate and out-of-range forms are one invalid entry per byte.
  for (std::string bad : {std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                          std::string("\xF4\x90\x80\x80"), std::string("\xFF")}) {
    // C0 AF is an overlong slash, ED A0 80 encodes the surrogate D800, F4 90 80 80 would be
    // 110000, one past the last code point, and FF begins no sequence.
    const auto t = build_char_table(bad);
    EXPECT_EQ(t.size(), bad.size());
    for (const auto& c : t) EXPECT_EQ(c.ch, 0xFFFDu);
  }
}

// A guarded span need not be a number that can be read: in 几百个负数 both 几百 and the lone 负 are
// covered. The rows compare the covered text, so they check the extent and the order of the spans.
TEST(Guard, FindsNumeralExpressions) {
  struct Row {
    std::string text;
    std::vector<std::string> spans;
  };
  const Row rows[] = {
      {"", {}},
      {"二零二四年三月五号", {"二零二四年三月五号"}},  // 年 before 三 continues, then D holds
      {"三月份", {"三"}},                              // 月 before 份 ends it
      {"三点五分", {"三点五分"}},                      // 点 sets the time flag
      {"十二点半", {"十二点半"}},
      {"五分钟", {"五"}},  // no time flag, 钟 is not 之
      {"三分之一", {"三分之一"}},
      {"星期三", {}},  // weekday exception
      {"周五", {}},
      {"礼拜六", {}},
      {"周七", {"七"}},  // 七 has no exception
      {"第一百零五", {"一百零五"}},
      {"今天是周五下午三点", {"三点"}},
      {"五秒", {"五"}},  // 秒 needs the time flag
      {"三点二十秒钟", {"三点二十秒"}},
      {"八月十五日晚", {"八月十五日"}},  // 月 sets D, then 日 continues
      {"几百个负数", {"几百", "负"}},
      {"三年级和四年", {"三", "四"}},
      {"12三4", {"三"}},
  };
  for (const auto& r : rows) {
    const auto chars = build_char_table(r.text);
    EXPECT_EQ(covered(r.text, guard_spans(chars)), r.spans) << r.text;
  }
}

// Builds a candidate for the first occurrence of part at or after from, in byte offsets: "cd" in
// "abcdefghij" gives 2 to 4. The part must occur, or start becomes npos and the end wraps round.
Candidate over(std::string_view text, std::string_view part, std::string replacement,
               std::uint16_t priority = 500, std::size_t from = 0) {
  const std::size_t start = text.find(part, from);
  return Candidate{std::move(replacement), "test", start, start + part.size(), priority};
}

// A candidate stays if it contains an expression whole or does not touch it; one that lies inside
// or overlaps in part goes. The guarded expressions here are 二零二四年三月五号 and 三点半.
TEST(Guard, DropsCandidatesThatCutAnExpression) {
  const std::string text = "在二零二四年三月五号和三点半";
  struct Row {
    std::string part;
    bool stays;
  };
  const Row rows[] = {
      {"二零二四", false},                   // cuts the date
      {"三月五号", false},                   // cuts it from the other side
      {"二零二四年三月五号", true},          // covers it whole
      {"在二零二四年三月五号", true},        // covers more than it
      {"二零二四年三月五号和三点半", true},  // contains both expressions
      {"五号和三点", false},                 // cuts both
      {"在", true},                          // touches nothing
      {"和", true},
  };
  for (const auto& r : rows) {
    // A fresh list for each row, since drop_cut_candidates edits it in place and the size left
    // over is the result.
    std::vector<Candidate> cands{over(text, r.part, "x")};
    const auto guards = guard_spans(build_char_table(text));
    drop_cut_candidates(cands, guards);
    EXPECT_EQ(cands.size(), r.stays ? 1u : 0u) << r.part;
  }
  // The survivors keep their order.
  std::vector<Candidate> cands{over(text, "和", "1"), over(text, "二零二四", "2"),
                               over(text, "在", "3"), over(text, "三点半", "4")};
  // 和 and 在 lie outside both expressions and 三点半 equals the second, so only "2", which lies inside
  // the date, is dropped.
  drop_cut_candidates(cands, guard_spans(build_char_table(text)));
  std::vector<std::string> order;
  for (const auto& c : cands) order.push_back(c.replacement);
  EXPECT_THAT(order, ElementsAre("1", "3", "4"));
}

// The resolver tests use the replacement as a label, so this list shows both which candidates won
// and in what order.
std::vector<std::string> replacements(const std::vector<Candidate>& cands) {
  std::vector<std::string> out;
  for (const auto& c : cands) out.push_back(c.replacement);
  return out;
}

TEST(Resolver, PicksByPriorityThenLengthThenStart) {
  const std::string text = "abcdefghij";
  struct Row {
    std::string name;
    std::vector<Candidate> cands;
    std::vector<ProtectedSpan> protect;
    std::vector<std::string> accepted;
  };
  // Spans are half-open: abc ends at 3 where def starts, so both stay. Protection ignores
  // priority: the span 2 to 3 covers just the c, yet it removes abc at 900 while ghi at 100
  // survives. In the row on earlier starts the later one is registered first, so registration
  // order cannot explain the result.
  const std::vector<Row> rows = {
      {"higher priority wins whatever the length",
       {over(text, "abcdef", "long700", 700), over(text, "ef", "short800", 800)},
       {},
       {"short800"}},
      {"equal priority: longer wins",
       {over(text, "cd", "short", 600), over(text, "bcde", "long", 600)},
       {},
       {"long"}},
      {"equal priority and length: earlier start wins",
       {over(text, "cde", "later", 600), over(text, "bcd", "earlier", 600)},
       {},
       {"earlier"}},
      {"identical keys keep registration order",
       {over(text, "cd", "first", 600), over(text, "cd", "second", 600)},
       {},
       {"first"}},
      {"touching spans do not overlap",
       {over(text, "abc", "one", 600), over(text, "def", "two", 600)},
       {},
       {"one", "two"}},
      {"a single byte of overlap with a protected span removes it",
       {over(text, "abc", "hit", 900), over(text, "ghi", "free", 100)},
       {{"blacklist", 2, 3}},
       {"free"}},
      {"a protected span that only touches keeps the candidate",
       {over(text, "abc", "kept", 900)},
       {{"blacklist", 3, 5}},
       {"kept"}},
      {"accepted come back in text order",
       {over(text, "hi", "third", 900), over(text, "a", "first", 100),
        over(text, "def", "second", 500)},
       {},
       {"first", "second", "third"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(replacements(resolve_candidates(r.cands, r.protect)), r.accepted) << r.name;
  }
}

// The indexed searches (many protected spans, many candidates) must agree with
// plain comparison on any input.
TEST(Resolver, IndexedSearchAgreesWithPlainComparison) {
  // The fixed seed makes each run repeat the same rounds. Taking remainders of the raw output
  // keeps the values equal across standard libraries, which the distribution classes do not
  // promise.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 400; ++round) {
    std::vector<Candidate> cands;
    // From 17 to 76 candidates of 1 to 12 bytes start within 200 bytes, so overlaps are frequent.
    // Only four priorities are in use, 100 to 400, so that ties and the rules that break them come
    // up often.
    const int n = 17 + static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) {
      const std::size_t start = rng() % 200;
      const std::size_t len = 1 + rng() % 12;
      cands.push_back(Candidate{std::to_string(k), "r", start, start + len,
                                static_cast<std::uint16_t>(100 * (1 + rng() % 4))});
    }
    std::vector<ProtectedSpan> protect;
    // From 0 to 13 spans, so some rounds have no protection at all.
    const int p = static_cast<int>(rng() % 14);
    for (int k = 0; k < p; ++k) {
      const std::size_t start = rng() % 210;
      protect.push_back(ProtectedSpan{"blacklist", start, start + 1 + rng() % 8});
    }
    // Naming the search outright runs both on the same input, whatever its size.
    const auto plain =
        detail::resolve_candidates_with(cands, protect, detail::OverlapSearch::Plain);
    const auto indexed =
        detail::resolve_candidates_with(cands, protect, detail::OverlapSearch::Indexed);
    // The replacements are the indexes k, unique within a round, so equal lists mean the same
    // candidates in the same order.
    ASSERT_EQ(replacements(plain), replacements(indexed)) << "round " << round;
    // Starting at 1 also covers an empty result, where size() - 1 would wrap. Touching spans pass,
    // since an end may equal the next start. The indexed result needs no check of its own, as it
    // was just found equal.
    for (std::size_t k = 1; k < plain.size(); ++k) {
      ASSERT_LE(plain[k - 1].end, plain[k].start) << "accepted spans overlap";
    }
  }
}

// Offsets refer to the original text, so a replacement of another length must not shift the later
// spans. In the second row 一 shrinks from 3 bytes to 1, 二三 keeps its 6 and 四五六 grows from 9 to 15;
// 七, at 18 to 21, is copied as it is. The span 3 to 3 removes nothing and puts its text before 二.
TEST(Splice, ReplacesAcceptedSpans) {
  const std::string text = "一二三四五六七";  // 3 bytes each
  struct Row {
    std::string name;
    std::vector<Candidate> accepted;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"nothing accepted", {}, text},
      {"three spans, shorter, equal and longer replacements",
       {Candidate{"1", "r", 0, 3, 1}, Candidate{"二三", "r", 3, 9, 1},
        Candidate{"[four-five-six]", "r", 9, 18, 1}},
       "1二三[four-five-six]七"},
      {"whole text", {Candidate{"1234567", "r", 0, 21, 1}}, "1234567"},
      {"an empty span inserts",
       {Candidate{"<", "r", 3, 3, 1}, Candidate{"7", "r", 18, 21, 1}},
       "一<二三四五六7"},
  };
  for (const auto& r : rows) EXPECT_EQ(apply_replacements(text, r.accepted), r.expected) << r.name;
}

}  // namespace
}  // namespace tallisk
