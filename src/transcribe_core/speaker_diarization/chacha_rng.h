// The seedable generator of the speaker stage: a ChaCha stream with 12 rounds
// (64-bit block counter from 0, nonce 0) whose 256-bit key is expanded from a
// 64-bit seed by eight PCG32 steps. The same seed always gives the same stream,
// which is what makes the spectral start block, and so the speaker labels,
// repeat from run to run.
//
//   ChaCha12Rng rng(0);
//   double v = rng.next_symmetric_unit();   // uniform in [-1, 1)
//
// Not thread-safe; one generator per call that needs one.
#pragma once

#include <array>
#include <cstdint>

namespace kv::diarization {

class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(std::uint64_t seed);

  std::uint32_t next_u32();
  // Two consecutive 32-bit outputs, the first as the low half.
  std::uint64_t next_u64();
  // The top 52 bits of next_u64() as x in [0, 1), returned as 2x - 1.
  double next_symmetric_unit();

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> block_{};
  unsigned index_ = 16;
};

}  // namespace kv::diarization
