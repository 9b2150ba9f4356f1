// Transcript lines and the builder that turns one recognised chunk's timed
// tokens into them: leading punctuation dropped, cut into sentences (sentence
// marks, a full stop before a spaced word, a pause over 1200 ms), sentences
// wider than 20 (CJK characters count 1, others 0.5) or longer than 7000 ms
// split into balanced halves, preferring a pause mark, else the widest gap.
//
//   auto lines = kv::build_timed_lines(tokens, chunk.end_ms, speaker);
//
// Pure: no state, no failure, no logging; any thread. Token times are absolute
// (ms from the start of the recording) and non-decreasing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "transcribe_core/asr/asr_engine.h"

namespace kv {

struct TimedLine {
  std::optional<std::size_t> speaker;
  std::string raw_text;  // the recognised text
  std::string text;      // the form later stages normalise and store
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // never before start_ms

  friend bool operator==(const TimedLine&, const TimedLine&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TimedLine& l) {
    os << "{";
    if (l.speaker)
      os << *l.speaker;
    else
      os << "-";
    return os << " \"" << l.text << "\" " << l.start_ms << "-" << l.end_ms << "}";
  }
};

// Lines of one chunk, in token order. Each line's text (in raw_text and text) is
// its tokens joined and trimmed; it starts at its first token and ends at the
// smallest of range_end_ms, its last token + 1000 ms and the next line's start,
// but never before its own start.
std::vector<TimedLine> build_timed_lines(std::span<const TimedToken> tokens,
                                         std::uint64_t range_end_ms,
                                         std::optional<std::size_t> speaker);

// Drops, in place and keeping the order, every line whose text holds no
// character that is alphabetic or numeric in the Unicode sense ("。", "", "…").
void retain_spoken_lines(std::vector<TimedLine>& lines);

namespace timeline {
// 1.0 for Hangul, CJK, fullwidth forms; 0.5 for any other character.
float display_width(char32_t c);
// May a line begin at tokens[i] (i >= 1)?
bool can_break_between(std::span<const TimedToken> tokens, std::size_t i);
// Does a sentence end before tokens[i]?
bool is_line_break(std::span<const TimedToken> tokens, std::size_t i);
}  // namespace timeline

}  // namespace kv
