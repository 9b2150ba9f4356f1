/*
 * Expands a seed into a key, produces ChaCha output in blocks of 16 words and hands the words out
 * one at a time. Wider integers and doubles are built from consecutive words, so all draws share
 * one position in the stream. Changing the order or kind of earlier calls therefore changes later
 * values.
 */
#include "transcribe_core/speaker_diarization/chacha_rng.h"

namespace kv::diarization {
namespace {

// Needs n from 1 to 31, because shifting a 32-bit value by 32 is undefined.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// One PCG32 step as the usual seed expansion does it: advance first, then the
// XSH-RR output of the new state.
std::uint32_t pcg32_step(std::uint64_t& state) {
  // Wrapping modulo 2^64 is part of the generator.
  state = state * 6364136223846793005ULL + 11634580027462260723ULL;
  const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
  const auto rot = static_cast<unsigned>(state >> 59);
  // The mask handles a rotation of 0: the left shift becomes 0 instead of 32, and the word is
  // combined with itself unchanged.
  return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

}  // namespace

ChaCha12Rng::ChaCha12Rng(std::uint64_t seed) {
  std::uint64_t state = seed;
  // Each output is written as 4 little-endian bytes and the key words are read
  // back little-endian, so a key word is simply the output.
  for (auto& word : key_) word = pcg32_step(state);
}

void ChaCha12Rng::refill() {
  std::array<std::uint32_t, 16> input = {0x61707865u,
                                         0x3320646eu,
                                         0x79622d32u,
                                         0x6b206574u,  // "expand 32-byte k"
                                         key_[0],
                                         key_[1],
                                         key_[2],
                                         key_[3],
                                         key_[4],
                                         key_[5],
                                         key_[6],
                                         key_[7],
                                         static_cast<std::uint32_t>(counter_),
                                         static_cast<std::uint32_t>(counter_ >> 32),
                                         0u,
                                         0u};  // nonce (stream) 0
  std::array<std::uint32_t, 16> x = input;
  // Each pass makes two rounds, four column steps and then four diagonal ones, so six passes give
  // twelve.
  for (int round = 0; round < 12; round += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Adding the input back keeps the rounds from simply being run backwards from the output.
  for (int i = 0; i < 16; ++i) block_[i] = x[i] + input[i];
  ++counter_;
  index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
  // The index starts at 16, so the first draw also comes through here.
  if (index_ >= 16) refill();
  return block_[index_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
  // Separate statements fix which word is drawn first; within one expression the order of the
  // calls would be unspecified.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

double ChaCha12Rng::next_symmetric_unit() {
  // 52 bits fit a double exactly, so nothing rounds up to 1. Zero gives -1, and the largest value
  // gives 1 - 2^-51.
  const double x = static_cast<double>(next_u64() >> 12) * 0x1.0p-52;
  return x * 2.0 - 1.0;
}

}  // namespace kv::diarization
