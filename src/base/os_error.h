// The text of an operating-system error as logs and error details show it:
// "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

#include "base/utf8_text.h"  // utf8_lossy, is_valid_utf8

namespace kv {

std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

}  // namespace kv
