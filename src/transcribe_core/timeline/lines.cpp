/*
 * Turns timed tokens into transcript lines by choosing cut positions first and building text last.
 * build_timed_lines skips leading tokens that keeps_leading rejects, asks is_line_break where
 * sentences start, and hands each sentence to split_line_range, which halves it until it fits or
 * has no legal cut. Both steps rely on can_break_between, so neither cuts inside a spaced word.
 * Ranges are half-open pairs of token indexes, contiguous and in token order, which lets a line's
 * end be limited by the start of the next. No state is kept between calls.
 */
#include "transcribe_core/timeline/lines.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "transcribe_core/punctuation_engine/char_props.h"

namespace kv {
namespace timeline {
namespace {

constexpr float kMaxLineWidth = 20.0f;
constexpr std::uint64_t kMaxLineSpanMs = 7000;
constexpr std::uint64_t kBreakGapMs = 1200;
constexpr std::uint64_t kTailMs = 1000;

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Inclusive ranges. Halfwidth katakana from U+FF61 lies outside them and so counts 0.5.
bool in_width_table(char32_t c) {
  return in(c, 0x1100, 0x11FF) || in(c, 0x2E80, 0x9FFF) || in(c, 0xAC00, 0xD7AF) ||
         in(c, 0xF900, 0xFAFF) || in(c, 0xFF00, 0xFF60) || in(c, 0xFFE0, 0xFFE6);
}

bool is_hangul(char32_t c) {
  return in(c, 0x1100, 0x11FF) || in(c, 0x3130, 0x318F) || in(c, 0xAC00, 0xD7AF);
}

bool is_word_char(char32_t c) { return text::is_alphanumeric(c); }

// Hangul is wide but written with spaces between words, so it joins the narrow letters here. Two
// adjacent Han characters may be separated, two adjacent Hangul syllables may not.
bool is_spaced_word_char(char32_t c) {
  return is_word_char(c) && (!in_width_table(c) || is_hangul(c));
}

bool is_leading_punct(char32_t c) {
  switch (c) {
    case '!':
    case ',':
    case '.':
    case ':':
    case ';':
    case '?':
    case 0xFF01:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
    case 0x3001:
    case 0x3002:
      return true;
    default:
      return false;
  }
}

// The ASCII full stop is left out because it also occurs in numbers; is_line_break tests it
// together with the text that follows.
bool is_sentence_end(char32_t c) {
  return c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

bool is_pause_mark(char32_t c) {
  switch (c) {
    case ',':
    case ':':
    case ';':
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0x3001:
      return true;
    default:
      return false;
  }
}

bool has_word_char(std::string_view s) {
  // next_code_point moves i past the character it reads, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) {
    if (is_word_char(text::next_code_point(s, i))) return true;
  }
  return false;
}

bool has_non_leading_punct(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_leading_punct(text::next_code_point(s, i))) return true;
  }
  return false;
}

// A lone "." is kept when the next token starts with a digit, so "." + "5" still reads ".5". The
// digit must be the very first byte: " 5" does not count.
bool keeps_leading(std::span<const TimedToken> tokens, std::size_t k) {
  const std::string& t = tokens[k].text;
  if (text::trim_start(t) == "." && k + 1 < tokens.size()) {
    const std::string& next = tokens[k + 1].text;
    if (!next.empty() && next[0] >= '0' && next[0] <= '9') return true;
  }
  const std::string_view trimmed = text::trim(t);
  return !trimmed.empty() && has_non_leading_punct(trimmed);
}

// Needs p >= 1. A time that runs backwards gives 0 instead of wrapping round to a huge unsigned
// gap.
std::uint64_t gap_ms(std::span<const TimedToken> tokens, std::size_t p) {
  return tokens[p].ms > tokens[p - 1].ms ? tokens[p].ms - tokens[p - 1].ms : 0;
}

float width_of(std::span<const TimedToken> tokens, std::size_t first, std::size_t last) {
  float w = 0.0f;
  for (std::size_t k = first; k < last; ++k) {
    const std::string& s = tokens[k].text;
    for (std::size_t i = 0; i < s.size();) w += display_width(text::next_code_point(s, i));
  }
  return w;
}

// A legal cut before tokens[index]; left_width is the width of the text from the range's start up
// to that cut.
struct Candidate {
  std::size_t index;
  float left_width;
};

// Does candidate a rank lower than the current best b?
bool ranks_lower(std::span<const TimedToken> tokens, const Candidate& a, const Candidate& b,
                 float half) {
  const auto ga = gap_ms(tokens, a.index);
  const auto gb = gap_ms(tokens, b.index);
  // The longer silence wins; only equal gaps are decided by the distance from the middle.
  if (ga != gb) return ga < gb;
  return std::fabs(a.left_width - half) > std::fabs(b.left_width - half);
}

std::optional<std::size_t> best_by_gap(std::span<const TimedToken> tokens,
                                       const std::vector<Candidate>& cands, float half) {
  if (cands.empty()) return std::nullopt;
  const Candidate* best = &cands[0];
  for (std::size_t k = 1; k < cands.size(); ++k) {
    // A full tie replaces the best, so the later candidate wins here, unlike in the pause rule.
    if (!ranks_lower(tokens, cands[k], *best, half)) best = &cands[k];
  }
  return best->index;
}

// Appends to out in token order, left half before right. Needs first < last, and each cut lies
// strictly between them, so both halves are non-empty and the recursion ends.
void split_line_range(std::span<const TimedToken> tokens, std::size_t first, std::size_t last,
                      std::vector<std::pair<std::size_t, std::size_t>>& out) {
  const float w = width_of(tokens, first, last);
  const float half = w * 0.5f;
  // Measured from the start of the first token to the start of the last, as tokens carry no end
  // time.
  const std::uint64_t span =
      tokens[last - 1].ms > tokens[first].ms ? tokens[last - 1].ms - tokens[first].ms : 0;
  if (w <= kMaxLineWidth && span <= kMaxLineSpanMs) {
    out.emplace_back(first, last);
    return;
  }
  std::vector<Candidate> all;
  std::vector<Candidate> balanced;
  for (std::size_t j = first + 1; j < last; ++j) {
    if (!can_break_between(tokens, j)) continue;
    const Candidate c{j, width_of(tokens, first, j)};
    all.push_back(c);
    // Keeps cuts in the middle half of the width: at width 24, half is 12 and left_width may run
    // from 6 to 18.
    if (std::fabs(c.left_width - half) <= half * 0.5f) balanced.push_back(c);
  }
  std::optional<std::size_t> split;
  // Pause rule: nearest to the middle right after a pause mark; the earlier on ties.
  float best_distance = std::numeric_limits<float>::infinity();
  for (const Candidate& c : balanced) {
    const auto prev = text::last_char(text::trim_end(tokens[c.index - 1].text));
    if (!prev || !is_pause_mark(*prev)) continue;
    const float d = std::fabs(c.left_width - half);
    if (!split || d < best_distance) {
      split = c.index;
      best_distance = d;
    }
  }
  if (!split) split = best_by_gap(tokens, balanced, half);
  // Reached when no cut is balanced, for instance when one long unbreakable word fills the middle.
  // An uneven cut is taken over an oversized line.
  if (!split) split = best_by_gap(tokens, all, half);
  // Without a legal cut the range stays whole, even above the limits.
  if (!split) {
    out.emplace_back(first, last);
    return;
  }
  split_line_range(tokens, first, *split, out);
  split_line_range(tokens, *split, last, out);
}

}  // namespace

float display_width(char32_t c) { return in_width_table(c) ? 1.0f : 0.5f; }

bool can_break_between(std::span<const TimedToken> tokens, std::size_t i) {
  const std::string& cur = tokens[i].text;
  // A token of punctuation or blanks alone cannot open a line, so it stays with the text before
  // it.
  if (!has_word_char(cur)) return false;
  const auto prev_last = text::last_char(tokens[i - 1].text);
  const auto cur_first = text::first_char(cur);
  // The texts are compared untrimmed, since a leading space marks a new word: "hel" + "lo" must
  // stay together, "hel" + " lo" may be cut.
  return !(prev_last && cur_first && is_spaced_word_char(*prev_last) &&
           is_spaced_word_char(*cur_first));
}

bool is_line_break(std::span<const TimedToken> tokens, std::size_t i) {
  if (!can_break_between(tokens, i)) return false;
  const std::string_view prev = text::trim_end(tokens[i - 1].text);
  if (const auto last = text::last_char(prev); last && is_sentence_end(*last)) return true;
  const std::string& cur = tokens[i].text;
  // The space tells a sentence end from a decimal point: "end." + " Next" breaks here, while "3."
  // + "14" goes on to the gap test.
  if (!prev.empty() && prev.back() == '.' && !cur.empty() && cur[0] == ' ') return true;
  return gap_ms(tokens, i) > kBreakGapMs;
}

}  // namespace timeline

std::vector<TimedLine> build_timed_lines(std::span<const TimedToken> all_tokens,
                                         std::uint64_t range_end_ms,
                                         std::optional<std::size_t> speaker) {
  std::size_t skip = 0;
  while (skip < all_tokens.size() && !timeline::keeps_leading(all_tokens, skip)) ++skip;
  // From here on, indexes count from the first kept token, not from all_tokens.
  const std::span<const TimedToken> tokens = all_tokens.subspan(skip);
  std::vector<TimedLine> lines;
  if (tokens.empty()) return lines;

  // Starts with 0 and is closed with the token count, so neighbouring entries form the sentences:
  // breaks 0, 4, 9 give [0, 4) and [4, 9).
  std::vector<std::size_t> breaks{0};
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (timeline::is_line_break(tokens, i)) breaks.push_back(i);
  }
  breaks.push_back(tokens.size());

  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t k = 0; k + 1 < breaks.size(); ++k) {
    timeline::split_line_range(tokens, breaks[k], breaks[k + 1], ranges);
  }

  lines.reserve(ranges.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const auto [a, b] = ranges[k];
    std::string joined;
    for (std::size_t t = a; t < b; ++t) joined += tokens[t].text;
    std::string line_text(text::trim(joined));
    const std::uint64_t start = tokens[a].ms;
    const std::uint64_t last_ms = tokens[b - 1].ms;
    // Saturates at the largest value, as the addition would otherwise wrap to a small time.
    const std::uint64_t tail =
        last_ms > std::numeric_limits<std::uint64_t>::max() - timeline::kTailMs
            ? std::numeric_limits<std::uint64_t>::max()
            : last_ms + timeline::kTailMs;
    std::uint64_t end = std::min(range_end_ms, tail);
    // A last token at 5000 allows an end at 6000, but a next line starting at 5400 brings it down
    // to 5400.
    if (k + 1 < ranges.size()) end = std::min(end, tokens[ranges[k + 1].first].ms);
    end = std::max(end, start);  // a line never ends before it starts
    // Braced initialisers are evaluated left to right, so raw_text copies line_text before text
    // takes it by move.
    lines.push_back(TimedLine{speaker, line_text, std::move(line_text), start, end});
  }
  return lines;
}

void retain_spoken_lines(std::vector<TimedLine>& lines) {
  std::erase_if(lines, [](const TimedLine& line) {
    const std::string_view t = line.text;
    for (std::size_t i = 0; i < t.size();)
      if (text::is_alphanumeric(text::next_code_point(t, i))) return false;
    return true;
  });
}

}  // namespace kv
