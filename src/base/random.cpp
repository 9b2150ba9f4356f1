/*
 * Supplies random bytes through an atomic function pointer, which starts at the kernel source and
 * can be swapped for a seeded generator. Random text draws on the same pointer, so it becomes
 * reproducible too. The seeded state is global, so nested scopes must end in the reverse order of
 * their creation.
 */
#include "base/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kv::random {

namespace {
using Fn = void (*)(void*, std::size_t) noexcept;

void system_fill(void* out, std::size_t n) noexcept {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // May return fewer bytes than asked, hence the loop.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No kernel source (very old kernel): nothing sound to fall back to.
      std::abort();
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::mutex g_seeded_mu;
std::uint64_t g_state = 0;

void seeded_fill(void* out, std::size_t n) noexcept {
  std::lock_guard lock(g_seeded_mu);
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    std::uint64_t z = (g_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Unused bytes of a step are dropped: 12 bytes take 8 from one step and 4 from the next. Two
    // fills of 4 therefore differ from one of 8.
    std::size_t take = n < 8 ? n : 8;
    std::memcpy(p, &z, take);
    p += take;
    n -= take;
  }
}

std::atomic<Fn> g_fill{&system_fill};
}  // namespace

void fill(void* out, std::size_t n) noexcept { g_fill.load()(out, n); }

std::string alphanumeric(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char b[16];
    fill(b, sizeof b);
    for (unsigned char c : b) {
      // 62 * 4 = 248: rejecting larger bytes keeps the draw uniform.
      if (c < 248 && out.size() < n) out.push_back(kAlphabet[c % 62]);
    }
  }
  return out;
}

ScopedSeededRandom::ScopedSeededRandom(std::uint64_t seed) : previous_(g_fill.load()) {
  std::lock_guard lock(g_seeded_mu);
  previous_state_ = g_state;
  // Set before the pointer is switched, so the first seeded fill starts from the seed.
  g_state = seed;
  g_fill.store(&seeded_fill);
}

ScopedSeededRandom::~ScopedSeededRandom() {
  g_fill.store(previous_);
  std::lock_guard lock(g_seeded_mu);
  g_state = previous_state_;
}

}  // namespace kv::random
