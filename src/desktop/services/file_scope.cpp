#include "desktop/services/file_scope.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/paths.h"

namespace kv::platform::services {
namespace fs = std::filesystem;
namespace {

// The lexical checks every request passes first.
bool plain_absolute(std::string_view raw) {
  if (raw.empty() || raw.find('\0') != std::string_view::npos || raw.front() != '/') return false;
  for (const auto& part : fs::path(std::string(raw))) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// The canonical form of `raw` when that is `raw` itself: an existing path
// through no symlink, or a missing last component under such a folder.
std::optional<fs::path> exact_canonical(std::string_view raw) {
  if (!plain_absolute(raw)) return std::nullopt;
  fs::path p = fs::path(std::string(raw)).lexically_normal();
  if (p.has_filename() == false && p != "/") p = p.parent_path();  // a trailing "/"
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (!ec && fs::exists(st)) {
    if (fs::is_symlink(st)) return std::nullopt;
    fs::path c = fs::canonical(p, ec);
    if (ec || c != p) return std::nullopt;
    return c;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  fs::path parent = fs::canonical(p.parent_path(), ec);
  if (ec || parent != p.parent_path()) return std::nullopt;
  return p;
}

// A descriptor closed with its owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

constexpr int kMaxLinks = 40;

enum class LastPart {
  Folder,  // the path is an existing folder
  Entry,   // the path is anything but a folder, or nothing yet, in an existing folder
};

// The real path of `path`, found one component at a time from the root. A
// link is followed only when this user or root owns it: another user's link
// (planted in a folder that user may write, perhaps just as a dialog
// answered) is refused, never taken for where it leads. Each link is judged
// and read through one descriptor, so it cannot change between the two.
Result<fs::path> real_path_through_own_links(const fs::path& path, LastPart last) {
  auto refuse = [&](const std::string& why) {
    return plain_error(fmt::format("cannot admit {}: {}", path.string(), why));
  };
  if (!path.is_absolute()) return refuse("not an absolute path");
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return refuse(std::strerror(errno));
  fs::path real = "/";
  // The components still to walk, the next one last.
  std::vector<std::string> todo;
  auto push_all = [&todo](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part.string());
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_all(path);
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    const bool final = todo.empty();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at.reset(::openat(at.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (at.fd < 0) return refuse(std::strerror(errno));
      real = real.parent_path();
      continue;
    }
    Fd next(::openat(at.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      if (final && last == LastPart::Entry && errno == ENOENT) return real / part;
      return refuse(std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(next.fd, &st) != 0) return refuse(std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return refuse(fmt::format("{} is a link of another user", (real / part).string()));
      if (++links > kMaxLinks) return refuse(std::strerror(ELOOP));
      char target[4096];
      const ssize_t n = ::readlinkat(next.fd, "", target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
        return refuse(std::strerror(n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG));
      const fs::path to(std::string(target, static_cast<std::size_t>(n)));
      if (to.is_absolute()) {
        at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (at.fd < 0) return refuse(std::strerror(errno));
        real = "/";
      }
      push_all(to);
      continue;
    }
    if (final && last == LastPart::Entry) {
      if (S_ISDIR(st.st_mode)) return refuse("a folder");
      return real / part;
    }
    if (!S_ISDIR(st.st_mode)) return refuse(std::strerror(ENOTDIR));
    at.reset(std::exchange(next.fd, -1));
    real /= part;
  }
  if (last == LastPart::Entry) return refuse("names no file");
  return real;
}

Result<std::string> canonical_existing(const fs::path& p, bool want_dir) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return plain_error(fmt::format("cannot admit {}: {}", p.string(), ec.message()));
  if (want_dir != fs::is_directory(c, ec))
    return plain_error(
        fmt::format("cannot admit {}: not a {}", p.string(), want_dir ? "folder" : "file"));
  return c.string();
}

}  // namespace

CodedError forbidden_path(std::string_view raw) {
  return plain_error(fmt::format("forbidden path: {}", raw));
}

Result<std::string> FileScope::admit_file(const fs::path& file) {
  auto c = canonical_existing(file, false);
  if (!c) return c;
  std::lock_guard lock(mu_);
  files_.insert(*c);
  return c;
}

// Folders and save targets are what the page may write: each is admitted as
// what the user was shown, reached through no other user's link.
Result<std::string> FileScope::admit_folder(const fs::path& folder) {
  auto c = real_path_through_own_links(folder, LastPart::Folder);
  if (!c) return c.error();
  std::lock_guard lock(mu_);
  folders_.insert(c->string());
  return c->string();
}

Result<std::string> FileScope::admit_save_target(const fs::path& file) {
  if (!file.has_filename() || file.filename() == "." || file.filename() == "..")
    return plain_error(fmt::format("cannot admit {}", file.string()));
  // An existing target is admitted by what it is, never through a symlink:
  // a link of this user's (or root's) at the name stands for what it names.
  auto c = real_path_through_own_links(file, LastPart::Entry);
  if (!c) return c.error();
  std::lock_guard lock(mu_);
  save_targets_.insert(c->string());
  return c->string();
}

Result<fs::path> FileScope::for_metadata(std::string_view raw) const {
  auto p = exact_canonical(raw);
  if (!p) return forbidden_path(raw);
  std::lock_guard lock(mu_);
  const std::string s = p->string();
  if (files_.count(s) || folders_.count(s) || save_targets_.count(s) ||
      folders_.count(p->parent_path().string()))
    return *p;
  return forbidden_path(raw);
}

Result<fs::path> FileScope::for_read(std::string_view raw) const {
  auto p = exact_canonical(raw);
  if (!p) return forbidden_path(raw);
  std::lock_guard lock(mu_);
  const std::string s = p->string();
  if (files_.count(s) || save_targets_.count(s)) return *p;
  return forbidden_path(raw);
}

Result<fs::path> FileScope::for_write(std::string_view raw, bool create_new) const {
  auto p = exact_canonical(raw);
  if (!p) return forbidden_path(raw);
  {
    std::lock_guard lock(mu_);
    if (!save_targets_.count(p->string()) &&
        !(create_new && folders_.count(p->parent_path().string())))
      return forbidden_path(raw);
  }
  // A dialog may well show the program's folders; writing there would put a
  // page's bytes over the database, the settings or the logs.
  for (const fs::path& own : own_folders_)
    if (lies_within(*p, own))
      return plain_error(fmt::format("forbidden path: {} (inside the program's own folders)", raw));
  return *p;
}

Result<fs::path> FileScope::chosen_save_target(std::string_view raw) const {
  return for_write(raw, false);
}

}  // namespace kv::platform::services
