// The file steps of a download that need no network: installing the copy that
// ships with the program, moving a checked partial file over its final name
// and recording it, and removing a partial file.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "model/validation.h"
#include "runtime/task.h"
#include "transcription_models/catalogue.h"

namespace kv::model {

// "<file>.download" beside the final file.
std::filesystem::path partial_path_of(const std::filesystem::path& final_path);

// Blocking, no permit. Copies `source` to `destination` (truncated first),
// syncs it, and checks the pinned size and digest (an unpinned file: the size,
// its digest returned for the record). A mismatch removes the destination and
// fails with DownloadFailed "bundled size/hash mismatch file=<name>".
// Returns the file's digest.
Result<std::string> install_bundled_file(const std::filesystem::path& source,
                                         const std::filesystem::path& destination,
                                         const RepoFile& file);

// Blocking, with the repository permit held by the caller's job. Renames the
// partial file over the final one (removing the partial file when that fails)
// and records the final file in the cache with `digest`, without hashing it
// again. An unpinned file's digest is logged (unpinned_digest).
Status finalize_download_file(const std::filesystem::path& repo_dir,
                              const std::filesystem::path& partial_path,
                              const std::filesystem::path& final_path, const RepoFile& file,
                              const std::string& digest);
// The job: finalize_download_file on the blocking pool, the permit released at its end.
Task<Status> finalize_download(std::filesystem::path repo_dir, std::filesystem::path partial_path,
                               std::filesystem::path final_path, RepoFile file, std::string digest,
                               RepositoryPermit permit);

// Removes the file on the blocking pool; not found is fine, other failures
// are logged ("[model][download] partial_cleanup_failed detail=...").
Task<void> cleanup_partials(std::filesystem::path path);

}  // namespace kv::model
