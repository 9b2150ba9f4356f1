// Small helpers the rules share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tallisk/parser.h"
#include "tallisk/types.h"

namespace tallisk::rule_support {

// The code point at `i`, or 0 past the end of the table.
inline char32_t char_at(std::span<const CharInfo> chars, std::size_t i) {
  return i < chars.size() ? chars[i].ch : 0;
}

// The code point before `i`, or 0 at the start.
inline char32_t char_before(std::span<const CharInfo> chars, std::size_t i) {
  return i > 0 && i <= chars.size() ? chars[i - 1].ch : 0;
}

// A candidate over the characters [first, end) (end exclusive, end > first).
inline void push_candidate(std::vector<Candidate>& out, std::span<const CharInfo> chars,
                           std::size_t first, std::size_t end, std::string replacement,
                           std::string_view rule_name, std::uint16_t priority) {
  out.push_back(Candidate{std::move(replacement), rule_name, chars[first].byte_start,
                          chars[end - 1].byte_end, priority});
}

// The value of a number's text as an unsigned 32-bit value; none when it does not fit.
inline std::optional<std::uint32_t> value_u32(const ParsedNumber& n) {
  if (n.text.empty() || n.text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : n.text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// True when the characters at [i, i + word.size()) are exactly `word`.
inline bool chars_match(std::span<const CharInfo> chars, std::size_t i, std::u32string_view word) {
  if (i + word.size() > chars.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (chars[i + k].ch != word[k]) return false;
  }
  return true;
}

}  // namespace tallisk::rule_support
