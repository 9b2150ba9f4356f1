/*
 * Puts finished model files in place and clears away partial ones. A bundled file is copied,
 * synced and then read back for its digest, while a downloaded one arrives with its digest already
 * computed and is only renamed and recorded. The blocking work is in plain functions; the
 * coroutines wrap it in jobs, with a repository permit for the final rename and without one for
 * cleanup.
 */
#include "model/file_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/os_error.h"
#include "model/model_error.h"
#include "model/repository_job.h"
#include "runtime/runtime.h"

namespace kv::model {
namespace fs = std::filesystem;
namespace {
constexpr const char* kDownloadTarget = "kestrovale_lib::model::downloader";
}

fs::path partial_path_of(const fs::path& final_path) {
  // The suffix is added to the whole name, so "model.bin" becomes "model.bin.download" and keeps
  // its own extension.
  fs::path p = final_path;
  p += ".download";
  return p;
}

Result<std::string> install_bundled_file(const fs::path& source, const fs::path& destination,
                                         const RepoFile& file) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return model_error_from_io(errno, "open " + source.string());
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return model_error_from_io(err, "create " + destination.string());
  }
  int err = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // A write may take less than asked, so the rest is offered again. An error ends this loop
    // through `err`, and the check after it leaves the outer one.
    for (ssize_t done = 0; done < n && err == 0;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        err = w < 0 ? errno : EIO;
      else
        done += w;
    }
    if (err) break;
  }
  if (err == 0 && ::fsync(out) != 0) err = errno;
  ::close(in);
  // Close can report a late write error, but an earlier error is kept as the cause.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return model_error_from_io(err, "copy " + source.string());

  auto fp = file_fingerprint(destination);
  if (!fp) return fp.error();
  // The size is compared first, which spares hashing a file that cannot match. The digest is taken
  // from the destination, so it covers what was written and not just what was read. An absent
  // fingerprint or digest falls through to the mismatch below.
  if (*fp && (*fp)->bytes == file.size) {
    auto digest = hash_file_digest(destination, **fp);
    if (!digest) return digest.error();
    if (*digest && (!file.sha256 || **digest == *file.sha256)) return **digest;
  }
  ::unlink(destination.c_str());
  return model_download_failed("bundled size/hash mismatch file=" + file.file_name);
}

Status finalize_download_file(const fs::path& repo_dir, const fs::path& partial_path,
                              const fs::path& final_path, const RepoFile& file,
                              const std::string& digest) {
  VerificationCache cache = load_verification_cache(repo_dir);
  const fs::path partial = partial_path.is_absolute() ? partial_path : fs::absolute(partial_path);
  // The rename replaces an existing final file in one step, so a reader sees the old file or the
  // new one, never a half-written mix.
  if (::rename(partial.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(partial.c_str());
    return model_error_from_io(err, "rename " + partial.string());
  }
  // Taken after the rename, so the record describes the file under its final name.
  auto fp = file_fingerprint(final_path);
  if (!fp) return fp.error();
  if (!*fp) return model_operation_failed("downloaded file disappeared");
  if (!file.sha256) log_unpinned_digest(repo_dir.filename().string(), file.file_name, digest);
  record_verified_file(cache, repo_dir, file, **fp, digest);
  return {};
}

Task<Status> finalize_download(fs::path repo_dir, fs::path partial_path, fs::path final_path,
                               RepoFile file, std::string digest, RepositoryPermit permit) {
  // The capture copies only the names used inside, which leaves the permit free to be moved into
  // the job runner. The `true` merely fills the runner's value type.
  auto job = [=]() -> Result<bool> {
    Status s = finalize_download_file(repo_dir, partial_path, final_path, file, digest);
    if (!s) return s.error();
    return true;
  };
  auto done = co_await run_repository_job<bool>(std::move(permit), std::move(job));
  if (!done) co_return done.error();
  co_return Status{};
}

Task<void> cleanup_partials(fs::path path) {
  auto job = [path]() -> std::string {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return os_error_text(errno);
  };
  std::string failure;
  // Callers await this in the middle of their own error handling, so a failure to run the job
  // becomes a log line like a failed unlink. An empty string means success.
  try {
    failure = co_await spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    KV_WARN(kDownloadTarget, "[model][download] partial_cleanup_failed detail={}",
            log::cut(failure));
}

}  // namespace kv::model
