// Reading the committed fixtures of the front-end tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "transcribe_core/feature_matrix.h"

namespace kv::test {

// Loads binary fixtures for the front-end tests and gives each test a folder it can write to.
// Fixture names resolve under the source tree, read_bytes takes the whole file into memory, and
// the typed readers copy numbers out of those bytes in the host's byte order. Scratch folders live
// under the build tree, apart from the committed fixtures.
inline std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(KV_SOURCE_DIR) / "tests" / "transcribe_core" / "fixtures" / name;
}

inline std::vector<char> read_bytes(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  // The streambuf iterators copy raw bytes; formatted extraction would skip whitespace bytes.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 16-bit little-endian PCM scaled to -1..1.
inline std::vector<float> read_s16(const std::string& name) {
  const auto bytes = read_bytes(name);
  // Integer division drops an odd trailing byte: 5 bytes give 2 samples.
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    // -32768 maps to exactly -1, and 32767 to just below 1.
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

inline std::vector<float> read_f32(const std::string& name) {
  const auto bytes = read_bytes(name);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// (rows u32, cols u32) then rows*cols float32.
inline FeatureMatrix read_matrix(const std::string& name) {
  const auto bytes = read_bytes(name);
  std::uint32_t rows, cols;
  std::memcpy(&rows, bytes.data(), 4);
  std::memcpy(&cols, bytes.data() + 4, 4);
  FeatureMatrix m(rows, cols);
  // The length comes from the header, so a 2 by 3 matrix needs 8 + 24 bytes in the file.
  std::memcpy(m.data.data(), bytes.data() + 8, m.data.size() * 4);
  return m;
}

// A fresh empty folder under the build tree for one test.
inline std::filesystem::path scratch_dir(const std::string& name) {
  auto dir = std::filesystem::path(KV_BINARY_DIR) / "test_scratch" / "speech_frontend" / name;
  // A missing folder is no error here, and a second call with the same name empties the folder
  // again.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace kv::test
