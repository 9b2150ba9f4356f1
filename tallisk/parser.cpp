/*
 * Turns numeral characters, from a given index on, into values or digit text, and answers nothing
 * when they do not fit the form asked for. Numerals with units go through NumeralAccumulator one
 * character at a time, while digit sequences and fractions are copied digit by digit and so are
 * not bound by the numeral length limit. The accumulator cannot take a character back, so each
 * attempt starts a fresh one, and callers judge it by fed_count and unit_seen as well as by value.
 */
#include "tallisk/parser.h"

#include <algorithm>

#include "tallisk/chars.h"

namespace tallisk {

namespace {

using namespace chars;

// At most this many characters belong to one numeral attempt.
constexpr std::size_t kNumeralLimit = 32;

char32_t char_at(std::span<const CharInfo> chars, std::size_t i) {
  return i < chars.size() ? chars[i].ch : 0;
}

int small_unit_value(char32_t c) {
  switch (c) {
    case kShi:
      return 10;
    case kBai:
      return 100;
    case kQian:
      return 1000;
    default:
      return 0;
  }
}

}  // namespace

// Builds the value on three levels: pending_digit_ waits for its unit, section_ holds the part
// below 10000, and total_ holds the sections closed by a large unit. For 三万五千, 三 waits, 万 moves
// 30000 into total_, 五 waits, 千 puts 5000 into section_, and value() gives 35000. A refused
// character still raises fed_count_ and may set unit_seen_, so the state must not be judged after
// a refusal.
bool NumeralAccumulator::feed(char32_t ch) {
  ++fed_count_;
  if (ch == kLingCircle || ch == kLing) {
    pending_digit_ = 0;
    return true;
  }
  if (auto d = nonzero_digit(ch)) {
    // A waiting zero may be replaced, which lets 一百零一 reach 101; a second nonzero digit in a row,
    // as in 三五, is refused.
    if (pending_digit_ > 0) return false;
    pending_digit_ = *d;
    return true;
  }
  if (int u = small_unit_value(ch)) {
    unit_seen_ = true;
    // Units must fall within a section, so 三十二百 is refused at 百.
    if (!(u < last_small_unit_)) return false;
    Int128 multiplier;
    if (pending_digit_ > 0) {
      multiplier = pending_digit_;
    } else if (u == 10) {
      // 十 may stand without a digit, so 十五 is 15; 百 and 千 may not.
      multiplier = 1;
    } else {
      return false;
    }
    section_ += multiplier * u;
    pending_digit_ = -1;
    last_small_unit_ = u;
    return true;
  }
  if (ch == kWan || ch == kYiUnit) {
    unit_seen_ = true;
    const Int128 big = ch == kWan ? 10000 : 100000000;
    // Large units must fall too: 一亿三万 gives 100030000, but 一万亿 is refused at 亿.
    if (!(big < last_big_unit_)) return false;
    const Int128 m = section_ + (pending_digit_ < 0 ? 0 : pending_digit_);
    if (m == 0) return false;
    total_ += m * big;
    section_ = 0;
    pending_digit_ = -1;
    // Resetting the limit lets the next section use 千 again.
    last_small_unit_ = 10000;
    last_big_unit_ = big;
    return true;
  }
  return false;
}

std::string format_integer(Int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Work on the unsigned magnitude so the smallest value has no overflow.
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
               : static_cast<unsigned __int128>(value);
  // The largest magnitude, 2 to the power 127, has 39 digits, so 48 places are enough.
  char buffer[48];
  std::size_t n = 0;
  while (magnitude > 0) {
    buffer[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  std::string out;
  out.reserve(n + 1);
  if (negative) out.push_back('-');
  while (n > 0) out.push_back(buffer[--n]);
  return out;
}

std::optional<ParsedNumber> parse_number_at(std::span<const CharInfo> chars, std::size_t start,
                                            bool allow_single, bool allow_negative) {
  if (start >= chars.size()) return std::nullopt;
  std::size_t first = start;
  bool negative = false;
  if (chars[start].ch == kFu) {
    if (!allow_negative) return std::nullopt;
    negative = true;
    first = start + 1;
  }
  const std::size_t limit = std::min(chars.size(), start + kNumeralLimit);
  NumeralAccumulator acc;
  std::optional<Int128> best_value;
  std::size_t best_end = 0;
  // Reads on while remembering the last acceptable prefix, so a refusal loses nothing already
  // accepted. For 三十五六 the 六 is refused and the answer is 35, ending before 六. With allow_single,
  // 三五 gives 3 in the same way.
  for (std::size_t i = first; i < limit; ++i) {
    if (!acc.feed(chars[i].ch)) break;
    const bool acceptable = allow_single ? (acc.fed_count() == 1 || acc.unit_seen())
                                         : (acc.fed_count() >= 2 && acc.unit_seen());
    if (acceptable) {
      best_value = acc.value();
      best_end = i + 1;
    }
  }
  if (!best_value) return std::nullopt;
  return ParsedNumber{format_integer(negative ? -*best_value : *best_value), start, best_end};
}

std::optional<ParsedNumber> read_digit_sequence(std::span<const CharInfo> chars, std::size_t start,
                                                std::size_t min_len, bool liang_as_digit) {
  std::string digits;
  bool saw_liang = false;
  std::size_t i = start;
  for (; i < chars.size(); ++i) {
    const char32_t c = chars[i].ch;
    // 两 is read as 2 even when the option is off, so that the check after the loop refuses the
    // whole run: 一两三 then gives nothing instead of a piece that stops before 两.
    if (c == kLiang) {
      saw_liang = true;
      digits.push_back('2');
      continue;
    }
    auto d = sequence_digit(c);
    if (!d) break;
    digits.push_back(*d);
  }
  if (saw_liang && !liang_as_digit) return std::nullopt;
  // The separate empty test covers a min_len of 0.
  if (digits.size() < min_len || digits.empty()) return std::nullopt;
  return ParsedNumber{std::move(digits), start, i};
}

std::optional<ParsedNumber> parse_decimal_at(std::span<const CharInfo> chars, std::size_t start,
                                             DecimalOptions options) {
  if (start >= chars.size()) return std::nullopt;
  bool negative = false;
  std::size_t b = start;
  if (chars[start].ch == kFu) {
    negative = true;
    b = start + 1;
  }
  if (b >= chars.size()) return std::nullopt;

  std::string integer_text;
  std::size_t point = 0;
  if (chars[b].ch == kDian) {
    if (!options.allow_leading_point) return std::nullopt;
    integer_text = "0";
    point = b;
  } else {
    // The integer part: numeral run characters up to a 点 within 33 characters.
    const std::size_t reach = std::min(chars.size(), b + kNumeralLimit + 1);
    std::optional<std::size_t> found;
    for (std::size_t i = b; i < reach; ++i) {
      if (chars[i].ch == kDian) {
        found = i;
        break;
      }
      if (!is_numeral_run(chars[i].ch)) return std::nullopt;
    }
    if (!found) return std::nullopt;
    point = *found;
    const std::size_t k = point - b;
    if (k == 0) return std::nullopt;  // unreachable: 点 at b is handled above
    if (k == 1) {
      // A lone digit is taken directly; a lone 十 goes through the accumulator and gives 10.
      if (auto d = accumulator_digit(chars[b].ch)) {
        integer_text = std::string(1, static_cast<char>('0' + *d));
      } else {
        NumeralAccumulator acc;
        if (!acc.feed(chars[b].ch)) return std::nullopt;
        if (!(acc.fed_count() == 1 || acc.unit_seen())) return std::nullopt;
        integer_text = format_integer(acc.value());
      }
    } else {
      NumeralAccumulator acc;
      for (std::size_t i = b; i < point; ++i) {
        if (!acc.feed(chars[i].ch)) return std::nullopt;
      }
      // A longer integer part needs a unit: 二十三点五 reads as 23.5, while 二三点五 already fails when 三
      // is fed.
      if (!(acc.fed_count() >= 2 && acc.unit_seen())) return std::nullopt;
      integer_text = format_integer(acc.value());
    }
  }

  std::string fraction;
  std::size_t end = point + 1;
  for (; end < chars.size(); ++end) {
    auto d = sequence_digit(chars[end].ch);
    if (!d) break;
    fraction.push_back(*d);
  }
  if (fraction.empty()) return std::nullopt;
  // Only a one-digit fraction is turned down before kDi; with two or more digits the decimal
  // stands.
  if (fraction.size() == 1 && char_at(chars, end) == kDi) return std::nullopt;

  std::string text;
  // The 5 extra bytes cover the minus sign, the point and the three UTF-8 bytes of 分.
  text.reserve(integer_text.size() + fraction.size() + 5);
  if (negative) text.push_back('-');
  text += integer_text;
  text.push_back('.');
  text += fraction;
  if (options.allow_fen_suffix && char_at(chars, end) == kFen) {
    text += "分";
    ++end;
  }
  return ParsedNumber{std::move(text), start, end};
}

// The last digit counts tenths of the unit just before it: 三万五 is 30000 + 5 * 1000, and 一百五 is 100
// + 5 * 10. The characters before that digit must form a complete numeral with a unit, hence the
// minimum length of 3.
std::optional<Int128> parse_abbreviated_span(std::span<const CharInfo> chars, std::size_t start,
                                             std::size_t end) {
  if (!(start < end && end <= chars.size())) return std::nullopt;
  const std::size_t len = end - start;
  if (len < 3 || len > kNumeralLimit) return std::nullopt;
  for (std::size_t i = start; i < end; ++i) {
    const char32_t c = chars[i].ch;
    // A zero rules out the short form, since 一百零五 is 105 and not 150.
    if (c == kLingCircle || c == kLing || c == kFu) return std::nullopt;
  }
  auto d = nonzero_digit(chars[end - 1].ch);
  if (!d) return std::nullopt;
  NumeralAccumulator acc;
  for (std::size_t i = start; i + 1 < end; ++i) {
    if (!acc.feed(chars[i].ch)) return std::nullopt;
  }
  if (!(acc.fed_count() >= 2 && acc.unit_seen())) return std::nullopt;
  int multiplier;
  switch (chars[end - 2].ch) {
    case kWan:
      multiplier = 1000;
      break;
    case kQian:
      multiplier = 100;
      break;
    case kBai:
      multiplier = 10;
      break;
    // After 十 a digit has its plain value, so 二十五 is not an abbreviation and gives nothing.
    default:
      return std::nullopt;
  }
  return acc.value() + static_cast<Int128>(*d) * multiplier;
}

std::optional<ParsedNumber> parse_abbreviated_at(std::span<const CharInfo> chars,
                                                 std::size_t start) {
  std::size_t t = 0;
  while (t < kNumeralLimit && start + t < chars.size() && is_numeral_run(chars[start + t].ch)) ++t;
  // Tries the longest run first. In 一百五十 all four characters fail because 十 is not a digit, and
  // three give 150 with the end before 十, so the answer can stop inside a longer numeral.
  for (std::size_t len = t; len >= 3; --len) {
    if (auto v = parse_abbreviated_span(chars, start, start + len)) {
      return ParsedNumber{format_integer(*v), start, start + len};
    }
  }
  return std::nullopt;
}

}  // namespace tallisk
