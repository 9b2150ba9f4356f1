#include "base/uuid.h"

#include <mutex>

#include "base/clock.h"
#include "base/random.h"

namespace kv {

namespace {
std::mutex g_v7_mu;
std::uint64_t g_last_ms = 0;
std::uint16_t g_counter = 0;  // the 12-bit rand_a field of the last id
}  // namespace

std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0xF]);
  }
  return s;
}

std::string uuid_v7() {
  std::array<std::uint8_t, 16> b{};
  random::fill(b.data(), b.size());
  std::int64_t now = clock::now_ms();
  std::uint64_t ms = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  std::uint16_t counter;
  {
    std::lock_guard lock(g_v7_mu);
    if (ms > g_last_ms) {
      // A new millisecond: start the counter at a random value in its lower
      // half so that many ids fit before it runs out.
      g_last_ms = ms;
      g_counter = static_cast<std::uint16_t>(((b[6] << 8) | b[7]) & 0x07FF);
    } else if (g_counter < 0x0FFF) {
      ++g_counter;  // same millisecond, or the clock stepped back
    } else {
      ++g_last_ms;  // counter exhausted: borrow the next millisecond
      g_counter = 0;
    }
    ms = g_last_ms;
    counter = g_counter;
  }
  ms &= 0xFFFFFFFFFFFFull;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  b[7] = static_cast<std::uint8_t>(counter & 0xFF);
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  return uuid_text(b);
}

void uuid_v7_reset_sequence() {
  std::lock_guard lock(g_v7_mu);
  g_last_ms = 0;
  g_counter = 0;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  random::fill(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  return uuid_text(b);
}

}  // namespace kv
