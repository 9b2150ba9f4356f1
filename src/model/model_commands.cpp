/*
 * Answers the frontend's questions about models and stores its choice of default. The handlers
 * share one ModelService: each reads the settings or the built state through it, looks ids up in
 * its catalogue and turns the result into JSON, passing errors on as they come. Reads take no
 * operation lock here; the one handler that writes settings holds it from its checks to the
 * rebuilt state. Registration at the end also ties in the download, deletion and root commands
 * defined elsewhere.
 */
#include "model/model_commands.h"

#include <optional>

#include "base/log.h"
#include "model/migration.h"
#include "model/model_download.h"
#include "model/model_error.h"
#include "model/model_events.h"
#include "model/model_manager.h"

namespace kv::model {

Task<Result<nlohmann::ordered_json>> get_model_state(ModelService& state) {
  KV_INFO(kCommandTarget, "[model][command] get_model_state");
  auto built = co_await state.build_model_state();
  if (!built) co_return built.error();
  co_return model_state_json(*built);
}

// A default that is not ready is a normal answer here, with ready false; an error comes back only
// when the saved id is not found in the catalogue or the check itself fails.
Task<Result<nlohmann::ordered_json>> check_default_model(ModelService& state) {
  KV_INFO(kCommandTarget, "[model][command] check_default_model");
  const ModelSettings settings = co_await state.settings()->read_model_settings();
  auto model = state.catalogue().find_model_spec(settings.default_asr_model_id);
  if (!model) co_return model.error();
  auto ready = co_await state.check_model_ready(settings, *model);
  if (!ready) co_return ready.error();
  DefaultModelCheck check;
  check.ready = *ready;
  check.download_available = true;
  check.model_root = settings.model_root;
  check.default_asr_model_id = settings.default_asr_model_id;
  co_return default_model_check_json(check);
}

Task<Result<nlohmann::ordered_json>> select_default_model(std::string model_id, ipc::AppHandle app,
                                                          ModelService& state) {
  KV_INFO(kCommandTarget, "[model][command] select_default_model id={}", log::cut(model_id));
  // Declared outside the block so that the state built under the lock outlives it and can be sent
  // after the release.
  std::optional<ModelState> answer;
  {
    auto operation = co_await state.operation_lock().lock();
    // Tested before the catalogue lookup, so this id gets 411006 whether or not the catalogue
    // lists it.
    if (model_id == kHiddenContextualModel) co_return model_unavailable();
    auto model = state.catalogue().find_model_spec(model_id);
    if (!model) co_return model.error();
    const ModelSettings settings = co_await state.settings()->read_model_settings();
    auto ready = co_await state.check_model_ready(settings, *model);
    if (!ready) co_return ready.error();
    if (!*ready) co_return must_download_before_default();
    // The change touches one field of the settings it is handed, so the other settings are not
    // overwritten from the copy read above.
    SettingsChange change = [id = model_id](AppSettings& s) { s.model.default_asr_model_id = id; };
    auto saved = co_await state.settings()->update_settings(std::move(change));
    if (!saved) co_return settings_error(std::move(saved).error());
    auto built = co_await state.build_model_state();
    if (!built) co_return built.error();
    answer = std::move(*built);
  }
  emit_model_state_changed(app);
  co_return model_state_json(*answer);
}

Task<Result<nlohmann::ordered_json>> get_default_model_languages(ModelService& state) {
  const ModelSettings settings = co_await state.settings()->read_model_settings();
  auto model = state.catalogue().find_model_spec(settings.default_asr_model_id);
  if (!model) co_return model.error();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The list starts as an array, so a kind without languages gives [] and not null.
  for (const auto& code : model_languages(model->kind)) out.push_back(code);
  co_return out;
}

// The descriptors after each handler follow the order of its parameters, and the quoted names are
// part of the contract with the frontend: renaming "modelId" here breaks its callers. The progress
// query is registered as sync because it returns a plain value, not a Task.
void register_model_commands(ipc::CommandTable& t) {
  t.async("get_model_state", &get_model_state, ipc::state<ModelService>("state"));
  t.async("check_default_model", &check_default_model, ipc::state<ModelService>("state"));
  t.async("select_default_model", &select_default_model, ipc::arg<std::string>("modelId"),
          ipc::app_param(), ipc::state<ModelService>("state"));
  t.async("get_default_model_languages", &get_default_model_languages,
          ipc::state<ModelService>("state"));
  t.async("download_model", &download_model, ipc::arg<std::string>("modelId"),
          ipc::arg<bool>("repair"), ipc::app_param(), ipc::state<ModelService>("state"));
  t.sync("get_model_download_progress", &get_model_download_progress,
         ipc::state<ModelService>("state"));
  t.async("delete_model", &delete_model, ipc::arg<std::string>("modelId"), ipc::app_param(),
          ipc::state<ModelService>("state"));
  t.async("open_model_root", &open_model_root, ipc::app_param(),
          ipc::state<SettingsModuleState>("settings"));
  t.async("change_model_root", &change_model_root, ipc::arg<std::string>("newRoot"),
          ipc::app_param(), ipc::state<ModelService>("state"));
}

}  // namespace kv::model
