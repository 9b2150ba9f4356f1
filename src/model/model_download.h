// The download command: makes one catalogue model usable by checking every
// file of its repositories and fetching, installing or repairing what is
// missing or wrong, repository after repository, file after file, while it
// publishes DownloadProgress snapshots.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "model/download_progress.h"
#include "model/model_service.h"
#include "runtime/task.h"

namespace kv::model {

// Holds operation_lock for the whole run; afterwards, whatever the outcome,
// sends "model://state-changed" and records the done or fail event.
Task<Status> download_model(std::string model_id, bool repair, ipc::AppHandle app,
                            ModelService& state);

// One repository: every file checked (hashed again when `repair`), installed
// from `shipped_models` or fetched from the ranked sources, and recorded.
Task<Status> download_model_files(DownloadReporter reporter, std::filesystem::path model_root,
                                  std::string repository,
                                  std::optional<std::filesystem::path> shipped_models, bool repair,
                                  ModelService& state);

// The last snapshot, or null when nothing was published since start.
nlohmann::ordered_json get_model_download_progress(ModelService& state);

}  // namespace kv::model
