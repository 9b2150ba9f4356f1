/*
 * Writes whole files so that a name changes hands in one rename, and reads whole files back.
 * `replace_file` does it in one call; `ChosenFileWriter` splits it into open, write and commit,
 * and reaches the folder without following links. Both hold a descriptor of the folder and name
 * files relative to it, so that creating, renaming and removing happen in the same folder even if
 * its path changes meanwhile. The order is fixed: write, sync the file, rename, sync the folder.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/os_error.h"
#include "base/random.h"

namespace kv {
namespace fs = std::filesystem;

namespace {
// A temporary's name must fit the system's limit on one name (255 bytes)
// whatever the target is called: long names lend it their first part only.
constexpr std::size_t kNameRoom = 200;

// A 300-byte name lends 200 bytes, and with the dot, ".tmp" and six random characters the result
// has 211. The cut moves back while the first byte left out is a UTF-8 continuation byte.
std::string temporary_name(const std::string& name) {
  std::size_t keep = name.size() < kNameRoom ? name.size() : kNameRoom;
  // Not inside a UTF-8 sequence.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;
  // GCC 12 at -O3 reports a bogus overlap inside "x" + std::string (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  return "." + name.substr(0, keep) + ".tmp" + random::alphanumeric(6);
#pragma GCC diagnostic pop
}

// `write` may take fewer bytes than asked, so the loop goes on from where it stopped. An
// interrupted call is repeated, and empty input succeeds without a call.
Result<void, std::string> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// A new file under a fresh temporary name inside `folder`.
Result<std::pair<int, std::string>, std::string> create_temporary(int folder,
                                                                  const std::string& name,
                                                                  mode_t mode) {
  for (int attempt = 0; attempt < 128; ++attempt) {
    std::string tmp = temporary_name(name);
    // O_EXCL makes the call fail when anything has the name, a link included, so the descriptor is
    // that of a file made here.
    const int fd =
        ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    // Only a taken name is worth another try with new random characters; other errors would come
    // back.
    if (errno != EEXIST) return Err(os_error_text(errno));
  }
  return Err(os_error_text(EEXIST));
}

// The renamed entry is on disk once its folder is (best effort: a folder
// that cannot be opened for reading is left to the system).
void sync_folder(int folder) {
  // The folder descriptors held here are O_PATH, which `fsync` does not accept, so the folder is
  // opened again for reading.
  const int d = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  (void)::fsync(d);
  ::close(d);
}

// The file's name inside its folder; none for a path that names no file.
std::optional<std::string> file_name_of(const fs::path& path) {
  const fs::path name = path.filename();
  // "out/" has an empty last part, and "." and ".." name folders.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

fs::path folder_of(const fs::path& path) {
  // A bare "a.txt" has no parent part and belongs to the working folder.
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}
}  // namespace

// Links on the way to the folder are followed here, but a link at the name itself is replaced by
// the rename, not written through.
Result<void, std::string> replace_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  const auto name = file_name_of(path);
  if (!name) return Err(os_error_text(EISDIR));
  const int folder = ::open(folder_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Err(os_error_text(errno));
  auto created = create_temporary(folder, *name, mode);
  if (!created) {
    ::close(folder);
    return Err(std::move(created).error());
  }
  const auto [fd, tmp] = *created;
  // Callers build the error text before the call, so the close and unlink below cannot change the
  // `errno` it came from.
  auto fail = [&](std::string why) -> Result<void, std::string> {
    ::close(fd);
    ::unlinkat(folder, tmp.c_str(), 0);
    ::close(folder);
    return Err(std::move(why));
  };
  // The mode must hold whatever the process's umask says.
  if (::fchmod(fd, mode) != 0) return fail(os_error_text(errno));
  if (auto w = write_all(fd, bytes); !w) return fail(std::move(w).error());
  // The data must be on disk before the rename; otherwise a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  if (::renameat(folder, tmp.c_str(), folder, name->c_str()) != 0)
    return fail(os_error_text(errno));
  ::close(fd);
  sync_folder(folder);
  ::close(folder);
  return {};
}

Result<std::string, std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because `close` may overwrite `errno`.
      int err = errno;
      ::close(fd);
      return Err(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// For "/home/u/out" this opens "/", then "home", "u" and "out", each relative to the one before.
// Only the current descriptor is kept open, and the last one is returned.
Result<int, std::string> open_folder_without_links(const fs::path& folder) {
  int fd = ::open(folder.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  for (const fs::path& part : folder.relative_path()) {
    if (part.empty() || part == ".") continue;  // a trailing "/", or "./"
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing: told by its type below.
    const int next = ::openat(fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // Taken before the parent is closed; the parent is no longer needed whether or not the open
    // worked.
    int err = errno;
    ::close(fd);
    if (next < 0) return Err(os_error_text(err));
    struct stat st {};
    // A link gives ELOOP and anything else that is not a folder ENOTDIR, so the walk goes on only
    // through real folders.
    if (::fstat(next, &st) != 0)
      err = errno;
    else
      err = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0) {
      ::close(next);
      return Err(os_error_text(err));
    }
    fd = next;
  }
  return fd;
}

Result<ChosenFileWriter, std::string> ChosenFileWriter::open(const fs::path& path,
                                                             ChosenFileOptions options) {
  const auto name = file_name_of(path);
  if (!name) return Err(os_error_text(EISDIR));
  auto folder = open_folder_without_links(folder_of(path));
  if (!folder) return Err(std::move(folder).error());
  // From here `w` owns what is opened, so an early return closes it and removes a file already
  // created.
  ChosenFileWriter w;
  w.folder_ = *folder;
  w.name_ = *name;
  std::optional<mode_t> mode = options.mode;
  if (options.create_new) {
    // O_EXCL: whatever stands at the name (a link or a pipe included) is never opened.
    w.fd_ = ::openat(w.folder_, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0644);
    // `fd_` is still negative here, so dropping `w` leaves alone whatever stands at the name.
    if (w.fd_ < 0) return Err(os_error_text(errno));
  } else {
    // What stands at the name is judged by its entry, never by opening it (a
    // pipe would wait for a reader).
    struct stat st {};
    if (::fstatat(w.folder_, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) {
        // Only the permission bits are kept: 0100600 gives 0600. A link sets no mode, so its
        // replacement gets that of a new file.
        if (!mode) mode = st.st_mode & 0777;
      } else if (!S_ISLNK(st.st_mode)) {
        return Err(std::string(kNotRegularFile));
      }
    } else if (errno != ENOENT) {
      return Err(os_error_text(errno));
    }
    auto created = create_temporary(w.folder_, *name, 0644);
    if (!created) return Err(std::move(created).error());
    w.fd_ = created->first;
    w.temporary_ = std::move(created->second);
  }
  // `fchmod` ignores the umask, so a chosen or inherited mode holds exactly. Without one the
  // creation mode stands, for example 0640 from 0644 under umask 027.
  if (mode && ::fchmod(w.fd_, *mode) != 0) return Err(os_error_text(errno));
  return w;
}

// The source is left with -1 in both descriptors, so its destructor closes and removes nothing.
ChosenFileWriter::ChosenFileWriter(ChosenFileWriter&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)) {}

ChosenFileWriter& ChosenFileWriter::operator=(ChosenFileWriter&& other) noexcept {
  // The writer's own unfinished file is dropped before the other is taken over; on self-assignment
  // that would destroy the file being kept.
  if (this != &other) {
    abandon();
    folder_ = std::exchange(other.folder_, -1);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    temporary_ = std::move(other.temporary_);
  }
  return *this;
}

ChosenFileWriter::~ChosenFileWriter() { abandon(); }

// Does nothing once both descriptors are -1, so it can run again after a commit or a failure. The
// file is removed before the folder descriptor that `unlinkat` needs is closed.
void ChosenFileWriter::abandon() noexcept {
  if (fd_ >= 0) {
    if (!temporary_.empty()) {
      ::unlinkat(folder_, temporary_.c_str(), 0);
    } else {
      // The file this writer created, unless something else has taken its name since.
      struct stat mine {};
      struct stat there {};
      // Device and inode number together identify a file, and the inode cannot be reused while
      // `fd_` is open.
      if (::fstat(fd_, &mine) == 0 &&
          ::fstatat(folder_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
        ::unlinkat(folder_, name_.c_str(), 0);
    }
    ::close(fd_);
    fd_ = -1;
  }
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
}

// Can be called repeatedly, with each call going on where the last one ended. An error leaves the
// writer open, and dropping it then removes the partial file.
Result<void, std::string> ChosenFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return Err(os_error_text(EBADF));
  return write_all(fd_, bytes);
}

Result<void, std::string> ChosenFileWriter::commit() {
  auto done = finish(/*replace=*/true);
  // The bool can be dropped: `finish` gives false only when it may not replace.
  if (!done) return Err(std::move(done).error());
  return {};
}

Result<bool, std::string> ChosenFileWriter::commit_if_free() { return finish(/*replace=*/false); }

Result<bool, std::string> ChosenFileWriter::finish(bool replace) {
  if (fd_ < 0) return Err(os_error_text(EBADF));
  // `err` is passed by value, so `errno` is read before `abandon` makes calls that may change it.
  auto fail = [this](int err) -> Result<bool, std::string> {
    abandon();
    return Err(os_error_text(err));
  };
  if (::fsync(fd_) != 0) return fail(errno);
  if (!temporary_.empty()) {
    // RENAME_NOREPLACE makes the check for a free name and the rename one step, so nothing can
    // take the name in between. A file created under its own name skips this.
    const int renamed = replace ? ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str())
                                : ::renameat2(folder_, temporary_.c_str(), folder_, name_.c_str(),
                                              RENAME_NOREPLACE);
    if (renamed != 0) {
      if (!replace && errno == EEXIST) {
        abandon();
        return false;
      }
      return fail(errno);
    }
  }
  // With `fd_` at -1 a later `abandon` no longer removes the file, which now has its final name.
  const int fd = std::exchange(fd_, -1);
  const int closed = ::close(fd);
  // Kept because syncing the folder may change `errno` before it is reported.
  const int err = errno;
  sync_folder(folder_);
  ::close(std::exchange(folder_, -1));
  if (closed != 0) return Err(os_error_text(err));
  return true;
}

Result<void, std::string> write_chosen_file(const fs::path& path, std::string_view bytes,
                                            ChosenFileOptions options) {
  auto w = ChosenFileWriter::open(path, options);
  if (!w) return Err(std::move(w).error());
  // On a failed write the return destroys `w`, which removes the new file and leaves the name as
  // it was.
  if (auto s = w->write(bytes); !s) return s;
  return w->commit();
}

}  // namespace kv
