// Numbers before measure words: 三公里 -> 3公里, 三块五 -> 3块5, 三分二十秒 -> 3分20秒.
#include <array>

#include "tallisk/chars.h"
#include "tallisk/parser.h"
#include "tallisk/rule/rules.h"
#include "tallisk/rule/support.h"

namespace tallisk {

namespace {

using namespace chars;
using rule_support::char_at;

// Characters here and in kOneCharUnits must each take three bytes in UTF-8, because
// unit_after_single writes exactly three per character.
constexpr std::array<std::u32string_view, 9> kTwoCharUnits = {
    U"公里", U"公斤", U"厘米", U"毫米", U"毫升", U"分钟", U"小时", U"秒钟", U"周岁"};
constexpr std::u32string_view kOneCharUnits = U"米克斤吨升秒岁楼倍元块度";

// A measure may not start right behind one of these, as it would be the tail of a longer number: 三
// in 十三公里 must not give 3公里.
bool starts_no_measure(char32_t c) {
  return is_numeral_run(c) || c == kFu || is_ascii_digit(c) || c == U'.' || c == kJi || c == kYao ||
         c == kDian;
}

// What may not follow 块, 米 or 度 when the number is complete before it.
bool continues_number(char32_t c) {
  return is_numeral_run(c) || c == U'.' || c == kDian || c == kFu;
}

bool is_split_unit(char32_t c) { return c == U'块' || c == U'米' || c == U'度'; }

// The value of a numeral that is one character long, 1 to 10. Longer ones such as 二十 are not
// handled through this function.
std::optional<int> single_number(char32_t c) {
  if (c == kShi) return 10;
  return nonzero_digit(c);  // 一 to 九, 两 as 2
}

// Minutes and seconds: 三分二十秒.
bool minutes_and_seconds(std::span<const CharInfo> chars, std::size_t j,
                         std::vector<Candidate>& out) {
  auto a = parse_number_at(chars, j, true, false);
  if (!a || char_at(chars, a->end) != kFen) return false;
  auto b = parse_number_at(chars, a->end + 1, true, false);
  if (!b || char_at(chars, b->end) != U'秒') return false;
  auto seconds = rule_support::value_u32(*b);
  // Only the seconds are limited: 三分七十秒 gives no candidate here. A value that is not made of plain
  // digits is refused too.
  if (!seconds || *seconds > 59) return false;
  rule_support::push_candidate(out, chars, j, b->end + 1, a->text + "分" + b->text + "秒",
                               MeasureRule::kName, MeasureRule::kPriority);
  // Tells the caller to skip the other two readings at this start.
  return true;
}

// Number, 块/米/度, digit: 三块五, 一米八, 三度五.
void split_unit(std::span<const CharInfo> chars, std::size_t j, std::vector<Candidate>& out) {
  auto n = parse_abbreviated_at(chars, j);
  // The abbreviated reading counts only when it ends right before a split unit; otherwise the
  // plain number is tried.
  if (!(n && is_split_unit(char_at(chars, n->end)))) n = parse_number_at(chars, j, true, false);
  if (!n) return;
  const char32_t s = char_at(chars, n->end);
  if (!is_split_unit(s)) return;
  const char32_t last = chars[n->end - 1].ch;
  if (last == kWan || last == kYiUnit) return;
  auto d = plain_nonzero_digit(char_at(chars, n->end + 1));
  if (!d) return;
  // The digit must be the last part of the number: in 三块五十 the 十 goes on, so 3块5 would cut it
  // short.
  if (n->end + 2 < chars.size() && continues_number(chars[n->end + 2].ch)) return;
  const char digit = static_cast<char>('0' + *d);
  std::string text = n->text;
  // With 度 the digit becomes a decimal and moves before the unit, 三度五 -> 3.5度; with 块 and 米 the
  // spoken order stays, 一米八 -> 1米8.
  if (s == U'度') {
    text.push_back('.');
    text.push_back(digit);
    text += "度";
  } else {
    text += s == U'块' ? "块" : "米";
    text.push_back(digit);
  }
  rule_support::push_candidate(out, chars, j, n->end + 2, std::move(text), MeasureRule::kName,
                               MeasureRule::kPriority);
}

// A one-character number right before a unit: 三公里, 十倍.
void unit_after_single(std::span<const CharInfo> chars, std::size_t j,
                       std::vector<Candidate>& out) {
  auto value = single_number(chars[j].ch);
  if (!value) return;
  std::size_t unit_len = 0;
  // Long units go first, so 三秒钟 takes 秒钟 and not just 秒.
  for (auto unit : kTwoCharUnits) {
    if (rule_support::chars_match(chars, j + 1, unit)) {
      unit_len = 2;
      break;
    }
  }
  const char32_t unit_first = char_at(chars, j + 1);
  if (unit_len == 0 && j + 1 < chars.size() &&
      kOneCharUnits.find(unit_first) != std::u32string_view::npos) {
    unit_len = 1;
  }
  if (unit_len == 0) return;
  if (unit_len == 1) {
    // 一块 can also mean "together" and 一度 "once", where a digit would be wrong, so these pairs stay
    // as written.
    if (chars[j].ch == kYi && (unit_first == U'块' || unit_first == U'度' || unit_first == U'元')) {
      return;
    }
    // In 三块五 a number goes on after the unit, so no shorter 3块 is offered beside the result of
    // split_unit.
    if (is_split_unit(unit_first) && j + 2 < chars.size() && continues_number(chars[j + 2].ch)) {
      return;
    }
  }
  const std::size_t end = j + 1 + unit_len;
  std::string text = std::to_string(*value);
  // The unit as written: copy its bytes from the table's own characters.
  for (std::size_t k = j + 1; k < end; ++k) {
    const char32_t c = chars[k].ch;
    // UTF-8 for U+0800 to U+FFFF: 4, 6 and 6 bits. 米 is U+7C73 and gives E7 B1 B3.
    char buf[4] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (c & 0x3F)), 0};
    text.append(buf, 3);  // every unit character is a three-byte character
  }
  rule_support::push_candidate(out, chars, j, end, std::move(text), MeasureRule::kName,
                               MeasureRule::kPriority);
}

}  // namespace

void MeasureRule::apply(const RuleContext& context, std::vector<Candidate>& candidates) const {
  const auto chars = context.chars;
  for (std::size_t j = 0; j < chars.size(); ++j) {
    // Checked once here for all three readings, which do not look to the left themselves.
    if (j > 0 && starts_no_measure(chars[j - 1].ch)) continue;
    if (minutes_and_seconds(chars, j, candidates)) continue;
    split_unit(chars, j, candidates);
    unit_after_single(chars, j, candidates);
  }
}

}  // namespace tallisk
