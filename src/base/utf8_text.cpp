#include "base/utf8_text.h"

#include <cstdint>
#include <cstring>

namespace kv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the sequence a lead byte starts (0: not a lead byte), and the
// range its second byte must lie in (no overlong forms, no surrogates, nothing
// above U+10FFFF).
struct Lead {
  std::size_t len = 0;
  unsigned char second_min = 0x80, second_max = 0xBF;
};
Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// The number of bytes from s[i] that UTF-8 allows as the start of the
// sequence there (its whole length when complete).
std::size_t valid_prefix(std::string_view s, std::size_t i, Lead lead) {
  std::size_t k = 1;
  for (; k < lead.len && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? c >= lead.second_min && c <= lead.second_max : continuation(c);
    if (!ok) break;
  }
  return k;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  const Lead lead = lead_of(c);
  if (lead.len == 0) return 0;
  return valid_prefix(s, i, lead) == lead.len ? lead.len : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time: long texts (event streams) are mostly ASCII.
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t utf8_incomplete_tail(std::string_view s) {
  // A sequence is at most 4 bytes: its lead is among the last 3.
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const std::size_t i = s.size() - k;
    const auto c = static_cast<unsigned char>(s[i]);
    if (continuation(c)) continue;
    const Lead lead = lead_of(c);
    if (lead.len > k && valid_prefix(s, i, lead) == k) return k;
    return 0;
  }
  return 0;
}

std::string utf8_run_text(std::string_view s) {
  return utf8_lossy(s.substr(0, s.size() - utf8_incomplete_tail(s)));
}

}  // namespace kv
