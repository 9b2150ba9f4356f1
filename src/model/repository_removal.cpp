/*
 * Deletes a model repository's folder with everything in it, without following symbolic links
 * inside the tree. remove_repository finds the folder through the catalogue and runs the deletion
 * as a blocking job under the repository permit. The recursion works relative to open directory
 * descriptors, and an entry that is already gone counts as removed.
 */
#include "model/repository_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "model/model_error.h"
#include "model/repository_job.h"

namespace kv::model {
namespace fs = std::filesystem;
namespace {

// Removes the entry `name` of the folder open as `dir`; `shown` names it in errors.
Status remove_at(int dir, const std::string& name, const fs::path& shown) {
  struct stat st {};
  // Describes a link itself and not its target, so a link to a folder skips the branch below and
  // is unlinked like a file.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return model_error_from_io(errno, "stat " + shown.string());
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW makes the open fail if the entry has become a link since the stat.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return model_error_from_io(errno, "open " + shown.string());
    DIR* d = ::fdopendir(fd);
    if (!d) {
      // Saved first because close may overwrite errno. On success the stream owns fd, and closedir
      // closes it.
      const int err = errno;
      ::close(fd);
      return model_error_from_io(err, "open " + shown.string());
    }
    // Names are gathered before anything is deleted, so the folder does not change while it is
    // being read.
    std::vector<std::string> children;
    // readdir returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string child = e->d_name;
      if (child != "." && child != "..") children.push_back(child);
    }
    const int read_err = errno;
    Status result;
    if (read_err != 0) result = model_error_from_io(read_err, "read " + shown.string());
    for (const auto& child : children) {
      // Stops at the first failure, including a failed read above, in which case no child is
      // touched. What was deleted before stays deleted.
      if (!result) break;
      result = remove_at(::dirfd(d), child, shown / child);
    }
    ::closedir(d);
    if (!result) return result;
    // The folder must be empty by now, which is why its children go first.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return model_error_from_io(errno, "remove " + shown.string());
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
    return model_error_from_io(errno, "remove " + shown.string());
  return {};
}

}  // namespace

Status remove_tree_no_follow(const fs::path& path) {
  // Needed so that there is a parent to open: /m/a is removed as entry "a" of the folder /m.
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
  const fs::path parent = absolute.parent_path();
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    // Without a parent folder there is nothing to remove.
    if (errno == ENOENT) return {};
    return model_error_from_io(errno, "open " + parent.string());
  }
  Status s = remove_at(dir, absolute.filename().string(), absolute);
  ::close(dir);
  return s;
}

Task<Status> remove_repository(std::shared_ptr<AsyncMutex> repository_lock,
                               const Catalogue& catalogue, fs::path model_root, std::string name) {
  auto repo = catalogue.find_repository(name);
  if (!repo) co_return repo.error();
  auto permit = co_await repository_lock->lock();
  // run_repository_job returns a Result of some value, so true merely stands for success and is
  // dropped below.
  auto job = [folder = model_root / repo->name]() -> Result<bool> {
    Status s = remove_tree_no_follow(folder);
    if (!s) return s.error();
    return true;
  };
  auto removed = co_await run_repository_job<bool>(std::move(permit), std::move(job));
  if (!removed) co_return removed.error();
  co_return Status{};
}

}  // namespace kv::model
