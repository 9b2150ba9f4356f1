/*
 * Gives tests scratch folders, whole-file reads and writes, and a wait for the file system's clock
 * to move on. The wait compares change times: it keeps making probe files through write_file()
 * until one is stamped later than the given path.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kv::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string templ =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a null byte.
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void wait_until_file_times_pass(const std::filesystem::path& path) {
  struct stat recorded {};
  if (::lstat(path.c_str(), &recorded) != 0) {
    ADD_FAILURE() << "no file times to wait past: " << path;
    return;
  }
  // Strictly later, seconds first: against 10 s 500 ns, 10 s 500 ns fails while 10 s 501 ns and 11
  // s 0 ns pass.
  const auto later = [&](const struct timespec& t) {
    const struct timespec& r = recorded.st_ctim;
    return t.tv_sec > r.tv_sec || (t.tv_sec == r.tv_sec && t.tv_nsec > r.tv_nsec);
  };
  const auto probe = path.parent_path() / ".kv-file-clock-probe";
  for (;;) {
    // A new file each time: its change time is the clock's at its making.
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    write_file(probe, "");
    struct stat st {};
    const bool made = ::lstat(probe.c_str(), &st) == 0;
    // Removed before either return below, so the probe is not left behind on success or failure.
    std::filesystem::remove(probe, ec);
    if (!made) {
      ADD_FAILURE() << "cannot make a probe file beside " << path;
      return;
    }
    if (later(st.st_ctim)) return;
    std::this_thread::yield();
  }
}

}  // namespace kv::testing
