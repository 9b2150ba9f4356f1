// The "Range" request header of the local-file scheme (one range, bytes only),
// so that the audio player can seek in a source file without reading it all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::platform {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool partial = false;   // answer 206 with Content-Range
};

// The slice to answer for `header` (empty: none) over a file of `size` bytes,
// at most `max_len` bytes long (a longer range is cut; the reader asks again).
// Absent when the range cannot be satisfied (answer 416).
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size,
                                          std::uint64_t max_len);

}  // namespace kv::platform
