// Unicode character properties and UTF-8 walking for the text stages
// (punctuation, timed lines, per-range recognition). Properties come from ICU.
//
//   std::size_t i = 0;
//   while (i < s.size()) { char32_t c = kv::text::next_code_point(s, i); ... }
//
// Pure functions, any thread. Invalid UTF-8 decodes as U+FFFD, one byte at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv::text {

// The code point at s[i]; i moves past it. i must be < s.size().
char32_t next_code_point(std::string_view s, std::size_t& i);
std::optional<char32_t> first_char(std::string_view s);
std::optional<char32_t> last_char(std::string_view s);
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property (U+0020, tabs, line breaks, U+3000, ...).
bool is_white_space(char32_t c);
// The Alphabetic property or a general category N* (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// White_Space removed at the start, the end, or both.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
// True when s is empty or holds White_Space characters only.
bool is_blank(std::string_view s);

}  // namespace kv::text
