// The "Range" request header of the local-file scheme (one range, bytes only),
// so that the audio player can seek in a source file without reading it all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// The most one answer of the local-file scheme carries; the player asks again for the rest.
inline constexpr std::uint64_t kLocalFileMaxAnswerBytes = 4u << 20;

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

// The content type the local-file scheme answers for a file, by its extension.
std::string local_file_media_type(const std::string& path);

}  // namespace kv::platform
