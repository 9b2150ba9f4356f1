// Moving the model root: every intact repository file of the old root is
// copied into the new one through a temporary file, checked again there, and
// only after the settings name the new root are the old folders removed.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "model/model_service.h"
#include "runtime/task.h"
#include "transcription_models/catalogue.h"

namespace kv::model {

// The canonical form of a model root on this platform: the absolute path with
// every link resolved (realpath). Errors converted.
Result<std::filesystem::path> canonical_model_root(const std::filesystem::path& path);

// Blocking. Copies every intact file of every catalogue repository found under
// `old_root` into the canonical `new_root` (files already intact there are
// kept), each copy verified (forced hashing); returns the names of the
// repositories processed, in catalogue order. Equal roots: nothing to do;
// nested roots: OperationFailed "overlapping model roots".
Result<std::vector<std::string>> migrate_model_root(const Catalogue& catalogue,
                                                    const std::filesystem::path& old_root,
                                                    const std::filesystem::path& new_root);

// The command: {"model_root": canonical new root, "moved_repositories": [...]}.
Task<Result<nlohmann::ordered_json>> change_model_root(std::string new_root, ipc::AppHandle app,
                                                       ModelService& state);

}  // namespace kv::model
