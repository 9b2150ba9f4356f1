// The model commands the frontend invokes, each with the model service as its
// `state`: the model list, the default model's readiness, the choice of the
// default model and the default model's languages.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/command_table.h"
#include "model/model_service.h"
#include "runtime/task.h"

namespace kv::model {

inline constexpr const char* kCommandTarget = "kestrovale_lib::model::commands";

Task<Result<nlohmann::ordered_json>> get_model_state(ModelService& state);
Task<Result<nlohmann::ordered_json>> check_default_model(ModelService& state);
// Holds operation_lock from the first check to the rebuilt state; the change
// event follows its release, only on success.
Task<Result<nlohmann::ordered_json>> select_default_model(std::string model_id, ipc::AppHandle app,
                                                          ModelService& state);
Task<Result<nlohmann::ordered_json>> get_default_model_languages(ModelService& state);

void register_model_commands(ipc::CommandTable& t);

}  // namespace kv::model
