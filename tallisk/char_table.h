// The character table of a line: one entry per character with its byte offsets.
#pragma once

#include <string_view>
#include <vector>

#include "tallisk/types.h"

namespace tallisk {

// One entry per UTF-8 character in text order; a byte that does not start a
// well-formed character (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, truncated sequence) is an entry of its own with code point U+FFFD.
std::vector<CharInfo> build_char_table(std::string_view text);

CharClass classify_char(char32_t code_point);

}  // namespace tallisk
