/*
 * Decides whether model files on disk hold the expected bytes, and hashes them no more often than
 * needed. A check takes a fingerprint of the path, accepts a matching cache record, and otherwise
 * hashes the file and compares the fingerprint again, which ties the digest to the file that was
 * measured. The cache is loaded from the repository folder, passed by reference through the checks
 * and saved whole after a change. The task functions at the end run these blocking steps as jobs
 * that hold the repository permit.
 */
#include "model/validation.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <tuple>
#include <utility>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/log.h"
#include "base/os_error.h"
#include "base/random.h"
#include "base/strict_json.h"
#include "model/model_error.h"
#include "model/repository_job.h"
#include "model/sha256.h"

namespace kv::model {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kHashBufferBytes = 1024 * 1024;
// The counter orders no other data, so relaxed increments and loads are enough.
std::atomic<std::uint64_t> g_files_hashed{0};

// Results of both lstat and fstat pass through here, so a path and an open handle can be compared
// field by field.
Fingerprint fingerprint_of(const struct stat& st) {
  Fingerprint f;
  f.bytes = static_cast<std::uint64_t>(st.st_size);
  f.secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  f.nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  f.changed_secs = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  f.changed_nanos = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  return f;
}

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

int open_no_follow(const fs::path& path) {
  int fd;
  do {
    // O_NOFOLLOW acts on the last path component: a link there makes the open fail instead of
    // opening its target.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct LstatResult {
  int err = 0;  // 0: ok; ENOENT: nothing there
  struct stat st {};
};
LstatResult lstat_path(const fs::path& path) {
  LstatResult r;
  // errno is saved at once, before another call can overwrite it.
  if (::lstat(path.c_str(), &r.st) != 0) r.err = errno;
  return r;
}

// A point in time: {"secs_since_epoch", "nanos_since_epoch"} and nothing else.
std::pair<std::int64_t, std::uint32_t> read_time(const JsonNode& node) {
  JsonObjectReader mod(node, "struct SystemTime", {"secs_since_epoch", "nanos_since_epoch"},
                       /*deny_unknown=*/true);
  const std::uint64_t secs = expect_u64(mod.required("secs_since_epoch"));
  const std::uint64_t nanos = expect_u64(mod.required("nanos_since_epoch"));
  // Nanoseconds end at 999999999, and the seconds must fit the signed field, or the cast below
  // would turn them negative.
  if (nanos >= 1000000000ull ||
      secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    json_fail_at("time out of range", node);
  return {static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(nanos)};
}

// Expects secs of zero or more, which serialize_verification_cache checks first; -1 would wrap to
// 18446744073709551615 in the cast.
nlohmann::ordered_json time_json(std::int64_t secs, std::uint32_t nanos) {
  nlohmann::ordered_json t;
  t["secs_since_epoch"] = static_cast<std::uint64_t>(secs);
  t["nanos_since_epoch"] = nanos;
  return t;
}

VerifiedFile read_entry(const JsonNode& node) {
  JsonObjectReader obj(node, "struct VerifiedFile", {"sha256", "fingerprint"});
  VerifiedFile v;
  v.sha256 = expect_string(obj.required("sha256"));
  // An "inode" member, written by earlier builds, is read past like any other.
  JsonObjectReader fp(obj.required("fingerprint"), "struct Fingerprint",
                      {"bytes", "modified", "changed"});
  v.fingerprint.bytes = expect_u64(fp.required("bytes"));
  std::tie(v.fingerprint.secs, v.fingerprint.nanos) = read_time(fp.required("modified"));
  // Absent in records of earlier builds: zeros, which no file matches.
  if (const JsonNode* changed = fp.optional("changed"))
    std::tie(v.fingerprint.changed_secs, v.fingerprint.changed_nanos) = read_time(*changed);
  return v;
}

}  // namespace

Result<std::string, std::string> serialize_verification_cache(const VerificationCache& cache) {
  // An ordered object keeps insertion order and the map is walked by name, so equal caches give
  // identical text.
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : cache.files) {
    if (entry.fingerprint.secs < 0)
      return Err(fmt::format("last-write time of {} is before the epoch", name));
    if (entry.fingerprint.changed_secs < 0)
      return Err(fmt::format("change time of {} is before the epoch", name));
    nlohmann::ordered_json fp;
    fp["bytes"] = entry.fingerprint.bytes;
    fp["modified"] = time_json(entry.fingerprint.secs, entry.fingerprint.nanos);
    fp["changed"] = time_json(entry.fingerprint.changed_secs, entry.fingerprint.changed_nanos);
    nlohmann::ordered_json e;
    e["sha256"] = entry.sha256;
    e["fingerprint"] = std::move(fp);
    files[name] = std::move(e);
  }
  nlohmann::ordered_json root;
  root["files"] = std::move(files);
  // dump throws when a string, such as a file name, is not valid UTF-8; the caller gets that as an
  // error text.
  try {
    return root.dump();
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

std::optional<VerificationCache> parse_verification_cache(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto root = parse_strict_json(text);
  if (!root) return std::nullopt;
  // The readers report bad members by throwing, so a single malformed entry discards the whole
  // cache instead of leaving it half filled.
  try {
    JsonObjectReader top(*root, "struct VerificationCache", {"files"});
    const JsonNode& files = top.required("files");
    if (files.kind != JsonNode::Kind::Object) json_fail_at("expected a map", files);
    VerificationCache cache;
    for (const auto& [name, entry] : files.members) cache.files[name] = read_entry(entry);
    return cache;
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

VerificationCache load_verification_cache(const fs::path& repo_dir) {
  const fs::path path = repo_dir / kCacheFileName;
  int fd = open_no_follow(path);
  if (fd < 0) return {};
  Fd file(fd);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error drops the part already read, since a truncated text must not be taken for the
    // cache.
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto cache = parse_verification_cache(text);
  return cache ? std::move(*cache) : VerificationCache{};
}

Result<void, std::string> save_verification_cache(const fs::path& repo_dir,
                                                  const VerificationCache& cache) {
  auto text = serialize_verification_cache(cache);
  if (!text) return Err(std::move(text).error());
  fs::path tmp;
  int fd = -1;
  // EEXIST means that the random name is taken, so another one is drawn, up to 100 times; other
  // errors end the save at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = repo_dir / (".tmp" + random::alphanumeric(6));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST)
      return Err(fmt::format("create {}: {}", tmp.string(), os_error_text(errno)));
  }
  if (fd < 0) return Err(fmt::format("create a temporary file in {}", repo_dir.string()));
  std::string failure;
  {
    // The inner block closes the descriptor before the rename below.
    Fd file(fd);
    const char* p = text->data();
    std::size_t left = text->size();
    // write may take fewer bytes than offered: with 1000 left and 600 written, p moves on by 600
    // and the loop offers the remaining 400.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = fmt::format("write {}: {}", tmp.string(), os_error_text(errno));
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // swaps the cache in one step: a reader finds the old content or the new, not a mixture.
  if (failure.empty() && ::rename(tmp.c_str(), (repo_dir / kCacheFileName).c_str()) != 0)
    failure = fmt::format("rename {}: {}", tmp.string(), os_error_text(errno));
  if (!failure.empty()) {
    ::unlink(tmp.c_str());
    return Err(std::move(failure));
  }
  return {};
}

void record_verified_file(VerificationCache& cache, const fs::path& repo_dir, const RepoFile& file,
                          const Fingerprint& fingerprint, std::string_view digest) {
  // Overwrites any earlier record of the same name. The digest is not checked here, so callers
  // must have accepted it before.
  cache.files[file.file_name] = VerifiedFile{std::string(digest), fingerprint};
  if (auto saved = save_verification_cache(repo_dir, cache); !saved)
    KV_DEBUG(kValidationTarget, "[model][validation] cache_write_failed detail={}",
             log::cut(saved.error()));
}

void log_unpinned_digest(std::string_view repository, std::string_view file_name,
                         std::string_view digest) {
  KV_WARN(kValidationTarget, "[model][validation] unpinned_digest repository={} file={} sha256={}",
          repository, file_name, digest);
}

// lstat describes a link itself and not its target, which is why a link fails the regular-file
// test. ENOENT alone counts as absent; a refused permission, for example, is an error.
Result<std::optional<Fingerprint>> file_fingerprint(const fs::path& path) {
  LstatResult st = lstat_path(path);
  if (st.err == ENOENT) return std::optional<Fingerprint>();
  if (st.err != 0) return model_error_from_io(st.err, "stat " + path.string());
  if (!S_ISREG(st.st.st_mode))
    return model_operation_failed("not a regular file: " + path.string());
  return std::optional<Fingerprint>(fingerprint_of(st.st));
}

// Reads first and checks afterwards: a write during the read moves the size or the times away from
// `before`, and the digest is then discarded. Checking before the read would miss such a write.
Result<std::optional<std::string>> hash_file_digest(const fs::path& path,
                                                    const Fingerprint& before) {
  const int fd = open_no_follow(path);
  if (fd < 0) return model_error_from_io(errno, "open " + path.string());
  Fd file(fd);
  // Counted once the open has succeeded, so a file whose read fails later is included.
  g_files_hashed.fetch_add(1, std::memory_order_relaxed);

  Sha256 sha;
  std::vector<unsigned char> buffer(kHashBufferBytes, 0);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return model_error_from_io(errno, "read " + path.string());
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }

  auto changed = [&]() -> Result<std::optional<std::string>> {
    KV_WARN(kValidationTarget, "[model][validation] changed_during_check file={}",
            log::cut(path.string()));
    return std::optional<std::string>();
  };
  // The path must still name the file that was fingerprinted, with the same
  // length and time, and so must the handle the bytes came from.
  LstatResult now = lstat_path(path);
  // The name can disappear while the open descriptor still reads the old bytes, so this counts as
  // a change and not as an error.
  if (now.err == ENOENT) return changed();
  if (now.err != 0) return model_error_from_io(now.err, "stat " + path.string());
  if (!S_ISREG(now.st.st_mode))
    return model_operation_failed("not a regular file: " + path.string());
  if (fingerprint_of(now.st) != before) return changed();
  struct stat handle {};
  if (::fstat(fd, &handle) != 0) return model_error_from_io(errno, "stat " + path.string());
  // If another file is renamed over the path during the read, the descriptor still refers to the
  // old one. Inode and device reveal that even where size and times agree. Both values are fetched
  // within this call, so numbering that differs between mounts does no harm.
  if (fingerprint_of(handle) != before || handle.st_ino != now.st.st_ino ||
      handle.st_dev != now.st.st_dev)
    return changed();

  return std::optional<std::string>(sha.hex_digest());
}

// Neither reads nor updates a cache. A changed file and a wrong digest both give false and differ
// in their log lines. The comparison is by character, so `expected` must be in lower case.
Result<bool> hash_file(const fs::path& path, std::string_view expected, const Fingerprint& before) {
  auto digest = hash_file_digest(path, before);
  if (!digest) return digest.error();
  if (!*digest) return false;
  if (**digest == expected) return true;
  KV_WARN(kValidationTarget, "[model][validation] hash_mismatch file={}", log::cut(path.string()));
  return false;
}

std::uint64_t files_hashed() { return g_files_hashed.load(std::memory_order_relaxed); }

// Tries the cheap proof first: right size, a record, and an equal fingerprint. Failing that, a
// file of the right size is hashed, while one of the wrong size is rejected unread. A false result
// passes through the clean-up at the end, whereas errors return before it.
Result<bool> verify_file(const fs::path& repo_dir, const RepoFile& file, VerificationCache& cache,
                         bool force) {
  const fs::path path = repo_dir / file.file_name;
  auto fp = file_fingerprint(path);
  if (!fp) return fp.error();
  const std::optional<Fingerprint>& found = *fp;
  // False also when nothing is at the path, so the code guarded by it may dereference `found`.
  const bool right_size = found && found->bytes == file.size;

  auto entry = cache.files.find(file.file_name);
  const bool recorded = entry != cache.files.end();
  if (!force && right_size && recorded) {
    // If the catalogue now pins a different digest from the recorded one, the record does not
    // count and the file is hashed against the new pin, even with an unchanged fingerprint.
    const bool digest_matches = !file.sha256 || entry->second.sha256 == *file.sha256;
    if (digest_matches && entry->second.fingerprint == *found) {
      // Still opened once, so that an unreadable file is not reported present.
      const int fd = open_no_follow(path);
      if (fd < 0) return model_error_from_io(errno, "open " + path.string());
      ::close(fd);
      return true;
    }
  }

  if (right_size) {
    // Passes the fingerprint taken at the start, so a change since then gives no digest; the check
    // then ends as false, like a mismatch.
    auto digest = hash_file_digest(path, *found);
    if (!digest) return digest.error();
    if (*digest) {
      // Unpinned: the digest recorded when the file was first proven (or
      // downloaded) is its pin; only a file never recorded is taken as it is.
      const bool first_sight = !file.sha256 && !recorded;
      const std::string& expected = file.sha256 ? *file.sha256 : entry->second.sha256;
      if (first_sight) {
        log_unpinned_digest(repo_dir.filename().string(), file.file_name, **digest);
        record_verified_file(cache, repo_dir, file, *found, **digest);
        return true;
      }
      if (**digest == expected) {
        // Saves the current fingerprint with the digest, so the next check without force can skip
        // the hashing, for instance after a change that moved only the times.
        record_verified_file(cache, repo_dir, file, *found, **digest);
        return true;
      }
      KV_WARN(kValidationTarget, "[model][validation] hash_mismatch file={}",
              log::cut(path.string()));
    }
  } else {
    KV_DEBUG(kValidationTarget, "[model][validation] missing_or_wrong_size file={}",
             log::cut(path.string()));
  }

  // An unpinned file keeps its record: it is the only reference its bytes can
  // be checked against again, until a download or an installation replaces it.
  if (file.sha256 && cache.files.erase(file.file_name) > 0) {
    // Reached when a record was really removed, so a file without one causes no write. If the save
    // fails, the result is still false, but the cache file keeps the old record and a later load
    // brings it back.
    if (auto saved = save_verification_cache(repo_dir, cache); !saved)
      KV_WARN(kValidationTarget, "[model][validation] cache_invalidation_write_failed detail={}",
              log::cut(saved.error()));
  }
  return false;
}

Result<bool> verify_repository(const fs::path& model_root, const RepositorySpec& repository,
                               bool force) {
  const fs::path dir = model_root / repository.name;
  // One cache value serves the whole loop, so each save also contains the records of the files
  // checked before.
  VerificationCache cache = load_verification_cache(dir);
  // A repository without files passes, because nothing in the loop can fail.
  for (const auto& file : repository.files) {
    auto ok = verify_file(dir, file, cache, force);
    if (!ok) return ok.error();
    if (!*ok) return false;
  }
  return true;
}

Result<RepositoryFingerprints> repository_fingerprints(const fs::path& model_root,
                                                       const RepositorySpec& repository) {
  const fs::path dir = model_root / repository.name;
  RepositoryFingerprints out;
  out.reserve(repository.files.size());
  for (const auto& file : repository.files) {
    auto fp = file_fingerprint(dir / file.file_name);
    if (!fp) return fp.error();
    // An absent file is stored as an empty element instead of being skipped, so element i always
    // belongs to files[i] and two results can be compared position by position.
    out.push_back(*fp);
  }
  return out;
}

Task<Result<bool>> verify_file_task(fs::path repo_dir, RepoFile file, bool force,
                                    RepositoryPermit permit) {
  // The job owns its path and file, so it does not depend on the caller's objects. The cache is
  // loaded inside the job, under the permit, and not earlier, when another job could still rewrite
  // the file.
  auto job = [repo_dir = std::move(repo_dir), file = std::move(file), force]() -> Result<bool> {
    VerificationCache cache = load_verification_cache(repo_dir);
    return verify_file(repo_dir, file, cache, force);
  };
  co_return co_await run_repository_job<bool>(std::move(permit), std::move(job));
}

Task<Result<bool>> verify_repository_task(fs::path model_root, RepositorySpec repository,
                                          bool force, RepositoryPermit permit) {
  // Here verify_repository loads the cache itself, so that load also happens inside the job.
  auto job = [root = std::move(model_root), repo = std::move(repository), force]() {
    return verify_repository(root, repo, force);
  };
  co_return co_await run_repository_job<bool>(std::move(permit), std::move(job));
}

}  // namespace kv::model
