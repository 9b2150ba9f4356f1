/*
 * Formats operating-system errors as the system's text followed by the number.
 */
#include "base/os_error.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace kv {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::string os_error_text(const std::error_code& ec) {
  // Only these categories hold errno values; other numbers would get an unrelated strerror text.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace kv
