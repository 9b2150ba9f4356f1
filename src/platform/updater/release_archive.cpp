#include "platform/updater/release_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::updater {
namespace {

using Parts = std::vector<std::string>;

CodedError unsafe(const std::string& name, const std::string& why) {
  return plain_error(fmt::format("the update archive holds an unsafe entry \"{}\": {}", name, why));
}

CodedError os_failure(const std::string& name, const char* what, int err) {
  return plain_error(
      fmt::format("cannot unpack the update ({} \"{}\": {})", what, name, std::strerror(err)));
}

// The entry's path as components; refuses absolute paths and "..".
Result<Parts> entry_parts(const std::string& name) {
  if (name.empty()) return unsafe(name, "an empty path");
  if (name[0] == '/') return unsafe(name, "an absolute path");
  Parts parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return unsafe(name, "a \"..\" component");
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens (creating when `create`) each folder of `dirs` below `root` without
// following a link at any step.
Result<Fd> open_folders(int root, const Parts& dirs, std::size_t count, bool create,
                        const std::string& name) {
  Fd current(::dup(root));
  if (current.get() < 0) return os_failure(name, "opening the folder of", errno);
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::openat(current.get(), dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), dirs[i].c_str(), 0755) != 0 && errno != EEXIST)
        return os_failure(name, "creating the folder of", errno);
      fd = ::openat(current.get(), dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return unsafe(name, "a path through a link or a file");
      return os_failure(name, "opening the folder of", errno);
    }
    current = Fd(fd);
  }
  return current;
}

// Whether a link at `parts` pointing to `target` stays inside the tree.
bool link_stays_inside(const Parts& parts, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  Parts at(parts.begin(), parts.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t slash = target.find('/', start);
    const std::string part =
        target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string joined(const Parts& parts) {
  std::string out = ".";
  for (const std::string& p : parts) out += "/" + p;
  return out;
}

// Where `target`, read from the folder `at` of the tree below `root`, leads
// when every link on the way is followed as the system would, or none when
// the way climbs above the top, meets an absolute target or would follow
// more than `links_left` links (then `links_left` ends below 0). A component
// that does not exist ends the following: the rest is read as text.
std::optional<Parts> resolve_in_tree(int root, Parts at, const std::string& target,
                                     int& links_left) {
  if (target.empty() || target[0] == '/') return std::nullopt;
  bool missing = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t slash = target.find('/', start);
    const std::string part =
        target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? target.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    if (missing) continue;
    // `at` holds no link, so this looks at the entry itself.
    struct stat st {};
    if (::fstatat(root, joined(at).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      missing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (--links_left < 0) return std::nullopt;
    std::string next(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(root, joined(at).c_str(), next.data(), next.size());
    if (n < 0 || static_cast<std::size_t>(n) >= next.size()) return std::nullopt;
    next.resize(static_cast<std::size_t>(n));
    at.pop_back();
    auto resolved = resolve_in_tree(root, std::move(at), next, links_left);
    if (!resolved) return std::nullopt;
    at = std::move(*resolved);
  }
  return at;
}

struct Link {
  std::string name;
  Parts parts;
  std::string target;
};

// Links are judged once the whole tree is in place, by where they lead: a
// link that stays inside by its text can still leave through another link
// (a/b -> .., then c -> a/b/..), whichever comes first in the archive.
Status links_stay_inside(int root, const std::vector<Link>& links) {
  for (const Link& l : links) {
    int links_left = 40;  // the system's own limit
    if (resolve_in_tree(root, Parts(l.parts.begin(), l.parts.end() - 1), l.target, links_left))
      continue;
    if (links_left < 0) return unsafe(l.name, "a chain of links too long to follow");
    return unsafe(l.name, "a link that leaves the install folder");
  }
  return {};
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

Status unpack_release_archive(const std::filesystem::path& file, int dest, UnpackLimits limits) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return plain_error("cannot unpack the update: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_format_tar(a.get());
  auto read_error = [&] {
    const char* why = archive_error_string(a.get());
    return plain_error(
        fmt::format("the update archive cannot be read: {}", why ? why : "unknown error"));
  };
  if (archive_read_open_filename(a.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) return read_error();

  // What the entries may still declare: each one's declared size is taken
  // from it before its data is read, so a sparse file's holes count too.
  std::uint64_t allowance = limits.max_total_bytes;
  std::size_t entries = 0;
  std::vector<Link> links;
  while (true) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return read_error();
    if (++entries > limits.max_entries)
      return plain_error("the update archive holds too many entries");
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    auto parts = entry_parts(name);
    if (!parts) return parts.error();

    const char* hardlink = archive_entry_hardlink(e);
    const mode_t type = archive_entry_filetype(e);
    const la_int64_t header_size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (header_size < 0) return unsafe(name, "a negative size");
    const auto declared = static_cast<std::uint64_t>(header_size);
    const bool holds_data = type == AE_IFREG && !hardlink;
    if (parts->empty()) {
      // tar -C tree -cf … . writes the top folder itself as "./": a plain
      // folder entry with nothing in it is passed over (the install folder's
      // own mode is used); anything else would act on the destination itself.
      if (type == AE_IFDIR && !hardlink && declared == 0) continue;
      return unsafe(name, "an entry for the install folder itself");
    }
    const std::string& leaf = parts->back();

    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return unsafe(name, "a device or other special file");
    if (!holds_data && declared != 0) return unsafe(name, "data on an entry that is not a file");
    if (declared > allowance)
      return plain_error("the update archive unpacks to more than the size allowed");
    allowance -= declared;

    if (type == AE_IFDIR && !hardlink) {
      auto dir = open_folders(dest, *parts, parts->size(), true, name);
      if (!dir) return dir.error();
      continue;
    }
    auto parent = open_folders(dest, *parts, parts->size() - 1, true, name);
    if (!parent) return parent.error();
    struct stat existing {};
    if (::fstatat(parent->get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
      return unsafe(name, "a path given twice");

    if (hardlink) {
      auto target = entry_parts(hardlink);
      if (!target) return unsafe(name, "a hard link that leaves the install folder");
      if (target->empty()) return unsafe(name, "a hard link to the top folder");
      auto tparent = open_folders(dest, *target, target->size() - 1, false, name);
      if (!tparent) return unsafe(name, "a hard link to something not unpacked before it");
      struct stat st {};
      if (::fstatat(tparent->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        return unsafe(name, "a hard link to something that is not a file unpacked before it");
      if (::linkat(tparent->get(), target->back().c_str(), parent->get(), leaf.c_str(), 0) != 0)
        return os_failure(name, "linking", errno);
      continue;
    }
    if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(e);
      const std::string target = to ? to : "";
      if (!link_stays_inside(*parts, target))
        return unsafe(name, "a link that leaves the install folder");
      if (::symlinkat(target.c_str(), parent->get(), leaf.c_str()) != 0)
        return os_failure(name, "creating the link", errno);
      links.push_back({name, *parts, target});
      continue;
    }

    const mode_t mode = archive_entry_perm(e) & 0777;
    Fd out(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600));
    if (out.get() < 0) return os_failure(name, "creating", errno);
    // A sparse entry's map can place data past its declared size, or the
    // same range twice: the bytes are counted as they come and nothing is
    // written beyond the size declared (and counted) above.
    std::uint64_t written = 0;
    while (true) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int dr = archive_read_data_block(a.get(), &block, &size, &offset);
      if (dr == ARCHIVE_EOF) break;
      if (dr != ARCHIVE_OK) return read_error();
      if (offset < 0 || static_cast<std::uint64_t>(offset) > declared ||
          size > declared - static_cast<std::uint64_t>(offset) || size > declared - written)
        return unsafe(name, "data beyond its declared size");
      written += size;
      // Sparse entries give offsets with holes: write at the offset given.
      const char* p = static_cast<const char*>(block);
      std::size_t done = 0;
      while (done < size) {
        const ssize_t n = ::pwrite(out.get(), p + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return os_failure(name, "writing", errno);
        }
        done += static_cast<std::size_t>(n);
      }
    }
    if (::ftruncate(out.get(), static_cast<off_t>(declared)) != 0 || ::fchmod(out.get(), mode) != 0)
      return os_failure(name, "writing", errno);
  }
  return links_stay_inside(dest, links);
}

}  // namespace kv::updater
