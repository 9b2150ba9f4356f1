/*
 * Keeps the application settings in one file and one shared object. load_settings cleans up after
 * interrupted saves, then either creates the file from defaults or reads, upgrades and saves it,
 * and hands the result to a SettingsManager. The manager gives out copies under a read lock. An
 * update changes a copy under the write lock, saves it, and only then replaces the settings in
 * memory, so readers do not see a change whose save failed. Every write goes through
 * save_settings, which swaps in a finished file by rename.
 */
#include "settings/settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/paths.h"
#include "base/random.h"
#include "runtime/async_lock.h"
#include "runtime/runtime.h"
#include "settings/ai_presets.h"
#include "settings/analytics_settings.h"
#include "settings/initial_model.h"
#include "settings/model_ids.h"
#include "settings/settings_json.h"

namespace kv {

namespace fs = std::filesystem;
using namespace settings_errors;

namespace {
constexpr const char* kTarget = "kestrovale_lib::settings";

// Reads the whole file; an error text on failure.
const char* bool_text(bool b) { return b ? "true" : "false"; }

// save_settings' temporary files: this prefix and six random letters or digits.
constexpr std::string_view kTempPrefix = ".tmp";
// Shared by the name maker in save_settings and the check below; if the two differed, leftovers
// would no longer be recognised.
constexpr std::size_t kTempRandomChars = 6;

// ".tmpA1b2C3" has 4 + 6 = 10 characters and matches; ".tmpA1b2C" is too short, and ".tmpA1b2C-"
// fails on its last character.
bool is_temporary_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandomChars || !name.starts_with(kTempPrefix))
    return false;
  for (char c : name.substr(kTempPrefix.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// A save killed between creating its temporary file and the rename leaves the
// file behind. At load no save of ours runs (the single-instance lock is held),
// so every regular file of our name pattern owned by us in `dir` is such a
// leftover. Nothing is followed: entries are looked at and removed as they are.
// Returns how many were removed.
std::size_t remove_leftover_temporaries(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Cleaning up is optional: a folder that cannot be opened counts as nothing removed and does not
  // stop the load.
  if (dfd < 0) return 0;
  // On success the stream owns dfd, which stays usable for the calls below until closedir; only on
  // failure must it be closed by hand.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  // Names are copied first and removed after the scan, because readdir may reuse its entry and
  // need not give a steady listing while files are being deleted.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (is_temporary_name(e->d_name)) names.emplace_back(e->d_name);
  std::size_t removed = 0;
  for (const auto& name : names) {
    struct stat st {};
    // Names are looked up relative to dfd, so the work stays in the opened folder even if its path
    // comes to mean another one. An entry that has vanished is skipped.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dfd, name.c_str(), 0) == 0) {
      ++removed;
    } else {
      KV_WARN(kTarget, "[settings] leftover_temporary_kept name={} error={}", log::cut(name),
              os_error_text(errno));
    }
  }
  ::closedir(d);  // closes dfd too
  return removed;
}
}  // namespace

std::string default_recording_dir(const fs::path& documents_dir) {
  return (documents_dir / "Kestrovale" / "录音").string();
}

// The model folder lies beside the settings file: /data/settings.json gives /data/models. Without
// bundled models this also probes the machine, which may start the speech library. Nothing is
// written here.
AppSettings default_app_settings(const fs::path& settings_path, bool local_models,
                                 const fs::path& documents_dir) {
  AppSettings s;
  s.schema_version = kSettingsSchemaVersion;
  s.general.recording_dir = default_recording_dir(documents_dir);
  s.model.model_root = (settings_path.parent_path() / "models").string();
  s.model.default_asr_model_id = recommend_initial_model(local_models);
  s.mcp.enabled = false;
  s.software_update.check_on_startup_enabled = true;
  s.ai = default_ai_settings();
  s.analytics = default_analytics_settings();
  return s;
}

// Writes a temporary file, syncs it and renames it over path, so a reader finds the old or the new
// content and never a half-written file. Each failure before the rename leaves the old file as it
// was and removes the temporary one. Callers must not run two saves at once if the order matters,
// since the last rename wins.
Status save_settings(const fs::path& path, const AppSettings& settings) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (std::error_code ec = make_private_dir(parent))
      return write_failed("创建设置目录失败: " + os_error_text(ec));
  }
  // The whole text is made before any file is created, so settings that cannot be serialised leave
  // no temporary file.
  auto text = settings_to_pretty_json(settings);
  if (!text) return write_failed("序列化应用设置失败: " + text.error().message);

  // A bare file name has an empty parent. The temporary file must lie in the target's own folder,
  // because rename does not work across file systems.
  fs::path dir = parent.empty() ? fs::path(".") : parent;
  fs::path tmp;
  int fd = -1;
  // Another name is tried only when the last one was taken. Any other error would repeat with each
  // name, so it ends the loop at once.
  for (int attempt = 0; attempt < 128 && fd < 0; ++attempt) {
    tmp = dir / (std::string(kTempPrefix) + random::alphanumeric(kTempRandomChars));
    // O_EXCL refuses an existing entry, a symbolic link included, so no other file is overwritten.
    // The mode gives access to the owner alone, and the settings file keeps it after the rename.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return write_failed("创建临时设置失败: " + os_error_text(errno));

  const char* p = text->data();
  std::size_t left = text->size();
  int write_err = 0;
  // write may take only a part: if 600 of 1,000 bytes are written, the next round starts at byte
  // 600 with 400 left.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal that arrives before any byte is written is no failure; the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      write_err = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a power loss could leave the final
  // name on an empty or partial file.
  if (write_err == 0 && ::fsync(fd) != 0) write_err = errno;
  if (write_err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return write_failed("写入临时设置失败: " + os_error_text(write_err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return write_failed("替换应用设置失败: " + os_error_text(err));
  }
  ::close(fd);
  // Make the rename itself durable; a failure here loses nothing already written.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  KV_INFO(kTarget, "[settings] saved schema={} model_root={} default_asr={}",
          settings.schema_version, log::cut(settings.model.model_root),
          log::cut(settings.model.default_asr_model_id));
  return {};
}

Result<std::shared_ptr<SettingsManager>> load_settings(const fs::path& data_dir,
                                                       bool local_models) {
  return load_settings(data_dir, local_models, documents_dir());
}

Result<std::shared_ptr<SettingsManager>> load_settings(const fs::path& data_dir, bool local_models,
                                                       const fs::path& documents) {
  // The folder has to exist before the clean-up and the save below use it.
  if (std::error_code ec = make_private_dir(data_dir))
    return write_failed("创建应用数据目录失败: " + os_error_text(ec));
  fs::path path = data_dir / kSettingsFileName;
  if (std::size_t removed = remove_leftover_temporaries(data_dir); removed > 0)
    KV_INFO(kTarget, "[settings] leftover_temporaries_removed count={}", removed);

  AppSettings settings;
  struct stat st {};
  // Only "not found" makes the file absent: any other failure to look at it,
  // and any entry at all (a dangling link included), keeps defaults away from it.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return read_failed("读取应用设置失败: " + os_error_text(errno));
    settings = default_app_settings(path, local_models, documents);
    // The default folders come from the environment (the Documents folder, the
    // data folder), where a name need not be UTF-8; the settings file cannot hold one.
    for (const auto& [key, folder] : {std::pair<const char*, const std::string&>{
                                          "recording_dir", settings.general.recording_dir},
                                      {"model_root", settings.model.model_root}}) {
      if (auto fault = path_text_fault(folder))
        return write_failed(
            fmt::format("创建默认设置失败: {}: {}: {}", key, *fault, escaped_path(folder)));
    }
    KV_INFO(kTarget, "[settings] create default model_root={} default_asr={}",
            log::cut(settings.model.model_root), log::cut(settings.model.default_asr_model_id));
    KV_TRY_STATUS(save_settings(path, settings));
  } else {
    KV_INFO(kTarget, "[settings] load path={}", log::cut(path.string()));
    auto bytes = read_whole_file(path);
    if (!bytes) return read_failed("读取应用设置失败: " + bytes.error());
    // Checked ahead of the parser so that wrongly encoded bytes get a message of their own and are
    // not reported as a JSON mistake.
    if (!is_valid_utf8(*bytes))
      return read_failed("读取应用设置失败: stream did not contain valid UTF-8");
    // The folder given here is used only when the file has no recording_dir.
    auto parsed = parse_settings_json(*bytes, {.recording_dir = default_recording_dir(documents)});
    if (!parsed) return read_failed("解析应用设置失败: " + parsed.error().message);
    settings = std::move(*parsed);

    // Collects both upgrades into one save; a file that needs neither is not rewritten at this
    // point.
    bool changed = false;
    // Only a lower version is raised. A higher one stays as read.
    if (settings.schema_version < kSettingsSchemaVersion) {
      settings.schema_version = kSettingsSchemaVersion;
      changed = true;
    }
    // The hidden hotword Paraformer, which no user may choose, gives way to
    // SenseVoice, and the file is saved.
    if (settings.model.default_asr_model_id == model_ids::kParaformerContextual) {
      settings.model.default_asr_model_id = model_ids::kSenseVoiceSmall;
      changed = true;
    }
    if (changed) KV_TRY_STATUS(save_settings(path, settings));
    KV_INFO(kTarget,
            "[settings] loaded schema={} auto_start={} ui_locale={} model_root={} default_asr={} "
            "mcp_enabled={} update_check_on_startup={}",
            settings.schema_version, bool_text(settings.general.auto_start_enabled),
            log::cut(settings.general.ui_locale), log::cut(settings.model.model_root),
            log::cut(settings.model.default_asr_model_id), bool_text(settings.mcp.enabled),
            bool_text(settings.software_update.check_on_startup_enabled));
  }

  if (!settings.software_update.check_on_startup_enabled) {
    settings.software_update.check_on_startup_enabled = true;
    KV_TRY_STATUS(save_settings(path, settings));
  }
  KV_INFO(kTarget, "[settings][manager] initialized path={} schema={}", log::cut(path.string()),
          settings.schema_version);
  return std::make_shared<SettingsManager>(path, std::move(settings));
}

// A load error is passed on as it is, so a module state exists only with loaded settings.
Result<SettingsModuleState> init_settings_module(const fs::path& data_dir, bool local_models) {
  auto manager = load_settings(data_dir, local_models);
  if (!manager) return std::move(manager).error();
  return SettingsModuleState(std::move(*manager));
}

// path does not change after construction and is read without the lock. settings is read or
// replaced only under the lock from then on.
struct SettingsManager::Impl {
  fs::path path;
  AppSettings settings;
  // Mutable because the const readers have to take it too.
  mutable AsyncRwLock lock;
};

SettingsManager::SettingsManager(fs::path path, AppSettings settings)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  impl_->settings = std::move(settings);
}

SettingsManager::~SettingsManager() = default;

const fs::path& SettingsManager::path() const { return impl_->path; }

Task<AppSettings> SettingsManager::settings_snapshot() const {
  auto guard = co_await impl_->lock.read();
  // The copy is made while the guard is held, so it holds one consistent state and later updates
  // do not alter it.
  co_return impl_->settings;
}

Task<GeneralSettings> SettingsManager::read_general_settings() const {
  auto guard = co_await impl_->lock.read();
  co_return impl_->settings.general;
}

Task<ModelSettings> SettingsManager::read_model_settings() const {
  auto guard = co_await impl_->lock.read();
  co_return impl_->settings.model;
}

Task<AiSettings> SettingsManager::read_ai_settings() const {
  auto guard = co_await impl_->lock.read();
  co_return impl_->settings.ai;
}

// Updates run one after another, each starting from the result of the one before, so two changes
// to different sections do not undo each other. change is taken by value because the caller's
// object may be gone when the coroutine resumes.
Task<Result<AppSettings>> SettingsManager::update_settings(SettingsChange change) {
  auto guard = co_await impl_->lock.write();
  AppSettings copy = impl_->settings;
  // Runs with the write lock held, so change must not wait for another method of this manager that
  // takes the lock; it would wait for itself.
  change(copy);
  // The file is written while the write lock is held, on the blocking pool.
  // A named job, not a temporary in the co_await expression: GCC 12 destroys
  // such temporaries twice.
  auto job = [&] { return save_settings(impl_->path, copy); };
  Status saved = co_await Runtime::current().spawn_blocking(job);
  if (!saved) co_return std::move(saved).error();
  // Reached only after a successful save; on failure memory keeps the old settings and change's
  // edits are dropped with the copy.
  impl_->settings = copy;
  co_return copy;
}

// Replaces the whole section and merges nothing, so ai must be complete. The lambda owns its
// value, which lets the returned task outlive this call.
Task<Result<AppSettings>> SettingsManager::update_ai_settings(AiSettings ai) {
  return update_settings([ai = std::move(ai)](AppSettings& s) { s.ai = ai; });
}

// The blocking forms use the same lock as the coroutines and hold up the calling thread while they
// wait, so they are for code outside the runtime's tasks.
AppSettings SettingsManager::settings_snapshot_blocking() const {
  auto guard = impl_->lock.read_blocking();
  return impl_->settings;
}

GeneralSettings SettingsManager::read_general_settings_blocking() const {
  auto guard = impl_->lock.read_blocking();
  return impl_->settings.general;
}

ModelSettings SettingsManager::read_model_settings_blocking() const {
  auto guard = impl_->lock.read_blocking();
  return impl_->settings.model;
}

// The same steps as update_settings, with the file written on the calling thread. A reference is
// enough for change because it is used before the call returns.
Result<AppSettings> SettingsManager::update_settings_blocking(const SettingsChange& change) {
  auto guard = impl_->lock.write_blocking();
  AppSettings copy = impl_->settings;
  change(copy);
  Status saved = save_settings(impl_->path, copy);
  if (!saved) return std::move(saved).error();
  impl_->settings = copy;
  return copy;
}

}  // namespace kv
