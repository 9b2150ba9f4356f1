// The numeral readers, each a table of texts and what they read.
#include "tallisk/parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tallisk/char_table.h"

namespace tallisk {
namespace {

// "text@end" for a result read from the first character, "" for none.
std::string shown(const std::optional<ParsedNumber>& n) {
  if (!n) return "";
  return n->text + "@" + std::to_string(n->end);
}

TEST(Parser, ParseNumberAt) {
  struct Row {
    std::string text;
    bool allow_single;
    bool allow_negative;
    std::string expected;  // value@end char index, "" for none
  };
  const Row rows[] = {
      {"十", true, false, "10@1"},
      {"一十", true, false, "10@2"},
      {"二十三", true, false, "23@3"},
      {"一百零一", true, false, "101@4"},
      {"一千零一十", true, false, "1010@5"},
      {"一万零五", true, false, "10005@4"},
      {"十万八千", true, false, "108000@4"},
      {"三亿五千万", true, false, "350000000@5"},
      {"两万", true, false, "20000@2"},
      {"五十五万", true, false, "550000@4"},
      {"一百五", true, false, "105@3"},    // the trailing digit stays a plain digit
      {"一万亿", true, false, "10000@2"},  // large units must decrease
      {"一万万", true, false, "10000@2"},
      {"十百", true, false, "10@1"},
      {"百五", true, false, ""},  // 百 needs a digit before it
      {"千", true, false, ""},
      {"万", true, false, ""},
      {"五五", true, false, "5@1"},
      {"二〇二四", true, false, "2@1"},  // 〇 replaces the 2, no unit after it
      {"零", true, false, "0@1"},
      {"零", false, false, ""},
      {"五", false, false, ""},
      {"十", false, false, ""},
      {"十五", false, false, "15@2"},
      {"负五", true, true, "-5@2"},
      {"负五", true, false, ""},
      {"负零", true, true, "0@2"},
      {"负好", true, true, ""},
      {"幺", true, false, ""},  // 幺 is never an accumulator digit
      {"", true, false, ""},
      {"九千九百九十九亿九千九百九十九万九千九百九十九", true, false,
       "999999999999@23"},  // the largest numeral
  };
  for (const auto& r : rows) {
    const auto chars = build_char_table(r.text);
    EXPECT_EQ(shown(parse_number_at(chars, 0, r.allow_single, r.allow_negative)), r.expected)
        << r.text;
  }
  // Only the first 32 characters of a long run are looked at (the 负 counts).
  std::string forty;
  for (int k = 0; k < 40; ++k) forty += k % 2 == 0 ? "十" : "一";
  EXPECT_EQ(shown(parse_number_at(build_char_table(forty), 0, true, false)), "11@2");
  std::string long_zeros = "负";
  for (int k = 0; k < 39; ++k) long_zeros += "零";
  EXPECT_EQ(shown(parse_number_at(build_char_table(long_zeros), 0, true, true)), "0@2");
  // A start at or past the end reads nothing.
  EXPECT_EQ(shown(parse_number_at(build_char_table("三"), 1, true, false)), "");
  EXPECT_EQ(shown(parse_number_at(build_char_table("三"), 7, true, false)), "");
}

TEST(Parser, Accumulator) {
  struct Row {
    std::u32string fed;
    std::size_t taken;  // characters taken before the first refusal
    long long value;
    bool unit_seen;
  };
  const Row rows[] = {
      {U"三万五七", 3, 30005, true},  // 七 refused: 5 is pending
      {U"一百零一", 4, 101, true},    // 零 then a digit is fine
      {U"两千", 2, 2000, true},
      {U"零百", 1, 0, true},   // 百 after 0 is refused, but it was a unit
      {U"十十", 1, 10, true},  // small units must decrease
      {U"万", 0, 0, true},     // nothing to multiply
      {U"五", 1, 5, false},
      {U"幺", 0, 0, false},
  };
  for (const auto& r : rows) {
    NumeralAccumulator acc;
    std::size_t taken = 0;
    while (taken < r.fed.size() && acc.feed(r.fed[taken])) ++taken;
    EXPECT_EQ(taken, r.taken);
    EXPECT_EQ(acc.fed_count(), std::min(r.fed.size(), taken + 1));
    EXPECT_EQ(static_cast<long long>(acc.value()), r.value);
    EXPECT_EQ(acc.unit_seen(), r.unit_seen);
  }
}

TEST(Parser, ReadDigitSequence) {
  struct Row {
    std::string text;
    std::size_t min_len;
    bool liang;
    std::string expected;
  };
  const Row rows[] = {
      {"幺三八", 3, false, "138@3"},
      {"一二", 3, false, ""},
      {"一二三四五", 3, false, "12345@5"},
      {"二两三", 3, false, ""},
      {"二两三", 3, true, "223@3"},
      {"零零七号", 3, false, "007@3"},
      {"九八年", 2, false, "98@2"},
      {"三十", 1, false, "3@1"},
      {"", 1, false, ""},
  };
  for (const auto& r : rows) {
    const auto chars = build_char_table(r.text);
    EXPECT_EQ(shown(read_digit_sequence(chars, 0, r.min_len, r.liang)), r.expected) << r.text;
  }
}

TEST(Parser, ParseDecimalAt) {
  struct Row {
    std::string text;
    bool leading_point;
    bool fen_suffix;
    std::string expected;
  };
  const Row rows[] = {
      {"三点一四", false, false, "3.14@4"},
      {"十二点五", false, false, "12.5@4"},
      {"一百二十点五", false, false, "120.5@6"},
      {"零点零五", false, false, "0.05@4"},
      {"十点五", false, false, "10.5@3"},
      {"两点五", false, false, "2.5@3"},
      {"负三点五", false, false, "-3.5@4"},
      {"负零点五", false, false, "-0.5@4"},
      {"一二点五", false, false, ""},
      {"三点", false, false, ""},
      {"点五", false, false, ""},
      {"点五", true, false, "0.5@2"},
      {"一点一滴", false, false, ""},
      {"一点一五滴", false, false, "1.15@4"},
      {"九点五分", false, false, "9.5@3"},
      {"九点五分", false, true, "9.5分@4"},
      {"三点两", false, false, ""},  // 两 is not a fraction digit
      {"百点五", false, false, ""},
      {"幺点五", false, false, ""},
  };
  for (const auto& r : rows) {
    const auto chars = build_char_table(r.text);
    EXPECT_EQ(shown(parse_decimal_at(chars, 0, DecimalOptions{r.leading_point, r.fen_suffix})),
              r.expected)
        << r.text;
  }
}

TEST(Parser, AbbreviatedForms) {
  struct Row {
    std::string text;
    std::string at;    // parse_abbreviated_at from the first character
    std::string span;  // parse_abbreviated_span over the whole text
  };
  const Row rows[] = {
      {"三万五", "35000@3", "35000"},
      {"十万五", "105000@3", "105000"},
      {"一千五", "1500@3", "1500"},
      {"五百八", "580@3", "580"},
      {"一百五", "150@3", "150"},
      {"两千三", "2300@3", "2300"},
      {"三十五", "", ""},
      {"一亿五", "", ""},
      {"一千零五", "", ""},
      {"三万五千", "35000@3", ""},  // the full span ends in a unit
      {"负三万五", "", ""},
      {"五五", "", ""},
  };
  for (const auto& r : rows) {
    const auto chars = build_char_table(r.text);
    EXPECT_EQ(shown(parse_abbreviated_at(chars, 0)), r.at) << r.text;
    const auto v = parse_abbreviated_span(chars, 0, chars.size());
    EXPECT_EQ(v ? format_integer(*v) : "", r.span) << r.text;
  }
}

TEST(Parser, FormatInteger) {
  struct Row {
    Int128 value;
    std::string expected;
  };
  const Int128 big = static_cast<Int128>(1000000000000000000LL) * 1000000000000000000LL;
  const Row rows[] = {{0, "0"},
                      {7, "7"},
                      {-35000, "-35000"},
                      {big, "1000000000000000000000000000000000000"},
                      {-big, "-1000000000000000000000000000000000000"},
                      {~(static_cast<Int128>(1) << 127), "170141183460469231731687303715884105727"},
                      {static_cast<Int128>(1) << 127, "-170141183460469231731687303715884105728"}};
  for (const auto& r : rows) EXPECT_EQ(format_integer(r.value), r.expected);
}

}  // namespace
}  // namespace tallisk
