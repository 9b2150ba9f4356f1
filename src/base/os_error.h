// The text of an operating-system error as logs and error details show it:
// "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace kv {

std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// `s` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
bool is_valid_utf8(std::string_view s);

}  // namespace kv
