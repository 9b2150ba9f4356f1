/*
 * Runs startup as one straight sequence in which the first fatal error ends the run and comes back
 * as a SetupFailure, with nothing already done being rolled back. The platform calls come first,
 * because they find the executable, load the runtime library and yield the data folder that fills
 * SetupEnv, which the module steps are then given. Failures leave through fail or panic, and
 * setup_failure_message turns that flag into the final wording. Steps whose result is cast to void
 * cannot stop the sequence.
 */
#include "app/setup.h"

#include <fmt/core.h>

#include "base/app_info.h"
#include "base/log.h"

namespace kv::app {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "kestrovale_lib";

void stage(std::string_view name) { KV_INFO(kTarget, "[app][startup] stage={}", name); }

// Callers pass only the cause, since the prefix depends on the flag: fail("x") ends as "Failed to
// setup app: error encountered during setup hook: x", while panic("x") ends as plain "x".
Unexpected<SetupFailure> fail(std::string text, std::string notice = {}) {
  return Err(SetupFailure{false, std::move(text), std::move(notice)});
}
Unexpected<SetupFailure> panic(std::string text, std::string notice = {}) {
  return Err(SetupFailure{true, std::move(text), std::move(notice)});
}

std::string library_notice(const fs::path& library, std::string_view why) {
  return fmt::format("The ONNX Runtime library at {} could not be loaded: {}", library.string(),
                     why);
}

std::string error_text(const CodedError& e) { return e.message(); }

}  // namespace

std::string_view setup_step_name(SetupStep step) {
  switch (step) {
    case SetupStep::SetRecordingsDir: return "set_recordings_dir";
    case SetupStep::InitDatabase: return "init_database";
    case SetupStep::InitSettings: return "init_settings_module";
    case SetupStep::InitAuth: return "init_auth_module";
    case SetupStep::InitAnalytics: return "init_analytics";
    case SetupStep::BuildHistoryRepository: return "history_repository";
    case SetupStep::BuildAiProviderSettings: return "ai_provider_settings";
    case SetupStep::BuildOfficialAiClient: return "official_ai_client";
    case SetupStep::BuildAiContent: return "ai_content";
    case SetupStep::InitUser: return "init_user_module";
    case SetupStep::BuildModelService: return "model_service";
    case SetupStep::StartTaskService: return "task_service";
    case SetupStep::BuildLiveRecording: return "live_recording";
    case SetupStep::StartMcpManager: return "mcp_manager";
    case SetupStep::RecordAppOpen: return "app_open";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can warn when a new step has no name here.
  return "unknown";
}

std::string_view module_state_name(ModuleState state) {
  switch (state) {
    case ModuleState::AiContent: return "AiContentService";
    case ModuleState::AiProviderSettings: return "AiProviderSettingsState";
    case ModuleState::LiveRecording: return "LiveRecordingState";
    case ModuleState::McpManager: return "McpManager";
    case ModuleState::AuthModuleState: return "AuthModuleState";
    case ModuleState::SettingsModuleState: return "SettingsModuleState";
    case ModuleState::UserModuleState: return "UserModuleState";
    case ModuleState::ModelService: return "ModelService";
    case ModuleState::TaskModuleState: return "TaskModuleState";
    case ModuleState::HistoryRepository: return "HistoryRepository";
  }
  return "unknown";
}

std::string setup_failure_message(const SetupFailure& f) {
  if (f.panic) return f.text;
  return "Failed to setup app: error encountered during setup hook: " + f.text;
}

Result<void, SetupFailure> setup_app(SetupPlatform& platform, SetupModules& modules) {
  stage("setup_started");

  // The runtime library is opened by its absolute path beside the executable,
  // never by a bare name that the loader would search for.
  auto exe = platform.executable_path();
  if (!exe) return fail(error_text(exe.error()));
  const fs::path dir = exe->parent_path();
  // A bare file name has an empty parent path, and joining the library name to that would give a
  // bare name again, which the loader would search for.
  if (dir.empty()) return fail("无法解析应用目录");
  const fs::path library = dir / kOnnxRuntimeLibrary;
  std::error_code ec;
  // The overload with an error code does not throw, so a path that cannot be examined is treated
  // like a missing library.
  if (!fs::exists(library, ec)) {
    KV_ERROR(kTarget, "[transcribe][runtime] missing path={}", log::cut(library.string()));
    return fail("缺少 ONNX Runtime 运行库", library_notice(library, "缺少 ONNX Runtime 运行库"));
  }
  // Asked before the explicit load, because afterwards an environment would exist in either case
  // and an early use could no longer be told apart.
  if (platform.onnx_runtime_was_preinitialized())
    return fail("ONNX Runtime 已在显式初始化之前被使用");
  if (Status s = platform.init_onnx_runtime(library); !s)
    return fail(error_text(s.error()), library_notice(library, error_text(s.error())));
  KV_INFO(kTarget, "[transcribe][runtime] initialized provider=cpu path={}",
          log::cut(library.string()));

  platform.install_gpu_fallback_notifier();
  stage("runtime_ready");

  if (Status s = platform.create_tray(); !s) return fail(error_text(s.error()));
  stage("tray_ready");

  if (platform.has_main_window()) {
    // The title is cosmetic, so a failure here is logged and startup goes on, unlike a failed tray
    // just above.
    if (Status s = platform.set_main_window_title(app_info::kProductName); !s)
      KV_WARN(kTarget, "[app][startup] set_title_failed error={}", log::cut(error_text(s.error())));
  }
  if (!platform.start_window_show_fallback()) return panic("failed to spawn thread");

  auto data_dir = platform.app_data_dir();
  // The same cause is worded twice: the text is for the final message and the notice tells the
  // user which folder is concerned.
  if (!data_dir)
    return fail("failed to resolve app data dir: " + error_text(data_dir.error()),
                "The data folder could not be created or opened: " + error_text(data_dir.error()));
  SetupEnv env;
  env.data_dir = *data_dir;
  env.recordings_dir = env.data_dir / "recordings";
  const fs::path local_models = dir / "models";
  // Without a "models" folder beside the executable, or when it cannot be examined, the optional
  // stays empty and the steps see no local models.
  if (fs::is_directory(local_models, ec)) env.local_models_dir = local_models;

  auto run = [&](SetupStep step) { return modules.run_step(step, env); };
  auto reg = [&](ModuleState s) {
    // A state is registered only if its module says it exists, so a build without that module
    // passes through here unchanged.
    if (modules.has_state(s)) modules.register_state(s);
  };
  // A module error's debug form follows the panic text of the four module steps.
  auto run_or_panic = [&](SetupStep step, const char* text) -> Result<void, SetupFailure> {
    // For InitAuth and an error whose debug form is D, the text becomes "failed to initialize auth
    // module: D" with the panic flag set, so it is shown without the setup-hook prefix.
    if (Status s = run(step); !s)
      return panic(fmt::format("{}: {}", text, s.error().debug()),
                   modules.failure_notice(step, env, s.error()));
    return {};
  };

  (void)run(SetupStep::SetRecordingsDir);
  // The database failure is an ordinary error, so its text does get the setup-hook prefix.
  if (Status s = run(SetupStep::InitDatabase); !s)
    return fail("failed to initialize database: " + error_text(s.error()),
                modules.failure_notice(SetupStep::InitDatabase, env, s.error()));
  stage("database_ready");

  if (auto r = run_or_panic(SetupStep::InitSettings, "failed to initialize settings manager"); !r)
    return r;
  if (auto r = run_or_panic(SetupStep::InitAuth, "failed to initialize auth module"); !r) return r;
  (void)run(SetupStep::InitAnalytics);
  (void)run(SetupStep::BuildHistoryRepository);
  (void)run(SetupStep::BuildAiProviderSettings);
  // The error's own text is dropped and no notice is requested, so this failure reads the same
  // whatever caused it.
  if (Status s = run(SetupStep::BuildOfficialAiClient); !s)
    return fail("failed to initialize official AI");
  (void)run(SetupStep::BuildAiContent);
  // These two are registered ahead of InitUser, so if a later step fails they stay registered
  // while the states at the end never are.
  reg(ModuleState::AiContent);
  reg(ModuleState::AiProviderSettings);
  if (auto r = run_or_panic(SetupStep::InitUser, "failed to initialize user module"); !r) return r;
  if (auto r = run_or_panic(SetupStep::BuildModelService, "failed to initialize model service"); !r)
    return r;
  stage("modules_ready");

  (void)run(SetupStep::StartTaskService);
  (void)run(SetupStep::BuildLiveRecording);
  reg(ModuleState::LiveRecording);
  (void)run(SetupStep::StartMcpManager);  // its failures are the manager's to log
  reg(ModuleState::McpManager);
  (void)run(SetupStep::RecordAppOpen);
  // These wait until the steps have all run, and the list keeps the order in which ModuleState
  // declares them.
  for (ModuleState s : {ModuleState::AuthModuleState, ModuleState::SettingsModuleState,
                        ModuleState::UserModuleState, ModuleState::ModelService,
                        ModuleState::TaskModuleState, ModuleState::HistoryRepository})
    reg(s);
  stage("setup_completed");
  return {};
}

}  // namespace kv::app
