// A text in the debug form that messages and records show: in double quotes,
// with quotes, backslashes and control characters escaped.
//
//   debug_quoted("a \"b\"\n")  -> "\"a \\\"b\\\"\\n\""
//   debug_quoted("\x01")       -> "\"\\u{1}\""
#pragma once

#include <string>
#include <string_view>

namespace kv {

std::string debug_quoted(std::string_view text);

}  // namespace kv
