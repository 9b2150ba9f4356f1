/*
 * Deletes a model's repository and opens the model root for the user. Deletion runs under the
 * operation lock, from the check against the current default to the rebuilt state, and sends the
 * change event once the lock is free. Opening takes no lock: it makes the folder on the blocking
 * pool, then hands it to the opener.
 */
#include "model/model_manager.h"

#include <optional>

#include "app/path_opener.h"
#include "base/log.h"
#include "base/os_error.h"
#include "model/model_commands.h"
#include "model/model_error.h"
#include "model/model_events.h"
#include "model/repository_removal.h"
#include "runtime/runtime.h"

namespace kv::model {

Task<Result<nlohmann::ordered_json>> delete_model(std::string model_id, ipc::AppHandle app,
                                                  ModelService& state) {
  KV_INFO(kCommandTarget, "[model][command] delete_model id={}", log::cut(model_id));
  std::optional<ModelState> answer;
  {
    auto operation = co_await state.operation_lock().lock();
    auto model = state.catalogue().find_model_spec(model_id);
    if (!model) co_return model.error();
    const ModelSettings settings = co_await state.settings()->read_model_settings();
    // Compared under the lock that select_default_model also holds while saving, so that command
    // cannot make this model the default between the check and the removal.
    if (model_id == settings.default_asr_model_id) co_return delete_current_default_forbidden();
    auto removed = co_await remove_repository(state.repository_lock(), state.catalogue(),
                                              settings.model_root, model->repository);
    if (!removed) co_return removed.error();
    auto built = co_await state.build_model_state();
    if (!built) co_return built.error();
    answer = std::move(*built);
  }
  emit_model_state_changed(app);
  co_return model_state_json(*answer);
}

Task<Status> open_model_root(ipc::AppHandle app, SettingsModuleState& settings) {
  const ModelSettings model = co_await settings->read_model_settings();
  // The result is inverted: an empty optional means success, a text is the failure. The folder
  // comes first so that the opener gets an existing path.
  auto make = [root = model.model_root]() -> std::optional<std::string> {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return os_error_text(ec);
    return std::nullopt;
  };
  if (auto failed = co_await spawn_blocking(std::move(make))) co_return internal_error(*failed);
  auto* opener = app.services().get<app::PathOpener>();
  if (!opener) co_return internal_error("no file manager opener is available");
  if (auto shown = opener->open_path(model.model_root); !shown)
    co_return internal_error(shown.error());
  co_return Status{};
}

}  // namespace kv::model
