// The model list's two small commands: deleting a downloaded model's own
// repository, and showing the model root in the file manager.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "model/model_service.h"
#include "runtime/task.h"
#include "settings/settings_store.h"

namespace kv::model {

// Removes only the model's own repository (never the shared ones); the
// current default is refused with 411004. Answers the new model state.
Task<Result<nlohmann::ordered_json>> delete_model(std::string model_id, ipc::AppHandle app,
                                                  ModelService& state);

// Creates the model root when missing and hands it to the desktop's opener
// (app::PathOpener on the app handle). Failures are the common internal
// error 400900, logged once.
Task<Status> open_model_root(ipc::AppHandle app, SettingsModuleState& settings);

}  // namespace kv::model
