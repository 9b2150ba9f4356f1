// Verification of model files against the catalogue's pins, with a cache per
// repository folder (".verified.json") so that a file proven once is accepted
// again from its size, last-write time and change time alone, without hashing.
//
//   auto cache = kv::model::load_verification_cache(dir);
//   auto ok = kv::model::verify_file(dir, file, cache, /*force=*/false);  // blocking
//   if (!ok) return ok.error();      // a file-system error, as a ModelError
//   if (!*ok) ...                    // missing, wrong size, changed or wrong digest
//
// Everything here is synchronous file work: callers run it on the blocking pool,
// normally through verify_file_task / verify_repository_task, which hold the
// model service's repository permit for the job. A VerificationCache value
// belongs to one job.
//
// Files are never followed through links: a link, a folder or anything else
// that is not a regular file where a model file belongs is an error, and a
// hash counts only for the file that was fingerprinted (opened with
// O_NOFOLLOW; its handle and path re-checked after the last read).
//
// A file without a pinned digest (RepoFile::sha256 empty) is accepted on its
// size the first time: it is hashed, its digest is recorded in the cache as
// its sha256 and logged once at Warn ("[model][validation] unpinned_digest
// repository=... file=... sha256=..."). From then on the recorded digest is
// its pin: a file whose fingerprint no longer matches (or any, with force) is
// hashed and must give that digest again, else it is reported changed (the
// record is kept, so that it stays the reference until a download replaces it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/async_lock.h"
#include "runtime/task.h"
#include "transcription_models/catalogue.h"

namespace kv::model {

inline constexpr const char* kValidationTarget = "kestrovale_lib::model::validation";
inline constexpr const char* kCacheFileName = ".verified.json";

// Length and last-write time (seconds since 1970, negative before it, and the
// nanoseconds within the second) of a file, as lstat reports them, with its
// change time. The last-write time can be set back (a restored backup, a sync
// tool that keeps times, `touch -d`); the change time cannot, and every write,
// rename or link moves it. The inode is not part of it: exFAT, FAT, FUSE
// mounts without use_ino and CIFS with noserverino number files afresh at
// each mount, so it would condemn every record after a remount, and where it
// is stable the change time already moves when another file takes the name.
// Records of earlier builds may hold an "inode" member: it is read past. A
// record without the change time holds zeros, which match no file: it is
// hashed again once and rewritten.
struct Fingerprint {
  std::uint64_t bytes = 0;
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  std::int64_t changed_secs = 0;
  std::uint32_t changed_nanos = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

struct VerifiedFile {
  std::string sha256;  // the digest the file was proven against
  Fingerprint fingerprint;
  friend bool operator==(const VerifiedFile&, const VerifiedFile&) = default;
};

struct VerificationCache {
  std::map<std::string, VerifiedFile> files;  // by file name
  friend bool operator==(const VerificationCache&, const VerificationCache&) = default;
};

// The cache file's JSON: compact, files in name order. Fails for a time
// before 1970, which the format cannot hold.
Result<std::string, std::string> serialize_verification_cache(const VerificationCache& cache);
// None for anything that breaks the format (then there is no cache at all).
std::optional<VerificationCache> parse_verification_cache(std::string_view text);

// Never fails: a missing, unreadable or invalid file gives an empty cache, silently.
VerificationCache load_verification_cache(const std::filesystem::path& repo_dir);
// Writes ".tmp" + 6 random characters (created exclusively) and renames it over
// ".verified.json"; on failure the temporary file is removed and the error text
// returned, the old cache file left as it was. Not flushed to disk.
Result<void, std::string> save_verification_cache(const std::filesystem::path& repo_dir,
                                                  const VerificationCache& cache);
// Sets the entry of `file` to {digest, fingerprint} and saves; a failed save is
// logged at Debug ("[model][validation] cache_write_failed detail=...") and the
// in-memory entry kept. `digest` is the pinned one, or for an unpinned file the
// digest computed from its bytes.
void record_verified_file(VerificationCache& cache, const std::filesystem::path& repo_dir,
                          const RepoFile& file, const Fingerprint& fingerprint,
                          std::string_view digest);
// The Warn line of an unpinned file's digest.
void log_unpinned_digest(std::string_view repository, std::string_view file_name,
                         std::string_view digest);

// None when nothing is at the path; OperationFailed "not a regular file: <path>"
// for a folder, link or other entry; other errors converted.
Result<std::optional<Fingerprint>> file_fingerprint(const std::filesystem::path& path);

// The file's SHA-256 (64 lower-case digits) when its bytes are those that
// `before` describes; none (with a Warn changed_during_check line) when the
// file changed, went away or was replaced while it was read.
Result<std::optional<std::string>> hash_file_digest(const std::filesystem::path& path,
                                                    const Fingerprint& before);
// hash_file_digest compared with `expected` (a mismatch logs hash_mismatch).
Result<bool> hash_file(const std::filesystem::path& path, std::string_view expected,
                       const Fingerprint& before);
// Files hashed by this process so far (each hash_file_digest that reads).
std::uint64_t files_hashed();

// True when the file is present with the pinned size and digest (or, unpinned,
// with the pinned size and the digest recorded for it, when one is); keeps the
// cache and its file in step. `force` skips the
// cache. File-system errors end the check without touching the cache.
Result<bool> verify_file(const std::filesystem::path& repo_dir, const RepoFile& file,
                         VerificationCache& cache, bool force);
// Every file of the repository in order; the first false or error ends it.
Result<bool> verify_repository(const std::filesystem::path& model_root,
                               const RepositorySpec& repository, bool force);

// The fingerprints of the repository's files in catalogue order (none for a
// file that is not there), to tell later whether any of them changed. Errors
// as file_fingerprint's.
using RepositoryFingerprints = std::vector<std::optional<Fingerprint>>;
Result<RepositoryFingerprints> repository_fingerprints(const std::filesystem::path& model_root,
                                                       const RepositorySpec& repository);

// The blocking jobs: run on the blocking pool with the repository permit moved
// in, released when the job ends. A job that throws is OperationFailed.
using RepositoryPermit = AsyncMutex::Guard;
Task<Result<bool>> verify_file_task(std::filesystem::path repo_dir, RepoFile file, bool force,
                                    RepositoryPermit permit);
Task<Result<bool>> verify_repository_task(std::filesystem::path model_root,
                                          RepositorySpec repository, bool force,
                                          RepositoryPermit permit);

}  // namespace kv::model
