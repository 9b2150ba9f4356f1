/*
 * Turns a requested path into an open descriptor with its size, or into a status and refusal text.
 * The scope resolves the name first; type and location are then checked on the opened descriptor.
 * `file` is set only after the last check, so it stays null on each refusal.
 */
#include "desktop/admitted_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <optional>

namespace kv::platform {
namespace {

// Where an open descriptor's file is, as the kernel names it (the path with
// every link on the way resolved); none when it cannot tell.
std::optional<std::string> path_of_descriptor(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::array<char, PATH_MAX + 1> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer
  // counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

long OpenFile::read_at(char* dst, std::size_t len, std::uint64_t offset) const {
  ssize_t got;
  do {
    // pread leaves the descriptor's own offset alone, so answers sharing one file do not move each
    // other's position.
    got = ::pread(fd_, dst, len, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return static_cast<long>(got);
}

AdmittedFile open_admitted_file(const app::PathScope& scope, const std::string& raw) {
  AdmittedFile out;
  auto admitted = scope.resolve(raw);
  if (!admitted) {
    out.status = 403;
    out.refusal = admitted.error().message();
    return out;
  }
  const std::string path = admitted->string();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.status = 404;
    out.refusal = "not found";
    return out;
  }
  // Owned from here on: the refusals below close the descriptor just by returning.
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.status = 404;
    out.refusal = "not found";
    return out;
  }
  // An unknown path (nullopt) also compares unequal, so it is refused too.
  if (path_of_descriptor(fd) != path) {
    out.status = 403;
    out.refusal = fmt::format("forbidden path: {}", path);
    return out;
  }
  out.file = std::move(file);
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

}  // namespace kv::platform
