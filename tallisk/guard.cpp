/*
 * Walks the character table once, left to right, to find stretches that read as one number, time
 * or date, then drops the candidates that would cut such a stretch. The scan works on character
 * indices but returns byte offsets, the unit candidates use, so the two can be compared directly.
 * The searches in the second step depend on the text order and disjointness that the scan
 * produces.
 */
#include "tallisk/guard.h"

#include <algorithm>

#include "tallisk/chars.h"

namespace tallisk {

namespace {

using namespace chars;

bool is_start_char(char32_t c) {
  return (is_chinese_digit(c)) || is_chinese_unit(c) || c == kJi || c == kFu;
}

bool is_weekday_digit(char32_t c) {
  return c == kYi || c == kEr || c == kSan || c == kSi || c == kWu || c == kLiu;
}

// True when the characters right before `b` are 周, 星期 or 礼拜.
bool follows_week_word(std::span<const CharInfo> chars, std::size_t b) {
  if (b >= 1 && chars[b - 1].ch == U'周') return true;
  if (b >= 2) {
    const char32_t a = chars[b - 2].ch, c = chars[b - 1].ch;
    if ((a == U'星' && c == U'期') || (a == U'礼' && c == U'拜')) return true;
  }
  return false;
}

}  // namespace

std::vector<GuardSpan> guard_spans(std::span<const CharInfo> chars) {
  std::vector<GuardSpan> spans;
  const std::size_t n = chars.size();
  const auto next_is_start = [&](std::size_t j) {
    return j + 1 < n && is_start_char(chars[j + 1].ch);
  };
  std::size_t b = 0;
  while (b < n) {
    const char32_t c = chars[b].ch;
    // After a week word the digit names a day, so no span begins there and 周三 yields none. Inside
    // a span already begun this test is not made.
    if (!is_start_char(c) || (is_weekday_digit(c) && follows_week_word(chars, b))) {
      ++b;
      continue;
    }
    bool time_flag = false;
    bool date_flag = false;
    std::size_t j = b;
    for (; j < n; ++j) {
      const char32_t x = chars[j].ch;
      bool continues;
      if (is_start_char(x) || x == kZhi || x == U'半') {
        continues = true;
      } else if (x == kDian || x == U'时') {
        time_flag = true;
        continues = true;
      } else if (x == kFen) {
        // 分 belongs to a clock time once 点 or 时 has passed, or to a fraction when kZhi follows; in
        // 三分 alone the span ends before it.
        continues = time_flag || (j + 1 < n && chars[j + 1].ch == kZhi);
      } else if (x == U'秒') {
        continues = time_flag;
      } else if (x == U'年') {
        date_flag = true;
        continues = next_is_start(j);
      } else if (x == U'月') {
        // Without a year, 月 needs a number after it: 三月五号 runs on through 号, while 三月 alone guards
        // just 三.
        if (date_flag) {
          continues = true;
        } else {
          date_flag = true;
          continues = next_is_start(j);
        }
      } else if (x == U'号' || x == U'日') {
        continues = date_flag;
      } else {
        continues = false;
      }
      if (!continues) break;
    }
    // The character at b is a start character, so the loop passes it, j is at least b + 1 and the
    // span is not empty.
    spans.push_back(GuardSpan{chars[b].byte_start, chars[j - 1].byte_end});
    b = j;
  }
  return spans;
}

void drop_cut_candidates(std::vector<Candidate>& candidates, std::span<const GuardSpan> guards) {
  if (guards.empty()) return;
  std::erase_if(candidates, [&](const Candidate& c) {
    // Guard spans are disjoint and sorted, so their ends ascend: the first one
    // that can overlap is the first whose end lies past the candidate's start.
    auto first = std::upper_bound(guards.begin(), guards.end(), c.start,
                                  [](std::size_t s, const GuardSpan& g) { return s < g.end; });
    if (first == guards.end() || !spans_overlap(c.start, c.end, first->start, first->end)) {
      return false;
    }
    // The last overlapping one is the last that starts before the candidate's end.
    auto last = std::lower_bound(first, guards.end(), c.end,
                                 [](const GuardSpan& g, std::size_t e) { return g.start < e; });
    --last;
    // Guards between these two need no test. With 三月五号 at bytes 0 to 12, a candidate over bytes 6
    // to 9 is dropped and one over 0 to 12 stays.
    return !(first->start >= c.start && last->end <= c.end);
  });
}

}  // namespace tallisk
