// The model module's state: the catalogue, the settings handle, the shipped
// models folder, the two locks, and the operations behind the model commands
// (model list, readiness, default model) and behind the transcriber slot's
// loads (it is the slot's TranscriberLoader).
//
//   auto service = kv::model::create_model_service(settings, shipped_dir);
//   auto state = co_await (*service)->build_model_state();    // ModelState or a ModelError
//
// Locks, in the order they may be taken: operation_lock (held for the whole of
// a command that changes models or settings), then repository_lock (held by
// each blocking job on the model root's files), then the settings store's write
// side. Nothing of the model list is kept between calls: every answer is built
// from the settings and the files, the verification cache keeping it cheap.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/download_progress.h"
#include "model/downloader.h"
#include "model/model_paths.h"
#include "model/recognition_pipeline.h"
#include "model/validation.h"
#include "runtime/async_lock.h"
#include "runtime/task.h"
#include "settings/settings_store.h"
#include "transcription_models/catalogue.h"

namespace kv::model {

inline constexpr const char* kServiceTarget = "kestrovale_lib::model::service";

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  bool files_ready = false;
  bool check_failed = false;
  bool download_available = true;
  bool ready = false;
  bool is_default = false;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

struct ModelState {
  std::string model_root;
  std::string default_asr_model_id;
  bool default_model_ready = false;
  std::vector<ModelInfo> models;
};

struct DefaultModelCheck {
  bool ready = false;
  bool download_available = true;
  std::string model_root;
  std::string default_asr_model_id;
};

// The JSON answers, keys in the order the frontend reads them.
nlohmann::ordered_json model_info_json(const ModelInfo& m);
nlohmann::ordered_json model_state_json(const ModelState& s);
nlohmann::ordered_json default_model_check_json(const DefaultModelCheck& c);

// The language codes a model kind accepts, in the frontend's order.
std::vector<std::string> model_languages(ModelKind kind);

class ModelService final : public TranscriberLoader {
 public:
  ModelService(SettingsModuleState settings, std::optional<std::filesystem::path> shipped_models,
               Catalogue catalogue, std::shared_ptr<http::Client> client,
               DownloaderOptions downloader_options);

  const Catalogue& catalogue() const { return catalogue_; }
  SettingsModuleState& settings() { return settings_; }
  // The "models" folder shipped beside the program, when it exists.
  const std::optional<std::filesystem::path>& shipped_models_dir() const { return shipped_models_; }
  const std::shared_ptr<AsyncMutex>& repository_lock() const { return repository_lock_; }
  AsyncMutex& operation_lock() { return operation_lock_; }
  // The last published download snapshot.
  DownloadProgressSlot& download_progress() { return progress_; }
  // Probes and transfers over the service's one HTTP client.
  Downloader& downloader() { return downloader_; }
  // Ends the requests in flight (answered Cancelled) while the runtime their
  // completions go to still exists; later requests fail at once. At shutdown.
  void close_client();

  // Whether the repository (by name) verifies under `model_root`, the cache
  // allowed unless the repository is distrusted: then every file is hashed
  // and the mark cleared, unless the files' fingerprints are those they had
  // when such a forced check last found the repository valid (hashing the
  // same bytes again would prove nothing new). Takes the repository permit
  // for the blocking check.
  Task<Result<bool>> verify_model_repository(std::filesystem::path model_root, std::string name);
  // Marks the model's repositories so that their next check hashes every
  // file instead of trusting the verification records: a model whose files
  // verified but that an engine refused (missing, unreadable, invalid or
  // unsupported) may have been changed in a way the records did not catch.
  // Failures that do not lie in the files (the device's memory, a runtime
  // that cannot start, a session that cannot be made) do not call it.
  void distrust_repositories(const ModelSpec& model);
  // Every required repository in order; the first false or error ends it.
  Task<Result<bool>> check_model_ready(ModelSettings settings, ModelSpec model);
  // The model list with each model's flags; each shared repository is checked
  // once. Access and internal errors of a check show as check_failed.
  Task<Result<ModelState>> build_model_state();

  // The default model's resources, after every required repository verified
  // (DefaultNotReady otherwise).
  Task<Result<ModelResources>> resolve_default_model();
  // The pipeline of the default model, built from the settings of this moment.
  Task<Result<RecognitionPipeline>> build_default_model();

  Task<Result<RecognitionPipeline>> load_default_transcriber() override;
  Task<Result<std::shared_ptr<const SpeakerDiarizationEngine>>> load_speaker_engine() override;

 private:
  SettingsModuleState settings_;
  std::optional<std::filesystem::path> shipped_models_;
  std::shared_ptr<AsyncMutex> repository_lock_;
  std::shared_ptr<http::Client> client_;
  AsyncMutex operation_lock_;
  DownloadProgressSlot progress_;
  Catalogue catalogue_;
  Downloader downloader_;
  std::mutex distrusted_mu_;
  std::set<std::string> distrusted_;  // repository names
  // By repository name: its files' fingerprints when a forced check last
  // found it valid.
  std::map<std::string, RepositoryFingerprints> reverified_;
};

// Builds the service with the downloader's HTTP client (the setup step calls
// it once); a client that cannot be built is OperationFailed.
Result<std::shared_ptr<ModelService>> create_model_service(
    SettingsModuleState settings, std::optional<std::filesystem::path> shipped_models,
    Catalogue catalogue = compiled_catalogue(), DownloaderOptions downloader_options = {});

}  // namespace kv::model
