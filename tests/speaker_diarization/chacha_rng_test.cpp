/*
 * Pins the random generator to fixed output values, because the start block of the spectral solver
 * is drawn from it and clustering must give the same labels on each run. The tests go from raw
 * 32-bit outputs through joined 64-bit values to doubles in [-1, 1) and the start block.
 */
#include "transcribe_core/speaker_diarization/chacha_rng.h"

#include <gtest/gtest.h>

#include "transcribe_core/speaker_diarization/spectral.h"

namespace kv::diarization {
namespace {

// Reference values of ChaCha12 keyed through PCG32 from seed 0.
TEST(ChaCha12Rng, FirstOutputsOfSeedZero) {
  ChaCha12Rng rng(0);
  const std::uint32_t expected[] = {0xcd2c6f7fu, 0xbb2a3fb2u, 0x8e27697bu, 0xc6017c94u};
  for (std::uint32_t e : expected) EXPECT_EQ(rng.next_u32(), e);
}

TEST(ChaCha12Rng, StartBlockValuesOfSeedZero) {
  // The first value comes from the first two outputs above: 0xbb2a3fb2cd2c6f7f / 2^64 is about
  // 0.73111, and 2 * 0.73111 - 1 gives 0.46222.
  const double expected[] = {0.46222683172740897, 0.5469203687064761,  -0.9483107315332902,
                             0.16831852387240032, -0.4756587348549499, 0.5439738114936414};
  const std::vector<double> block = spectral_start_block(3, 2);  // column-major, 6 values
  ASSERT_EQ(block.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(block[i], expected[i]) << i;
}

TEST(ChaCha12Rng, SixtyFourBitValuesJoinTwoOutputsLowFirst) {
  ChaCha12Rng a(7);
  ChaCha12Rng b(7);
  for (int i = 0; i < 40; ++i) {  // crosses block boundaries (16 words a block)
    // Separate statements fix which half is drawn first; inside one expression the order would be
    // unspecified.
    const std::uint64_t lo = a.next_u32();
    const std::uint64_t hi = a.next_u32();
    EXPECT_EQ(b.next_u64(), (hi << 32) | lo);
  }
}

TEST(ChaCha12Rng, SameSeedSameStreamOtherSeedOtherStream) {
  ChaCha12Rng a(0);
  ChaCha12Rng b(0);
  ChaCha12Rng c(1);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const auto va = a.next_u32();
    EXPECT_EQ(va, b.next_u32());
    differs |= va != c.next_u32();
  }
  EXPECT_TRUE(differs);
}

TEST(ChaCha12Rng, SymmetricUnitValuesStayInRange) {
  ChaCha12Rng rng(0);
  double lo = 1.0;
  double hi = -1.0;
  for (int i = 0; i < 10000; ++i) {
    const double v = rng.next_symmetric_unit();
    ASSERT_GE(v, -1.0);
    ASSERT_LT(v, 1.0);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LT(lo, -0.99);
  EXPECT_GT(hi, 0.99);
}

}  // namespace
}  // namespace kv::diarization
