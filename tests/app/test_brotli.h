// Small helpers for building asset tables in tests.
#pragma once

#include <brotli/encode.h>

#include <string>
#include <vector>

#include "assets/asset_table.h"

namespace kv::testing {

inline std::vector<std::uint8_t> brotli(const std::string& raw) {
  // Holds the room in the buffer at first; the encoder overwrites it with the bytes written, and
  // the later resize cuts off the rest.
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const std::uint8_t*>(raw.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Copies byte by byte, so zero bytes survive too.
inline std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace kv::testing
