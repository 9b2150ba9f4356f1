// The settings store: the one current AppSettings of the process, held behind
// an asynchronous reader-writer lock, and settings.json in the application
// data folder, rewritten whole (through a temporary file renamed over it) on
// every change.
//
//   auto state = kv::init_settings_module(paths.data_dir, local_models);   // setup, once
//   if (!state) return state.error();                                     // fatal at start-up
//   GeneralSettings g = co_await state->read_general_settings();
//   auto r = co_await state->update_settings([](AppSettings& s) { s.mcp.enabled = true; });
//   if (!r) return r.error();   // 412002: memory and file keep the old settings
//
// Changes go only through update_settings: it copies the settings, applies the
// change to the copy, writes the file and only then makes the copy current,
// all under the write lock, so concurrent changes never lose each other and no
// reader sees a value that is not on disk. The file write runs on the blocking
// pool of the current kv::Runtime. The blocking forms are for threads outside
// the runtime (setup, the blocking pool); never call them on a runtime worker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "runtime/task.h"
#include "settings/settings_error.h"
#include "settings/settings_types.h"

namespace kv {

using SettingsChange = std::function<void(AppSettings&)>;

class SettingsManager {
 public:
  SettingsManager(std::filesystem::path path, AppSettings settings);
  ~SettingsManager();
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  // The full path of settings.json, fixed for the life of the process.
  const std::filesystem::path& path() const;

  Task<AppSettings> settings_snapshot() const;
  Task<GeneralSettings> read_general_settings() const;
  Task<ModelSettings> read_model_settings() const;
  // A copy of the "ai" section (providers and default model), taken under the
  // read lock.
  Task<AiSettings> read_ai_settings() const;
  // Returns a copy of the new settings, or the save's SettingsError.
  Task<Result<AppSettings>> update_settings(SettingsChange change);
  // update_settings replacing the whole "ai" section.
  Task<Result<AppSettings>> update_ai_settings(AiSettings ai);

  AppSettings settings_snapshot_blocking() const;
  GeneralSettings read_general_settings_blocking() const;
  ModelSettings read_model_settings_blocking() const;
  Result<AppSettings> update_settings_blocking(const SettingsChange& change);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The handle every module holds: all copies share one manager, lock and file.
class SettingsModuleState {
 public:
  explicit SettingsModuleState(std::shared_ptr<SettingsManager> manager)
      : manager_(std::move(manager)) {}
  SettingsManager& manager() const { return *manager_; }
  SettingsManager* operator->() const { return manager_.get(); }

 private:
  std::shared_ptr<SettingsManager> manager_;
};

// Creates or loads settings.json in `data_dir` and upgrades what it loaded (see
// load_settings); called once by the setup step.
Result<SettingsModuleState> init_settings_module(const std::filesystem::path& data_dir,
                                                 bool local_models);

// The settings file's name in the data folder.
inline constexpr const char* kSettingsFileName = "settings.json";

// Load, in order: create `data_dir`; remove the leftover temporary files of
// saves that were killed before their rename (regular files of save_settings'
// name pattern in `data_dir` owned by this user, links never followed; one Info
// line with the count when there were any); when settings.json is absent (only "not
// found" counts as absent) write the defaults; otherwise read and parse it
// (failures: ReadFailed, the file untouched), raise schema_version below 6 to 6
// and replace the default model "paraformer-large-zh-cn-contextual" by
// "sensevoice-small", saving once when either happened; then turn the update
// check at start on again, saving when it was off. `documents_dir` names the
// user's Documents folder (the default recording folder is
// documents/"Kestrovale"/"录音"); the first form asks the environment.
Result<std::shared_ptr<SettingsManager>> load_settings(const std::filesystem::path& data_dir,
                                                       bool local_models);
Result<std::shared_ptr<SettingsManager>> load_settings(const std::filesystem::path& data_dir,
                                                       bool local_models,
                                                       const std::filesystem::path& documents_dir);

// Writes `settings` to `path` atomically: a temporary file ".tmp" plus six
// random letters and digits in the same folder, created exclusively, written
// and synced, then renamed over `path`; on failure the temporary file is
// removed and `path` stays as it was. Errors: WriteFailed.
Status save_settings(const std::filesystem::path& path, const AppSettings& settings);

// The defaults of a new settings.json next to `settings_path`.
AppSettings default_app_settings(const std::filesystem::path& settings_path, bool local_models,
                                 const std::filesystem::path& documents_dir);
std::string default_recording_dir(const std::filesystem::path& documents_dir);

}  // namespace kv
