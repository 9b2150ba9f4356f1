#include "desktop/services/file_scope.h"

#include <fmt/core.h>

#include <optional>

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

Result<std::string> FileScope::admit_folder(const fs::path& folder) {
  auto c = canonical_existing(folder, true);
  if (!c) return c;
  std::lock_guard lock(mu_);
  folders_.insert(*c);
  return c;
}

Result<std::string> FileScope::admit_save_target(const fs::path& file) {
  std::error_code ec;
  fs::path parent = fs::canonical(file.parent_path(), ec);
  if (ec || !file.has_filename() || file.filename() == "." || file.filename() == "..")
    return plain_error(fmt::format("cannot admit {}", file.string()));
  fs::path c = parent / file.filename();
  // An existing target is admitted by what it is, never through a symlink.
  if (fs::is_symlink(fs::symlink_status(c, ec))) {
    c = fs::canonical(c, ec);
    if (ec) return plain_error(fmt::format("cannot admit {}", file.string()));
  }
  if (fs::is_directory(c, ec))
    return plain_error(fmt::format("cannot admit {}: a folder", file.string()));
  std::lock_guard lock(mu_);
  save_targets_.insert(c.string());
  return c.string();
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
