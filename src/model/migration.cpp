/*
 * Moves the model folders from one root to another and makes the new root the configured one.
 * change_model_root prepares the new folder, copies under the repository permit, saves the setting
 * and only then removes the old copies, so a failure before the save leaves the old root
 * configured and its files in place. migrate_model_root does the copying: it verifies each source
 * file, skips what the new root already holds intact, and verifies each copy after its rename.
 */
#include "model/migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "model/model_commands.h"
#include "model/model_error.h"
#include "model/model_events.h"
#include "model/repository_job.h"
#include "model/repository_removal.h"
#include "model/validation.h"
#include "base/path_text.h"
#include "base/random.h"
#include "runtime/runtime.h"

namespace kv::model {
namespace fs = std::filesystem;
namespace {

// Whether `inner` lies below `outer` (component by component, not by text).
bool within(const fs::path& inner, const fs::path& outer) {
  // "/a/bc" is not within "/a/b", though its text begins the same: "bc" and "b" differ as
  // components. Equal paths count as within, so the caller tests for equality first.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Status create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return model_error_from_io(ec, "create " + path.string());
  return {};
}

// Copies `from` into the open `out`; the kernel copies when it can.
int copy_contents(int in, int out) {
  // Returns 0 or an errno value. The null offsets make copy_file_range advance both descriptors'
  // own positions, so if it stops being usable midway, the plain loop carries on from the same
  // place. Each call asks for at most 1 GiB, and a result of 0 is the end of the file.
  bool kernel = true;
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
      kernel = false;  // another file system or no support: plain reads and writes
    }
    char buf[1 << 16];
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      done += w;
    }
  }
}

// old/<file> to new/<file> through ".tmp" + 6 random characters, created
// exclusively, then renamed over the destination.
Status copy_through_temporary(const fs::path& source, const fs::path& destination) {
  KV_TRY_STATUS(create_folders(destination.parent_path()));
  fs::path tmp;
  int out = -1;
  // O_EXCL refuses a name that exists, so another file is never overwritten; a clash only draws a
  // new name. The temporary file lies in the destination's folder because a rename cannot cross
  // file systems.
  while (out < 0) {
    tmp = destination.parent_path() / (".tmp" + random::alphanumeric(6));
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0 && errno != EEXIST) return model_error_from_io(errno, "create " + tmp.string());
  }
  // O_NOFOLLOW makes the open fail when the source itself is a symbolic link.
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    const int err = errno;
    ::close(out);
    ::unlink(tmp.c_str());
    return model_error_from_io(err, "open " + source.string());
  }
  int err = copy_contents(in, out);
  ::close(in);
  // A late write error can surface at close, and the copy must not be renamed into place after
  // one.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return model_error_from_io(err, "copy " + source.string());
  }
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return model_error_from_io(err, "rename " + tmp.string());
  }
  return {};
}

}  // namespace

Result<fs::path> canonical_model_root(const fs::path& path) {
  std::error_code ec;
  // Resolves symbolic links and dots, so two spellings of one folder compare equal. The path has
  // to exist, which is why callers create the folders first.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return model_error_from_io(ec, "canonicalize " + path.string());
  return canonical;
}

Result<std::vector<std::string>> migrate_model_root(const Catalogue& catalogue,
                                                    const fs::path& old_root,
                                                    const fs::path& new_root) {
  KV_TRY_STATUS(create_folders(new_root));
  auto canonical_new = canonical_model_root(new_root);
  if (!canonical_new) return canonical_new.error();
  struct stat st {};
  if (::stat(old_root.c_str(), &st) == 0) {
    auto canonical_old = canonical_model_root(old_root);
    if (!canonical_old) return canonical_old.error();
    // The empty list matters: change_model_root removes the repositories named in it from the old
    // root, which here is also the new one.
    if (*canonical_old == *canonical_new) return std::vector<std::string>{};
    // Nested roots are refused in both directions. With the old root "/m" and the new one "/m/x",
    // a repository named "x" would have its old folder removed together with the new root.
    if (within(*canonical_old, *canonical_new) || within(*canonical_new, *canonical_old))
      return model_operation_failed("overlapping model roots");
  }
  std::vector<std::string> processed;
  for (const auto& repo : catalogue.repositories()) {
    const fs::path old_dir = old_root / repo.name;
    const fs::path new_dir = *canonical_new / repo.name;
    std::error_code ec;
    const bool exists = fs::exists(old_dir, ec);
    // A missing folder leaves `ec` clear and is skipped below. An error means that its presence is
    // unknown, and skipping it could leave models behind unnoticed.
    if (ec) return model_error_from_io(ec, "stat " + old_dir.string());
    if (!exists) continue;
    VerificationCache old_cache = load_verification_cache(old_dir);
    VerificationCache new_cache = load_verification_cache(new_dir);
    for (const auto& file : repo.files) {
      auto intact = verify_file(old_dir, file, old_cache, /*force=*/true);
      if (!intact) return intact.error();
      // A damaged or absent source file is not carried over, and the rest of the repository still
      // is.
      if (!*intact) continue;
      // A file without a pinned digest is held in the new folder to the digest
      // its source was proven with, not to whatever that folder recorded once.
      RepoFile moved = file;
      // at() throws for a missing entry, so this relies on verify_file having recorded the digest
      // of the file it just found intact.
      if (!moved.sha256) moved.sha256 = old_cache.files.at(file.file_name).sha256;
      auto present = verify_file(new_dir, moved, new_cache, /*force=*/true);
      if (!present) return present.error();
      // Files already in place are kept, so a repeated migration copies only what is still
      // lacking.
      if (*present) continue;
      KV_TRY_STATUS(copy_through_temporary(old_dir / file.file_name, new_dir / file.file_name));
      auto copied = verify_file(new_dir, moved, new_cache, /*force=*/true);
      if (!copied) return copied.error();
      // The source was intact a moment ago, so a copy that does not match means that the content
      // changed in between.
      if (!*copied) return model_operation_failed("model changed during migration");
    }
    // Names each catalogue repository found under the old root, also when nothing had to be
    // copied; the caller uses the list for cleanup.
    processed.push_back(repo.name);
  }
  return processed;
}

Task<Result<nlohmann::ordered_json>> change_model_root(std::string new_root, ipc::AppHandle app,
                                                       ModelService& state) {
  KV_INFO(kCommandTarget, "[model][command] change_model_root new_root={}", log::cut(escaped_path(new_root)));
  // Before any folder is made: the system would make the one the text before the NUL names.
  if (holds_nul(new_root))
    co_return model_operation_failed("the model root holds a NUL byte: " + escaped_path(new_root));
  fs::path canonical;
  std::vector<std::string> moved;
  {
    // Held to the end of the block, across the copy, the save and the cleanup. The settings are
    // read under it, so old_root stays the right source among operations that take this lock.
    auto operation = co_await state.operation_lock().lock();
    const ModelSettings settings = co_await state.settings()->read_model_settings();
    const fs::path old_root = settings.model_root;
    auto prepare = [new_root]() -> Result<fs::path> {
      Status made = create_folders(new_root);
      if (!made) return made.error();
      return canonical_model_root(new_root);
    };
    auto prepared = co_await spawn_blocking(std::move(prepare));
    if (!prepared) co_return prepared.error();
    canonical = *prepared;

    auto permit = co_await state.repository_lock()->lock();
    const Catalogue& catalogue = state.catalogue();
    auto job = [&catalogue, old_root, canonical]() {
      return migrate_model_root(catalogue, old_root, canonical);
    };
    // The permit goes into the job and is not kept here: remove_repository below is handed the
    // lock itself.
    auto migrated =
        co_await run_repository_job<std::vector<std::string>>(std::move(permit), std::move(job));
    if (!migrated) co_return migrated.error();
    moved = std::move(*migrated);

    SettingsChange change = [root = canonical.string()](AppSettings& s) {
      s.model.model_root = root;
    };
    // If the save fails, the old root stays configured and nothing has been removed from it; the
    // copies in the new root remain.
    auto saved = co_await state.settings()->update_settings(std::move(change));
    if (!saved) co_return settings_error(std::move(saved).error());

    for (const auto& name : moved) {
      auto removed =
          co_await remove_repository(state.repository_lock(), state.catalogue(), old_root, name);
      // The new root is already in the settings, so a folder that cannot be removed is logged and
      // the command still succeeds.
      if (!removed)
        KV_WARN(kServiceTarget, "[model][service] old_root_cleanup_failed model={} detail={}", name,
                log::cut(removed.error().debug()));
    }
  }
  // Sent after the block, once the operation lock is released, and only when the change went
  // through.
  emit_model_state_changed(app);
  nlohmann::ordered_json out;
  out["model_root"] = canonical.string();
  out["moved_repositories"] = moved;
  co_return out;
}

}  // namespace kv::model
