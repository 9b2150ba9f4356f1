// Readers of Chinese numerals over a line's character table.
//
// Every operation is a pure function: it reads code points of `chars` and
// answers with character indices (start inclusive, end exclusive); it never
// reads outside the table, and any `start` is allowed (at or past the end the
// answer is empty). Values are signed 128-bit; the length limits (32
// characters per numeral) keep them far from overflow.
//
//   auto n = parse_number_at(chars, 0, /*allow_single=*/true, /*allow_negative=*/false);
//   if (n) use(n->text, n->start, n->end);
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "tallisk/types.h"

namespace tallisk {

using Int128 = __int128;

// Reads one numeral a character at a time (三万五千 = 35000, 一百零一 = 101).
class NumeralAccumulator {
 public:
  // Offers one character; false when it is refused. Callers stop at the first refusal.
  bool feed(char32_t ch);
  Int128 value() const { return total_ + section_ + (pending_digit_ < 0 ? 0 : pending_digit_); }
  std::size_t fed_count() const { return fed_count_; }
  bool unit_seen() const { return unit_seen_; }

 private:
  int pending_digit_ = -1;  // -1: empty
  Int128 total_ = 0;
  Int128 section_ = 0;
  Int128 last_small_unit_ = 10000;
  Int128 last_big_unit_ = ~(static_cast<Int128>(1) << 127);  // largest signed 128-bit value
  std::size_t fed_count_ = 0;
  bool unit_seen_ = false;
};

// A numeral read from the table: its replacement-ready text and char index span.
struct ParsedNumber {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

struct DecimalOptions {
  bool allow_leading_point = false;  // 点五 reads as 0.5
  bool allow_fen_suffix = false;     // a 分 right after the decimal is kept in the text
};

// The longest numeral at `start`. With `allow_single` a lone digit or a lone 十
// counts; without it only numerals of two or more characters with a unit do.
// With `allow_negative` a leading 负 negates the number.
std::optional<ParsedNumber> parse_number_at(std::span<const CharInfo> chars, std::size_t start,
                                            bool allow_single, bool allow_negative);

// A run of digit characters read one digit each (幺三八 = "138"), at least `min_len` long.
std::optional<ParsedNumber> read_digit_sequence(std::span<const CharInfo> chars, std::size_t start,
                                                std::size_t min_len, bool liang_as_digit);

// A decimal written with 点 (三点一四 = "3.14"), optionally negative.
std::optional<ParsedNumber> parse_decimal_at(std::span<const CharInfo> chars, std::size_t start,
                                             DecimalOptions options);

// The abbreviated numeral over exactly [start, end): 三万五 = 35000, 一百五 = 150.
std::optional<Int128> parse_abbreviated_span(std::span<const CharInfo> chars, std::size_t start,
                                             std::size_t end);

// The longest abbreviated numeral that begins at `start`.
std::optional<ParsedNumber> parse_abbreviated_at(std::span<const CharInfo> chars,
                                                 std::size_t start);

// Decimal digits of a value, "-" in front when negative, no separators.
std::string format_integer(Int128 value);

}  // namespace tallisk
