// The application's core without any window: the runtime, the database, the
// settings store, the module states, the event channel and the dispatcher
// with every registered command. The desktop shell runs these steps from its
// setup (logging its stages between them); tests and the loopback bridge use
// the same core headless.
//
//   kv::AppCore core({.paths = paths});
//   if (auto s = core.start(); !s) fail(s.error());          // or the steps one by one
//   auto out = core.invoke("get_ui_theme");                   // waits for the answer
//   core.events().wait_for("model://state-changed", 5s);      // with capture_events
//
// Steps run once each, in the order declared below, on one thread that is not
// a runtime worker (the shell's main thread). invoke() may be called from any
// such thread once dispatcher() is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai_content/byok/service.h"
#include "analytics/analytics.h"
#include "app/path_opener.h"
#include "app/run_events.h"
#include "app/shell_path_service.h"
#include "auth/access_token_service.h"
#include "base/paths.h"
#include "base/result.h"
#include "db/pool.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/command_table.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/invocation.h"
#include "events/event_channel.h"
#include "history/repository.h"
#include "model/downloader.h"
#include "platform/autostart.h"
#include "runtime/runtime.h"
#include "settings/settings_store.h"
#include "task/media_decoder/media_decoder.h"
#include "transcription_models/catalogue.h"
#include "tray/tray_menu_items.h"
#include "user/user_info_service.h"

namespace kv {

namespace analytics {
class AnalyticsQueue;
}

namespace platform::audio {
class AudioHost;
}  // namespace platform::audio
namespace platform {
class CredentialStore;
}

namespace ai_content {
class OfficialChatClient;
}
namespace model {
class ModelService;
class TranscriberSlot;
}  // namespace model
namespace live_recording {
class LiveRecordingBoard;
class LiveRecordingModuleState;
}  // namespace live_recording
namespace task {
class TaskModuleState;
}
namespace mcp {
class McpManager;
}
template <class T>
class Receiver;

struct AppCoreOptions {
  Paths paths;
  RuntimeOptions runtime;
  Runtime* external_runtime = nullptr;  // use this runtime instead of owning one
  // Start at login; none: the XDG autostart entry under paths.config_dir that
  // starts this executable.
  std::shared_ptr<platform::Autostart> autostart;
  // Where events go; none: the core's own analytics queue, started by
  // init_analytics (tests give a recorder instead).
  std::shared_ptr<analytics::Analytics> analytics;
  // Keep every event for events() (tests, the loopback bridge).
  bool capture_events = false;
  // The vendor's cloud service, one absolute https URL (plain http only to a
  // loopback host, as tests and the bridge harness use).
  std::string api_base_url = auth::kDefaultApiBaseUrl;
  // Where the key that protects the stored token lives; none: the desktop's
  // credential store.
  std::shared_ptr<platform::ProtectionKeySource> protection_keys;
  // The model catalogue; none: the compiled-in one (tests give their own).
  std::optional<model::Catalogue> model_catalogue = std::nullopt;
  // The downloader's pauses and probe times; none: the defaults (tests shorten them).
  std::optional<model::DownloaderOptions> model_downloader = std::nullopt;
  // The shell's opener (shows a folder in the file manager); none: one that
  // only records the paths.
  std::shared_ptr<app::PathOpener> opener;
  // The sound server live recording captures from; none: PulseAudio.
  std::shared_ptr<platform::audio::AudioHost> audio_host;
  // Refuses MCP ports before they are bound (an error text, or none to bind
  // for real); none: every port is tried for real. Tests use it to take every
  // port away.
  std::function<std::optional<std::string>(std::uint16_t)> mcp_refuse_port;
  // Where provider keys are kept; none: the session's Secret Service.
  std::shared_ptr<platform::CredentialStore> credential_store;
  // Limits of the configured providers' calls.
  byok::ByokServiceOptions byok;
  // The media decoder's memory figure (none: the system's reading); its stop
  // is the core's own, requested when the core goes.
  MediaDecoderOptions media_decoder;
};

// The answer to one invocation, as the frontend's promise would see it.
struct InvokeOutcome {
  bool answered = false;  // false: no answer within the time-out
  bool resolved = false;
  nlohmann::ordered_json value;  // result, {"code","message"} or the dispatcher's text

  bool rejected() const { return answered && !resolved; }
  // The code of a handler error; "" for the dispatcher's plain texts.
  std::string code() const;
  // The dispatcher's plain rejection text; "" for a handler error.
  std::string text() const;
};

// Every command the application has, each module adding its own.
std::shared_ptr<ipc::CommandTable> build_command_table();

class AppCore {
 public:
  explicit AppCore(AppCoreOptions options);
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // --- start-up steps, in order ---
  // The tray's items (with the shell's view of them, or none when headless).
  Status create_tray_state(std::shared_ptr<tray::TrayMenuView> view = nullptr);
  // Records the program's own recordings folder in the data folder (once per
  // process: a later core keeps the first folder).
  void set_recordings_dir();
  // Opens and migrates the database in the data folder; the error text starts
  // with "failed to initialize database: ".
  Result<void, std::string> open_database();
  // The modules in setup order (those that exist): settings, the AI provider
  // settings, analytics.
  Status init_modules();
  // Starts the core's analytics queue with the loaded "analytics" section
  // (nothing when the events go elsewhere).
  Status init_analytics();
  // The account module (token store and cloud client) and the profile module,
  // each on the application data folder `data_dir`.
  Status init_auth(const std::filesystem::path& data_dir);
  Status init_user(const std::filesystem::path& data_dir);
  // The one history repository over the database's pool.
  Status build_history_repository();
  // The vendor's AI service client over the account module (after init_auth).
  Status build_official_ai_client();
  // The model service and, right after it, the transcriber slot with the
  // service as its loader. `shipped_models`: the "models" folder beside the
  // program, when it is a folder.
  Status build_model_service(std::optional<std::filesystem::path> shipped_models);
  // The task module's state (table, queue, admission lock) over the history;
  // the queue's receiving end waits for the worker.
  Status start_task_service();
  // Live recording's state (session lock, board, slot, history, sound server).
  Status build_live_recording();
  // The MCP server manager over the task service and the history; when the
  // "mcp" setting is on it starts the server, waiting for the port search (a
  // failure is only logged).
  Status start_mcp_manager();
  // Spawns the transcription worker once with the task queue's receiver
  // (after start_task_service and build_model_service); the worker then runs
  // the queued tasks. Without it tasks stay queued (tests read the queue).
  Status start_transcription_worker();
  // Registers the module states with the app handle.
  Status register_states();
  // The start's "app_open" event, signed in or not.
  void record_app_open();
  // All of the above.
  Result<void, std::string> start();

  // --- use ---
  Runtime& runtime();
  const ipc::AppHandle& app() const { return app_; }
  ipc::Dispatcher& dispatcher();
  db::Pool& database();
  SettingsModuleState& settings();
  byok::ByokService& byok();
  tray::TrayMenuItems& tray_menu();
  analytics::Analytics& analytics();
  // The core's own queue; none when the events go elsewhere.
  analytics::AnalyticsQueue* analytics_queue() { return analytics_queue_.get(); }
  auth::AuthModuleState& auth();
  user::UserModuleState& user();
  // The shared history repository (after build_history_repository).
  std::shared_ptr<history::HistoryRepository> history();
  // The data folder and the local-file scheme's scope as commands see them;
  // the GTK shell attaches its scope here.
  app::ShellPathService& shell_paths() { return *shell_paths_; }
  model::ModelService& model_service();
  const std::shared_ptr<model::TranscriberSlot>& transcriber_slot();
  // The task module's state (after start_task_service).
  task::TaskModuleState& task_state();
  const std::shared_ptr<task::TaskModuleState>& task_module_state();
  // What the worker's decodings run with: the options' memory figure and the
  // core's stop, which ends every ffmpeg run when the core goes.
  MediaDecoderOptions media_decoder_options() const;
  // The task queue's receiving end, until the worker takes it over.
  Receiver<std::string>& task_queue_receiver();
  std::unique_ptr<Receiver<std::string>> take_task_queue_receiver();
  // The MCP server manager (after start_mcp_manager).
  mcp::McpManager& mcp_manager();
  const Paths& paths() const { return options_.paths; }
  // The live recording's segment board, for the whole process.
  const std::shared_ptr<live_recording::LiveRecordingBoard>& live_recording_board() const {
    return live_board_;
  }
  // Live recording's module state (after build_live_recording).
  const std::shared_ptr<live_recording::LiveRecordingModuleState>& live_recording_state();
  // Whether a recording is open, for RunEvents' exit hold.
  std::shared_ptr<app::RecordingPresence> recording_presence() const;

  // Invokes a command and waits for its answer (an unknown name is rejected
  // with "Command {} not found", as the shell does).
  InvokeOutcome invoke(std::string_view command, nlohmann::json args = nlohmann::json::object(),
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  InvokeOutcome invoke_body(std::string_view command, ipc::InvokeBody body,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Invokes without waiting; `responder` gets the answer.
  void invoke_async(std::string command, ipc::InvokeBody body, ipc::Responder responder);

  // The captured events (capture_events).
  events::CapturingSink& events();

 private:
  AppCoreOptions options_;
  std::unique_ptr<Runtime> owned_runtime_;
  Runtime* runtime_ = nullptr;
  ipc::AppHandle app_;
  std::shared_ptr<events::CapturingSink> capture_;
  std::shared_ptr<tray::TrayMenuItems> tray_;
  std::optional<db::Pool> database_;
  std::optional<SettingsModuleState> settings_;
  std::optional<auth::AuthModuleState> auth_;
  std::optional<user::UserModuleState> user_;
  std::shared_ptr<byok::ByokService> byok_;
  std::shared_ptr<const ai_content::OfficialChatClient> official_ai_;
  std::shared_ptr<platform::Autostart> autostart_;
  std::shared_ptr<analytics::Analytics> analytics_;
  std::shared_ptr<analytics::AnalyticsQueue> analytics_queue_;
  std::shared_ptr<app::ShellPathService> shell_paths_;
  std::shared_ptr<history::HistoryRepository> history_;
  std::shared_ptr<model::ModelService> model_service_;
  std::shared_ptr<model::TranscriberSlot> transcriber_slot_;
  std::shared_ptr<live_recording::LiveRecordingBoard> live_board_;
  std::shared_ptr<live_recording::LiveRecordingModuleState> live_state_;
  std::shared_ptr<task::TaskModuleState> task_state_;
  std::unique_ptr<Receiver<std::string>> task_queue_rx_;
  std::shared_ptr<mcp::McpManager> mcp_manager_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::stop_source decoding_stop_;
};

}  // namespace kv
