// Code points and character sets of the Chinese numerals, shared by the
// character table, the parser, the guard and the rules. Matching is on exact
// code points: traditional forms and full-width digits are not numerals here.
#pragma once

#include <optional>

namespace tallisk::chars {

inline constexpr char32_t kLingCircle = U'〇';
inline constexpr char32_t kLing = U'零';
inline constexpr char32_t kYi = U'一';
inline constexpr char32_t kEr = U'二';
inline constexpr char32_t kLiang = U'两';
inline constexpr char32_t kSan = U'三';
inline constexpr char32_t kSi = U'四';
inline constexpr char32_t kWu = U'五';
inline constexpr char32_t kLiu = U'六';
inline constexpr char32_t kQi = U'七';
inline constexpr char32_t kBa = U'八';
inline constexpr char32_t kJiu = U'九';
inline constexpr char32_t kYao = U'幺';
inline constexpr char32_t kShi = U'十';
inline constexpr char32_t kBai = U'百';
inline constexpr char32_t kQian = U'千';
inline constexpr char32_t kWan = U'万';
inline constexpr char32_t kYiUnit = U'亿';
inline constexpr char32_t kFu = U'负';
inline constexpr char32_t kDian = U'点';
inline constexpr char32_t kFen = U'分';
inline constexpr char32_t kZhi = U'之';
inline constexpr char32_t kDi = U'滴';
inline constexpr char32_t kJi = U'几';

// 〇 零 一 二 两 三 四 五 六 七 八 九 幺: the class ChineseDigit.
constexpr bool is_chinese_digit(char32_t c) {
  switch (c) {
    case kLingCircle:
    case kLing:
    case kYi:
    case kEr:
    case kLiang:
    case kSan:
    case kSi:
    case kWu:
    case kLiu:
    case kQi:
    case kBa:
    case kJiu:
    case kYao:
      return true;
    default:
      return false;
  }
}

// 十 百 千 万 亿: the class ChineseUnit.
constexpr bool is_chinese_unit(char32_t c) {
  return c == kShi || c == kBai || c == kQian || c == kWan || c == kYiUnit;
}

// The seventeen numeral run characters: the Chinese digits without 幺, and the units.
constexpr bool is_numeral_run(char32_t c) {
  return (is_chinese_digit(c) && c != kYao) || is_chinese_unit(c);
}

// Value of a digit as the numeral accumulator reads it (幺 is not one).
constexpr std::optional<int> accumulator_digit(char32_t c) {
  switch (c) {
    case kLingCircle:
    case kLing:
      return 0;
    case kYi:
      return 1;
    case kEr:
    case kLiang:
      return 2;
    case kSan:
      return 3;
    case kSi:
      return 4;
    case kWu:
      return 5;
    case kLiu:
      return 6;
    case kQi:
      return 7;
    case kBa:
      return 8;
    case kJiu:
      return 9;
    default:
      return std::nullopt;
  }
}

// 一 to 九 with 两 as 2: the digits 1 to 9.
constexpr std::optional<int> nonzero_digit(char32_t c) {
  auto d = accumulator_digit(c);
  if (d && *d > 0) return d;
  return std::nullopt;
}

// 一 to 九 without 两.
constexpr std::optional<int> plain_nonzero_digit(char32_t c) {
  if (c == kLiang) return std::nullopt;
  return nonzero_digit(c);
}

// A digit read digit by digit (fractions, digit sequences, address octets):
// 〇 零 0, 一 幺 1, 二 2, 三 to 九; 两 is not one here.
constexpr std::optional<char> sequence_digit(char32_t c) {
  if (c == kYao) return '1';
  if (c == kLiang) return std::nullopt;
  auto d = accumulator_digit(c);
  if (!d) return std::nullopt;
  return static_cast<char>('0' + *d);
}

constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
constexpr bool is_ascii_letter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}
// 点 and the ASCII full stop.
constexpr bool is_point(char32_t c) { return c == kDian || c == U'.'; }

}  // namespace tallisk::chars
