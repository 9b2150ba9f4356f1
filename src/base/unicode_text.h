// Unicode white space on UTF-8 text: the White_Space property (tabs, line
// breaks, U+0085, no-break spaces, U+2000..U+200A, U+3000, ...). Bytes that are
// not UTF-8 count as text, never as white space.
//
//   kv::trim_unicode_white_space("\u3000 key \n") == "key"
#pragma once

#include <string_view>

namespace kv {

bool is_unicode_white_space(char32_t c);
// `text` without white space at both ends (a view into it).
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace kv
