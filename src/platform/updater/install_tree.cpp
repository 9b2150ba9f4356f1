/*
 * Replaces an installed program folder with the contents of a release archive by swapping whole
 * directories. The archive is unpacked into a hidden staging folder beside the install, checked,
 * given the install's mode and synced, and only then exchanged with the live folder. Until that
 * exchange a failure removes the staging folder and leaves the install as it was. The displaced
 * tree is kept under a hidden name until finish_previous_install deletes it along with abandoned
 * staging folders, so that call must not overlap an install of the same tree.
 */
#include "platform/updater/install_tree.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/log.h"

namespace kv::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUpdaterTarget = "kestrovale_lib::updater";

// For /opt/app this is ".app.update-". install_release appends six characters through mkdtemp and
// finish_previous_install recognises leftovers by the same prefix, so both must take it from here.
std::string staging_prefix(const InstallTree& tree) {
  // GCC 12 at -O3 reports a bogus overlap inside "x" + std::string (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  return "." + tree.dir.filename().string() + ".update-";
#pragma GCC diagnostic pop
}

// lstat does not follow links, so a symlink to a regular file does not count.
bool is_file_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Errors are dropped: cleanup is best effort and must not replace the result the caller is about
// to report.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

fs::path previous_tree(const InstallTree& tree) {
  // GCC 12 at -O3 reports a bogus overlap inside "x" + std::string (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  return tree.dir.parent_path() / ("." + tree.dir.filename().string() + ".previous");
#pragma GCC diagnostic pop
}

Status check_install_tree(const InstallTree& tree) {
  // A path with a trailing slash, such as /opt/app/, has an empty filename and is refused, since
  // the sibling names are built from that filename.
  if (!tree.dir.is_absolute() || tree.dir.filename().empty() || tree.dir == tree.dir.root_path())
    return plain_error(fmt::format("cannot update the program in place: {} is not an install folder",
                                   tree.dir.string()));
  if (!is_file_at(tree.dir / kInstallMarker))
    return plain_error(fmt::format(
        "this installation cannot update itself: {} was not installed from a release archive; "
        "update it the way it was installed",
        tree.dir.string()));
  // The parent must be writable too, because the staging folder is created there and the swap
  // renames entries in it. AT_EACCESS tests the effective user, the one those operations run as.
  for (const fs::path& p : {tree.dir, tree.dir.parent_path()}) {
    if (::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      const int e = errno;
      return plain_error(fmt::format(
          "the install folder {} cannot be written ({}); update it the way it was installed, "
          "for example with the package manager",
          tree.dir.string(), std::strerror(e)));
    }
  }
  return {};
}

Status install_release(const InstallTree& tree, const fs::path& archive,
                       const InstallOptions& options) {
  KV_TRY_STATUS(check_install_tree(tree));
  struct stat install_st {};
  if (::stat(tree.dir.c_str(), &install_st) != 0) {
    const int e = errno;
    return plain_error(fmt::format("cannot prepare the update: {}", std::strerror(e)));
  }
  auto sync_filesystem = [&](int fd) {
    return options.sync_filesystem ? options.sync_filesystem(fd) : ::syncfs(fd);
  };
  const fs::path parent = tree.dir.parent_path();
  // Staging sits in the install's parent because a rename cannot cross filesystems.
  std::string templ = (parent / (staging_prefix(tree) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) {
    const int e = errno;
    return plain_error(fmt::format(
        "the install folder {} cannot be written ({}); update it the way it was installed",
        tree.dir.string(), std::strerror(e)));
  }
  const fs::path staging = templ;
  const int dest = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dest < 0) {
    const int e = errno;
    remove_tree(staging);
    return plain_error(fmt::format("cannot prepare the update: {}", std::strerror(e)));
  }
  // Usable only while dest is open. Once dest is closed below, failures remove the staging folder
  // themselves.
  auto refuse = [&](CodedError e) -> Status {
    ::close(dest);
    remove_tree(staging);
    return e;
  };
  Status unpacked = unpack_release_archive(archive, dest, options.unpack);
  if (!unpacked) return refuse(std::move(unpacked).error());
  if (!is_file_at(staging / kInstallMarker) || !is_file_at(staging / tree.executable_name)) {
    return refuse(plain_error(
        fmt::format("the update archive does not hold an install tree ({} and {} at its top)",
                    kInstallMarker, tree.executable_name)));
  }
  // mkdtemp made it 0700: the swapped-in folder keeps what the install had,
  // so other users of a shared install can still run the program.
  if (::fchmod(dest, install_st.st_mode & 07777) != 0) {
    const int e = errno;
    return refuse(plain_error(fmt::format("cannot prepare the update: {}", std::strerror(e))));
  }
  // The new files reach the disk before the swap; otherwise a crash soon after it could leave the
  // install name on incomplete files.
  if (sync_filesystem(dest) != 0) {
    const int e = errno;
    return refuse(
        plain_error(fmt::format("cannot write the update to disk: {}", std::strerror(e))));
  }
  ::close(dest);
  const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    const int e = errno;
    remove_tree(staging);
    return plain_error(fmt::format("cannot prepare the update: {}", std::strerror(e)));
  }
  const std::string name = tree.dir.filename().string();
  const std::string staged = staging.filename().string();
  // RENAME_EXCHANGE swaps the two names atomically, so the install path never goes missing, as it
  // could between two plain renames.
  if (::renameat2(pfd, name.c_str(), pfd, staged.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    ::close(pfd);
    remove_tree(staging);
    return plain_error(
        fmt::format("cannot put the new version in place: {}", std::strerror(e)));
  }
  // The staging name now holds the old tree. The tree that ran last is kept;
  // one displaced before any restart never ran and goes.
  const fs::path kept = previous_tree(tree);
  // With version 1 running, installing 2 keeps 1. Installing 3 before a restart displaces 2, finds
  // 1 already kept and deletes 2. A failed rename also deletes the displaced tree.
  struct stat st {};
  if (::lstat(kept.c_str(), &st) == 0 ||
      ::renameat(pfd, staged.c_str(), pfd, kept.filename().c_str()) != 0)
    remove_tree(staging);
  // The new version is already in place, so a failed sync is only logged; an error would tell the
  // caller that nothing was installed.
  if (sync_filesystem(pfd) != 0) {
    const int e = errno;
    KV_WARN(kUpdaterTarget, "[app][updater] install_not_synced dir={} error={}", tree.dir.string(),
            std::strerror(e));
  }
  ::close(pfd);
  return {};
}

void finish_previous_install(const InstallTree& tree) {
  // A folder that fails the check is left alone, so nothing is deleted beside an install this code
  // does not manage.
  if (!check_install_tree(tree)) return;
  remove_tree(previous_tree(tree));
  std::error_code ec;
  const std::string prefix = staging_prefix(tree);
  for (const auto& entry : fs::directory_iterator(tree.dir.parent_path(), ec)) {
    const std::string n = entry.path().filename().string();
    // The exact length limits deletion to mkdtemp's names: for ".app.update-" (12 characters) only
    // 18-character names match.
    if (n.rfind(prefix, 0) == 0 && n.size() == prefix.size() + 6) remove_tree(entry.path());
  }
}

}  // namespace kv::updater
