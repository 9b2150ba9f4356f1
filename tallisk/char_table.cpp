/*
 * Splits a line of UTF-8 into entries that hold a byte range, a code point and a class. The
 * entries cover the text without gaps or overlaps, each starting where the one before ends, even
 * when the input is malformed.
 */
#include "tallisk/char_table.h"

#include "tallisk/chars.h"

namespace tallisk {

namespace {

// A real U+FFFD in the text gives the same code point but spans three bytes; a malformed byte
// spans one.
constexpr char32_t kInvalid = 0xFFFD;

// Decodes the character at `i`; returns its length in bytes (0 when malformed).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards
    // (beyond U+10FFFF) end here.
    return 0;
  }
  // Must precede the loop, which reads up to len - 1 bytes past i.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For 点, E7 82 B9: 7, then 0x1C2, then 0x70B9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Lead bytes alone do not rule out E0 80 80 (overlong), ED A0 80 (a surrogate) or F4 90 80 80
  // (too large).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool is_listed_punctuation(char32_t c) {
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
      (c >= 0x7B && c <= 0x7E)) {
    return true;
  }
  switch (c) {
    case U'！':
    case U'（':
    case U'）':
    case U'，':
    case U'：':
    case U'；':
    case U'？':
    case U'‘':
    case U'’':
    case U'“':
    case U'”':
    case U'、':
    case U'。':
      return true;
    default:
      return false;
  }
}

}  // namespace

CharClass classify_char(char32_t c) {
  if (chars::is_chinese_digit(c)) return CharClass::ChineseDigit;
  if (chars::is_chinese_unit(c)) return CharClass::ChineseUnit;
  // Has to come before the punctuation test, whose first range also contains the ASCII full stop.
  if (chars::is_point(c)) return CharClass::Point;
  if (chars::is_ascii_letter(c)) return CharClass::AsciiLetter;
  if (chars::is_ascii_digit(c)) return CharClass::AsciiDigit;
  if (is_listed_punctuation(c)) return CharClass::Punctuation;
  return CharClass::Other;
}

std::vector<CharInfo> build_char_table(std::string_view text) {
  std::vector<CharInfo> table;
  // Characters are about as many as the bytes that are not continuation bytes.
  std::size_t starts = 0;
  // Exact for well-formed text. Stray continuation bytes are not counted, so the table may then
  // grow past the reserve.
  for (char b : text) starts += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
  table.reserve(starts);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_at(text, i, cp);
    if (len == 0) {
      // Stepping a single byte guarantees progress and resumes at the next possible start: E7 82
      // 61 gives two invalid entries, then the letter a.
      len = 1;
      cp = kInvalid;
    }
    table.push_back(CharInfo{i, i + len, cp, classify_char(cp)});
    i += len;
  }
  return table;
}

}  // namespace tallisk
