/*
 * Connects the setup sequence to the headless core: a step becomes one or two calls on the same
 * AppCore, and a failing Status goes back to the caller. Database errors are reworded on the way,
 * while the other statuses pass through unchanged. Separate methods tell which module states the
 * core supplies, register those in one batch, and turn a failed step into a readable sentence. The
 * only thing kept here is the reference to the core, which must outlive this object.
 */
#include "core_modules.h"

#include <fmt/core.h>

#include "app_core.h"
#include "base/log.h"
#include "db/database.h"
#include "history/source_audio.h"
#include "settings/settings_error.h"
#include "settings/settings_store.h"

namespace kv::app {

Status CoreSetupModules::run_step(SetupStep step, const SetupEnv& env) {
  switch (step) {
    case SetupStep::SetRecordingsDir:
      // The folder setup resolved from the shell, which is the core's own.
      history::set_recordings_dir(env.data_dir);
      return {};
    case SetupStep::InitDatabase: {
      auto r = core_.open_database();
      if (r) return {};
      // Setup puts its own prefix before the database layer's text.
      std::string text = r.error();
      constexpr std::string_view kPrefix = "failed to initialize database: ";
      // Matches only at position 0: "failed to initialize database: disk full" becomes "disk
      // full", while the same words further inside a message stay.
      if (text.rfind(kPrefix, 0) == 0) text.erase(0, kPrefix.size());
      return plain_error(std::move(text));
    }
    case SetupStep::InitSettings:
      return core_.init_modules();
    case SetupStep::InitAuth:
      return core_.init_auth(env.data_dir);
    case SetupStep::InitAnalytics:
      return core_.init_analytics();
    case SetupStep::InitUser:
      return core_.init_user(env.data_dir);
    case SetupStep::BuildHistoryRepository:
      return core_.build_history_repository();
    case SetupStep::BuildOfficialAiClient:
      return core_.build_official_ai_client();
    case SetupStep::BuildModelService:
      return core_.build_model_service(env.local_models_dir);
    // The worker is started only once the task service is up; if the service fails, its error ends
    // the step and the worker is not tried.
    case SetupStep::StartTaskService: {
      Status started = core_.start_task_service();
      if (!started) return started;
      return core_.start_transcription_worker();
    }
    case SetupStep::BuildLiveRecording:
      return core_.build_live_recording();
    case SetupStep::StartMcpManager:
      return core_.start_mcp_manager();
    case SetupStep::RecordAppOpen:
      core_.record_app_open();
      return {};
    default:
      return {};  // not built yet
  }
}

// Answers from a fixed list without asking the core, so true means that the core supplies this
// state, not that it is ready yet.
bool CoreSetupModules::has_state(ModuleState state) {
  return state == ModuleState::SettingsModuleState || state == ModuleState::AuthModuleState ||
         state == ModuleState::UserModuleState || state == ModuleState::HistoryRepository ||
         state == ModuleState::ModelService || state == ModuleState::TaskModuleState ||
         state == ModuleState::LiveRecording || state == ModuleState::McpManager;
}

std::string CoreSetupModules::failure_notice(SetupStep step, const SetupEnv& env,
                                             const CodedError& error) {
  switch (step) {
    case SetupStep::InitDatabase:
      return fmt::format("The database at {} could not be opened: {}",
                         (env.data_dir / db::kDatabaseFileName).string(), error.message());
    case SetupStep::InitSettings: {
      // The detail (the parse error, the system's reason) rather than the fixed text.
      std::string why = settings_errors::detail_of(error);
      if (why.empty()) why = error.message();
      // Only kWriteFailed gives "could not be written"; every other settings error is worded as a
      // failed read.
      return fmt::format("{} at {} could not be {}: {}", kSettingsFileName,
                         (env.data_dir / kSettingsFileName).string(),
                         error.is(settings_errors::kWriteFailed) ? "written" : "read", why);
    }
    // An empty string means that there is no special sentence for this step.
    default:
      return {};
  }
}

void CoreSetupModules::register_state(ModuleState state) {
  // The core registers the states it has together, at the settings state's turn.
  if (state != ModuleState::SettingsModuleState) return;
  // The method returns nothing, so a failed registration shows up only in the log.
  if (Status s = core_.register_states(); !s)
    KV_WARN("kestrovale_lib", "[app][startup] register_states_failed error={}",
            log::cut(s.error().debug()));
}

}  // namespace kv::app
