/*
 * Trims a name and walks it once by code point, counting characters and noting refused ones
 * together. The validators then test the findings in a fixed order and return a trimmed copy; they
 * differ in limit, refused set and errors.
 */
#include "history/name_validation.h"

#include <string_view>

#include "history/history_error.h"
#include "transcribe_core/punctuation_engine/char_props.h"

namespace kv::history {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Scalar values, and whether any of them is refused by `bad`.
template <class Pred>
std::size_t count_chars(std::string_view s, Pred bad, bool& found_bad) {
  std::size_t count = 0;
  found_bad = false;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = text::next_code_point(s, i);
    // No early exit: the count must be complete, since a name that is both too long and badly
    // spelled is reported as too long.
    if (bad(c)) found_bad = true;
    ++count;
  }
  return count;
}

}  // namespace

Result<std::string> validate_file_name(std::string name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return history_errors::file_name_empty();
  bool bad = false;
  const std::size_t chars = count_chars(
      trimmed,
      [](char32_t c) {
        return is_control(c) ||
               std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
      },
      bad);
  // 255 characters pass and 256 fail, whatever their byte length: 255 times "会" is 765 bytes and
  // still accepted.
  if (chars >= 256) return history_errors::file_name_too_long();
  if (bad) return history_errors::file_name_invalid();
  return std::string(trimmed);
}

Result<std::string> validate_speaker_name(std::string name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return history_errors::speaker_name_empty();
  bool bad = false;
  const std::size_t chars = count_chars(
      trimmed, [](char32_t c) { return is_control(c) || c == 0x2028 || c == 0x2029; }, bad);
  // Here the limit itself is allowed: 32 characters pass, 33 fail.
  if (chars > 32) return history_errors::speaker_name_too_long();
  if (bad) return history_errors::speaker_name_invalid();
  return std::string(trimmed);
}

}  // namespace kv::history
