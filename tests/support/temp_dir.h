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

// Returns once a file made now beside `path` gets a change time later than the
// change time of `path`. File systems take file times from a coarse clock (one
// tick is 4 ms on Debian 12's kernel; every file system before Linux 6.13, and
// ramfs still), so a write in the same tick as a recorded time carries that
// very time: a test that expects a later write to be told apart by its times
// waits for this first. A probe file is made and removed beside `path`.
void wait_until_file_times_pass(const std::filesystem::path& path);

}  // namespace kv::testing
