/*
 * Judges path text for NUL bytes and malformed UTF-8, and renders paths printable by walking them
 * one byte or one whole sequence at a time.
 */
#include "base/path_text.h"

#include <fmt/core.h>

#include "base/os_error.h"

namespace kv {

namespace {
// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t sequence_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xE6 >> 4 is 0xE, so 3 bytes. A stray
  // continuation byte such as 0xB2 gives 0.
  const std::size_t len = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 0;
  if (len == 0 || i + len > s.size()) return 0;
  return is_valid_utf8(s.substr(i, len)) ? len : 0;
}
}  // namespace

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<std::string_view> path_text_fault(std::string_view path) {
  // NUL is valid UTF-8, so it needs its own test.
  if (holds_nul(path)) return "the path holds a NUL byte";
  if (!is_valid_utf8(path)) return "the name is not valid UTF-8";
  return std::nullopt;
}

std::string escaped_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const std::size_t n = sequence_at(path, i);
    if (n == 0) {
      // Only one byte is passed over, so a good sequence right after it is still found.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(path.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace kv
