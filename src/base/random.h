// Random bytes behind a seam: install ids, provider ids and temporary file names
// come from here. The system source is the kernel's (getrandom); a test can
// install a seeded generator so what it writes is reproducible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::random {

// Fills `out` with `n` random bytes. Any thread.
void fill(void* out, std::size_t n) noexcept;

// `n` characters drawn from [A-Za-z0-9].
std::string alphanumeric(std::size_t n);

// Installs a deterministic generator (splitmix64 from `seed`) while alive.
class ScopedSeededRandom {
 public:
  explicit ScopedSeededRandom(std::uint64_t seed);
  ~ScopedSeededRandom();
  ScopedSeededRandom(const ScopedSeededRandom&) = delete;
  ScopedSeededRandom& operator=(const ScopedSeededRandom&) = delete;

 private:
  using Fn = void (*)(void*, std::size_t) noexcept;
  Fn previous_;
  std::uint64_t previous_state_;
};

}  // namespace kv::random
