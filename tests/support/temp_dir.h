// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
//
//   kv::testing::TempDir dir;
//   auto file = dir.path() / "kestrovale.db";
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes a whole file, creating its parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kv::testing
