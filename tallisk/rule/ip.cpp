// Addresses spoken digit by digit or as numbers: 一九二点一六八点一点一 -> 192.168.1.1.
#include <array>

#include "tallisk/chars.h"
#include "tallisk/parser.h"
#include "tallisk/rule/rules.h"
#include "tallisk/rule/support.h"

namespace tallisk {

namespace {

using namespace chars;

constexpr std::size_t kMaxOctetDigits = 3;
// Leaves room for 二百五十五, which takes five characters.
constexpr std::size_t kMaxOctetNumeral = 6;

bool is_octet_start(char32_t c) {
  return is_ascii_digit(c) || is_chinese_digit(c) || c == kShi || c == kBai || c == kQian;
}

// What may not touch an address on either side.
bool is_address_neighbour(char32_t c) {
  return is_octet_start(c) || is_ascii_letter(c) || c == U'-' || c == U'_';
}

std::optional<char> octet_digit(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<char>(c);
  return sequence_digit(c);  // 两 is not a digit here
}

// One of the four parts of an address; `end` is the index just past its last character.
struct Octet {
  std::string text;
  std::size_t end = 0;
  bool digit_wise_multi = false;  // read digit by digit with two or three digits
};

// Reads one part in both ways, then keeps the reading that reaches further. The caller checks what
// follows it.
std::optional<Octet> read_octet(std::span<const CharInfo> chars, std::size_t p) {
  // Digit by digit.
  std::string digits;
  std::size_t digit_end = p;
  while (digit_end < chars.size() && digits.size() < kMaxOctetDigits) {
    auto d = octet_digit(chars[digit_end].ch);
    if (!d) break;
    digits.push_back(*d);
    ++digit_end;
  }
  // As a numeral: the longest acceptable span of at most six characters.
  std::optional<Int128> numeral_value;
  std::size_t numeral_end = p;
  {
    NumeralAccumulator acc;
    for (std::size_t k = p; k < chars.size() && k - p < kMaxOctetNumeral; ++k) {
      if (!is_numeral_run(chars[k].ch) || !acc.feed(chars[k].ch)) break;
      // Each acceptable prefix replaces the one before. 三百 stays at 3, since 300 is too large, and
      // the address then fails because no point follows 三.
      if ((acc.fed_count() == 1 || acc.unit_seen()) && acc.value() <= 255) {
        numeral_value = acc.value();
        numeral_end = k + 1;
      }
    }
  }
  // The numeral wins only when it is longer. For 一六八 it stops after 一 while the digits reach 168;
  // for 一百 the digits stop at 1 and the numeral gives 100.
  if (numeral_value && (digits.empty() || numeral_end > digit_end)) {
    return Octet{format_integer(*numeral_value), numeral_end, false};
  }
  if (digits.empty()) return std::nullopt;
  int value = 0;
  // The value serves only the range test; the text keeps leading zeros.
  for (char c : digits) value = value * 10 + (c - '0');
  if (value > 255) return std::nullopt;
  const bool multi = digits.size() >= 2;
  return Octet{std::move(digits), digit_end, multi};
}

// A cheap test on the raw bytes: four parts need three points between them, so other lines skip
// the scan.
bool has_three_points(std::string_view text) {
  int points = 0;
  for (std::size_t at = 0; at < text.size() && points < 3; ++at) {
    if (text[at] == '.') {
      ++points;
    } else if (text.compare(at, 3, "点") == 0) {
      ++points;
      // 点 takes three bytes in UTF-8; the loop's own step adds the third.
      at += 2;
    }
  }
  return points >= 3;
}

}  // namespace

void IpRule::apply(const RuleContext& context, std::vector<Candidate>& candidates) const {
  if (!has_three_points(context.text)) return;
  const auto chars = context.chars;
  for (std::size_t start = 0; start < chars.size(); ++start) {
    if (!is_octet_start(chars[start].ch)) continue;
    // Without this an address could be read from the middle of a longer number or code.
    if (start > 0 && is_address_neighbour(chars[start - 1].ch)) continue;
    std::array<Octet, 4> octets;
    std::size_t p = start;
    bool ok = true;
    for (int k = 0; k < 4 && ok; ++k) {
      auto octet = read_octet(chars, p);
      if (!octet) {
        ok = false;
        break;
      }
      p = octet->end;
      octets[k] = std::move(*octet);
      if (k < 3) {
        // A point is required after each of the first three parts; the fourth is checked below.
        if (p < chars.size() && is_point(chars[p].ch)) {
          ++p;
        } else {
          ok = false;
        }
      }
    }
    if (!ok) continue;
    if (p < chars.size()) {
      const char32_t after = chars[p].ch;
      // A further point means more than four parts, so the first four are not cut out of a longer
      // chain.
      if (is_point(after) || is_address_neighbour(after)) continue;
    }
    bool any_multi = false;
    for (const auto& o : octets) any_multi = any_multi || o.digit_wise_multi;
    // At least one part must be spoken as two or three single digits, so 一点二点三点四 gives no
    // candidate.
    if (!any_multi) continue;
    std::string replacement = octets[0].text;
    for (int k = 1; k < 4; ++k) replacement += "." + octets[k].text;
    rule_support::push_candidate(candidates, chars, start, p, std::move(replacement), kName,
                                 kPriority);
  }
}

}  // namespace tallisk
