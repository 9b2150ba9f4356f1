// IEEE 754 total order for 32-bit floats (negative NaN < -inf < ... < -0 < +0
// < ... < +inf < positive NaN); the speaker stage breaks every tie with it.
#pragma once

#include <bit>
#include <cstdint>

namespace kv::diarization {

inline std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// -1, 0 or 1 as a is below, equal to or above b in the total order.
inline int total_cmp(float a, float b) {
  const auto ka = total_order_key(a);
  const auto kb = total_order_key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

}  // namespace kv::diarization
