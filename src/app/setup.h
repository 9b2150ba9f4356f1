// The setup step: runs once on the main thread when the event loop is ready,
// right after the main window was created. It loads ONNX Runtime, creates the
// tray, titles the window, arms the show fallback, opens the database, builds
// the modules in their fixed order and registers their states, logging each
// stage as "[app][startup] stage=<name>".
//
// The window system and the other subsystems are reached through the two
// interfaces below, so that setup runs unchanged over a fake platform in tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kv::app {

// What setup needs of the window system and the runtime-library loader.
class SetupPlatform {
 public:
  virtual ~SetupPlatform() = default;
  virtual Result<std::filesystem::path> executable_path() = 0;
  // Loads the runtime library from this absolute path (CPU provider only).
  virtual Status init_onnx_runtime(const std::filesystem::path& library) = 0;
  // True when a runtime environment existed before the explicit load.
  virtual bool onnx_runtime_was_preinitialized() = 0;
  virtual void install_gpu_fallback_notifier() = 0;
  virtual Status create_tray() = 0;
  virtual bool has_main_window() = 0;
  virtual Status set_main_window_title(const std::string& title) = 0;
  // False when the fallback thread could not be started.
  virtual bool start_window_show_fallback() = 0;
  virtual Result<std::filesystem::path> app_data_dir() = 0;
};

// The module steps of setup, in the order they run.
enum class SetupStep {
  SetRecordingsDir,
  InitDatabase,
  InitSettings,
  InitAuth,
  InitAnalytics,
  BuildHistoryRepository,
  BuildAiProviderSettings,
  BuildOfficialAiClient,
  BuildAiContent,
  InitUser,
  BuildModelService,
  StartTaskService,
  BuildLiveRecording,
  StartMcpManager,
  RecordAppOpen,
};
std::string_view setup_step_name(SetupStep step);

// The module states, named in the order setup registers them.
enum class ModuleState {
  AiContent,
  AiProviderSettings,
  LiveRecording,
  McpManager,
  AuthModuleState,
  SettingsModuleState,
  UserModuleState,
  ModelService,
  TaskModuleState,
  HistoryRepository,
};
std::string_view module_state_name(ModuleState state);

struct SetupEnv {
  std::filesystem::path data_dir;
  std::filesystem::path recordings_dir;
  std::optional<std::filesystem::path> local_models_dir;  // the resource "models" folder
};

// The other subsystems' modules. A module that is not built yet keeps the
// default: its step does nothing and its state is not registered.
class SetupModules {
 public:
  virtual ~SetupModules() = default;
  // An error fails (or, for the steps that panic, aborts) setup.
  virtual Status run_step(SetupStep step, const SetupEnv& env) { return {}; }
  // Whether the module of `state` exists in this build.
  virtual bool has_state(ModuleState state) { return false; }
  virtual void register_state(ModuleState state) {}
  // What the user is told of a failed step: the file or folder it concerns and
  // why (e.g. "settings.json at <path> could not be read: …"); "" when none.
  virtual std::string failure_notice(SetupStep step, const SetupEnv& env, const CodedError& error) {
    return {};
  }
};

struct SetupFailure {
  bool panic = false;  // a panic of setup itself rather than an error it returns
  std::string text;
  // For the user: the file or folder concerned and why; "" when the text is all.
  std::string notice;
};

// The message the program ends with for a failed setup.
std::string setup_failure_message(const SetupFailure& f);

Result<void, SetupFailure> setup_app(SetupPlatform& platform, SetupModules& modules);

// The library file name beside the executable.
inline constexpr const char* kOnnxRuntimeLibrary = "libonnxruntime.so.1";

}  // namespace kv::app
