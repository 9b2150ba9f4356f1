/*
 * Builds the application's modules, hands them to the command handlers as services and states, and
 * takes them apart again. The constructor sets up the runtime, the services and the dispatcher;
 * start then builds the modules in dependency order, each kept in a member that stays empty until
 * its step succeeds. Later steps test those members and refuse to run when one is missing, and the
 * accessors throw instead. Commands enter through invoke_async, and the blocking invoke forms wait
 * on top of it. The destructor ends work in progress before it releases the states that this work
 * uses.
 */
#include "app_core.h"

#include <future>
#include <stdexcept>

#include "ai_content/byok/commands.h"
#include "ai_content/commands/ai_content_commands.h"
#include "ai_content/service/ai_content_service.h"
#include "ai_content/service/live_generation.h"
#include "analytics/analytics_commands.h"
#include "analytics/events.h"
#include "analytics/queue.h"
#include "auth/access_token_command.h"
#include "auth/external_login_command.h"
#include "base/app_info.h"
#include "base/path_text.h"
#include "db/database.h"
#include "diagnostics/log_export.h"
#include "general_settings/general_settings_command.h"
#include "history/history_commands.h"
#include "history/source_audio.h"
#include "history/sqlite_history_repository.h"
#include "live_recording/board.h"
#include "live_recording/commands.h"
#include "live_recording/session.h"
#include "mcp/manager.h"
#include "mcp/mcp_command.h"
#include "model/model_commands.h"
#include "model/model_service.h"
#include "model/transcribe_runtime_commands.h"
#include "model/transcriber_slot.h"
#include "platform/audio/pulse_audio_host.h"
#include "platform/credential_store.h"
#include "software_update_settings/software_update_settings_command.h"
#include "task/task_commands.h"
#include "task/task_service.h"
#include "task/transcription_worker.h"
#include "user/user_info_command.h"

namespace kv {

// A rejection carries either an object with a "code" or a bare string. This reads the first form
// and text() the second, and each answers "" for the other form and for a call that was not
// rejected.
std::string InvokeOutcome::code() const {
  if (!rejected() || !value.is_object() || !value.contains("code")) return {};
  return value["code"].get<std::string>();
}

std::string InvokeOutcome::text() const {
  if (!rejected() || !value.is_string()) return {};
  return value.get<std::string>();
}

namespace {
// The log folder the core writes to, for the log export.
struct LogFolder {
  std::filesystem::path dir;
};

// The log export writes only a file the user chose in a save dialog, as the
// page's own writes do; the scope answers with its canonical form.
Task<Status> export_logs_command(std::string path, ipc::AppHandle app) {
  // File calls that take C strings stop at a NUL, so "/a", NUL, "b" would be judged as one path
  // and opened as "/a". It is refused before any lookup.
  if (holds_nul(path)) co_return file_error("the path holds a NUL byte: " + escaped_path(path));
  auto* paths = app.services().get<app::ShellPathService>();
  // Starting from the refusal means a missing path service is answered just like a file nobody
  // chose. It also guarantees that paths is not null once this check has passed.
  Result<std::filesystem::path> target = plain_error("forbidden path: " + path);
  if (paths) target = paths->save_target(path);
  if (!target) co_return file_error(target.error().message());
  // Never over the program's own files: the database or the settings replaced
  // by log text would be lost at the next start. (The log folder is the
  // export's own refusal.)
  if (auto data = paths->app_data_dir(); data && lies_within(*target, *data))
    co_return file_error("the export cannot replace the program's own files: " +
                         escaped_path(target->string()));
  // The constructor registers a LogFolder only for a non-empty log_dir. Without one, the overload
  // that takes just the target is used.
  if (auto* folder = app.services().get<LogFolder>())
    co_return co_await export_logs(folder->dir, target->string());
  co_return co_await export_logs(target->string());
}

void register_diagnostics_commands(ipc::CommandTable& t) {
  t.async("export_logs", &export_logs_command, ipc::arg<std::string>("path"), ipc::app_param());
}
}  // namespace

// The constructor calls this before any module state exists, so a registration function may
// describe its commands but must not need a built module.
std::shared_ptr<ipc::CommandTable> build_command_table() {
  auto t = std::make_shared<ipc::CommandTable>();
  general_settings::register_general_settings_commands(*t);
  software_update_settings::register_software_update_settings_commands(*t);
  analytics::register_analytics_commands(*t);
  tray::register_tray_commands(*t);
  register_diagnostics_commands(*t);
  model::register_transcribe_runtime_commands(*t);
  auth::register_access_token_commands(*t);
  auth::register_external_login_commands(*t);
  user::register_user_info_commands(*t);
  byok::register_byok_commands(*t);
  ai_content::register_ai_content_commands(*t);
  history::register_history_commands(*t);
  task::register_task_commands(*t);
  model::register_model_commands(*t);
  live_recording::register_live_recording_commands(*t);
  mcp::register_mcp_commands(*t);
  return t;
}

AppCore::AppCore(AppCoreOptions options) : options_(std::move(options)) {
  if (options_.external_runtime) {
    // A runtime passed in is borrowed: it must outlive this object, and since owned_runtime_ stays
    // null the destructor does not shut it down.
    runtime_ = options_.external_runtime;
  } else {
    owned_runtime_ = std::make_unique<Runtime>(options_.runtime);
    runtime_ = owned_runtime_.get();
  }
  // Without this option capture_ stays null and events() throws.
  if (options_.capture_events) {
    capture_ = std::make_shared<events::CapturingSink>();
    app_.events().add_sink(capture_);
  }
  autostart_ = options_.autostart;
  if (!autostart_) {
    auto o = platform::default_xdg_autostart_options();
    // The default options are kept except for the configuration folder, so the autostart entry
    // follows the paths this core was given.
    o.config_home = options_.paths.config_dir;
    autostart_ = platform::make_xdg_autostart(std::move(o));
  }
  app_.services().manage<platform::Autostart>(autostart_);
  // Analytics passed in by the caller leave analytics_queue_ null, which turns init_analytics into
  // a no-op and lets the destructor skip stopping a queue.
  if (options_.analytics) {
    analytics_ = options_.analytics;
  } else {
    analytics_queue_ = std::make_shared<analytics::AnalyticsQueue>();
    analytics_ = analytics_queue_;
    // The queue is managed under its own type here and under the analytics interface below, so it
    // can be looked up either way.
    app_.services().manage(analytics_queue_);
  }
  app_.services().manage<analytics::Analytics>(analytics_);
  shell_paths_ = std::make_shared<app::ShellPathService>(options_.paths.data_dir);
  app_.services().manage(shell_paths_);
  app_.services().manage<app::PathOpener>(
      options_.opener ? options_.opener : std::make_shared<app::RecordingPathOpener>());
  // The board is made here and not with the recording module, so recording_presence() has
  // something to share before start has run.
  live_board_ = std::make_shared<live_recording::LiveRecordingBoard>(app_, analytics_);
  if (!options_.paths.log_dir.empty()) {
    app_.services().manage(std::make_shared<LogFolder>(LogFolder{options_.paths.log_dir}));
  }
  // This comes last because the dispatcher is given the app context and the runtime, and runtime_
  // must already point at one.
  dispatcher_ = std::make_unique<ipc::Dispatcher>(build_command_table(), app_, *runtime_);
}

// The null checks let a core whose start failed half way, or never ran, be destroyed by the same
// sequence. With a borrowed runtime there is no shutdown here, so only the stop request and the
// closed clients end work still in flight.
AppCore::~AppCore() {
  // A recording still open (a forced exit) ends while the runtime its
  // recorder needs still runs.
  if (live_state_) live_recording::end_open_recording(*live_state_);
  // A decoding waits on ffmpeg in the blocking pool, which the shutdown joins:
  // a stalled file would hold the exit for ever.
  decoding_stop_.request_stop();
  // Stop the tasks before the states they use go away.
  if (owned_runtime_) owned_runtime_->shutdown();
  // A detached task (the account sync) may still await a request. Its frame
  // keeps the account's client alive, and the client would later complete it
  // into a runtime that no longer exists: end those requests while it does.
  if (auth_) auth_->api_client().close();
  // The vendor's AI stream of a run still going has its own client.
  if (official_ai_) official_ai_->api_client().close();
  // The same for a model download in flight.
  if (model_service_) model_service_->close_client();
  // The analytics worker likewise (its request, and its waits on the queue's channels).
  if (analytics_queue_) analytics_queue_->stop();
  // With no task left, let the module states go (they hold the app context).
  app_.states().clear();
  app_.services().clear();
}

Status AppCore::create_tray_state(std::shared_ptr<tray::TrayMenuView> view) {
  tray_ = std::make_shared<tray::TrayMenuItems>(std::move(view));
  return {};
}

void AppCore::set_recordings_dir() { history::set_recordings_dir(options_.paths.data_dir); }

Result<void, std::string> AppCore::open_database() {
  // Blocks the calling thread until the database is open. The error already gets its prefix here,
  // which is why start returns it unchanged.
  auto pool = runtime_->block_on(db::init_database(options_.paths.data_dir));
  if (!pool) return Err("failed to initialize database: " + pool.error());
  database_.emplace(std::move(*pool));
  return {};
}

Status AppCore::init_modules() {
  // The local-models flag: a folder "models" beside the executable.
  std::error_code ec;
  // The error-code overload does not throw, so a folder that is missing or cannot be examined just
  // gives false.
  bool local_models = std::filesystem::is_directory(options_.paths.resource_dir / "models", ec);
  // The same as init_settings_module, with the Documents folder of our Paths.
  auto manager = load_settings(options_.paths.data_dir, local_models, options_.paths.documents_dir);
  if (!manager) return manager.error();
  // The settings must be in place before the AI provider service below is created, because that
  // service is built on them.
  settings_.emplace(std::move(*manager));
  auto credentials =
      options_.credential_store
          ? options_.credential_store
          : std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store());
  // A credential store from the options replaces the Secret Service one, which is then not even
  // created.
  byok_ = byok::new_byok_service(*settings_, std::move(credentials), options_.byok);
  return {};
}

Status AppCore::init_analytics() {
  // Having no queue or no settings counts as success, not as an error. So calling this before
  // init_modules would silently leave the queue unstarted.
  if (!analytics_queue_ || !settings_) return {};
  // The install id and the enabled flag come from one snapshot, so they belong to the same state
  // of the settings.
  const AnalyticsSettings section = settings_->manager().settings_snapshot_blocking().analytics;
  analytics::AnalyticsQueueOptions o;
  o.install_id = section.install_id;
  o.app_version = app_info::kVersion;
  o.api_base_url = options_.api_base_url;
  o.enabled = section.enabled;
  analytics_queue_->start(runtime_->executor(), std::move(o));
  return {};
}

void AppCore::record_app_open() {
  bool logged_in = false;
  if (auth_) {
    auto valid = auth::has_valid_access_token(*auth_);
    // A missing account module and a failed token check both count as logged out; only a
    // successful check that answers true sets the flag.
    logged_in = valid.ok() && *valid;
  }
  analytics::track_analytics_event(*analytics_, analytics::AppOpen{logged_in});
}

Status AppCore::init_auth(const std::filesystem::path& data_dir) {
  // The key source from the options wins over the one backed by the credential store. The keys
  // protect what the account module stores under data_dir.
  auto keys =
      options_.protection_keys ? options_.protection_keys : platform::credential_store_key_source();
  auth::AuthModuleOptions o;
  o.api_base_url = options_.api_base_url;
  o.protection = std::make_shared<platform::DataProtection>(std::move(keys));
  auto state = auth::init_auth_module(data_dir, std::move(o));
  if (!state) return state.error().to_coded();
  auth_.emplace(std::move(*state));
  return {};
}

Status AppCore::init_user(const std::filesystem::path& data_dir) {
  auto state = user::init_user_module(data_dir);
  if (!state) return state.error().to_coded();
  user_.emplace(std::move(*state));
  return {};
}

Status AppCore::build_history_repository() {
  // The repository works on the open pool, so open_database must have succeeded first. The task
  // service, live recording and the MCP server in turn refuse to start without this repository.
  if (!database_) return internal_error("the database is not open");
  history_ = std::make_shared<history::SqliteHistoryRepository>(*database_);
  return {};
}

Status AppCore::build_official_ai_client() {
  if (!auth_) return internal_error("the official AI client needs the account module");
  auto client = ai_content::OfficialChatClient::create(*auth_, options_.api_base_url);
  if (!client) return client.error().to_coded();
  // Kept as a member besides being passed to the AI content service, because the destructor has to
  // close its client.
  official_ai_ = std::move(*client);
  return {};
}

namespace {
// A configured provider through its settings and key.
Task<Result<std::unique_ptr<ai_content::ChatProvider>>> resolve_byok_chat_provider(
    std::shared_ptr<byok::ByokService> byok, ai_content::ResolvedSelection selection) {
  // std::get throws if the selection holds another alternative, so only configured-provider
  // selections may be sent here. The reference stays valid across the co_await because selection
  // is a by-value parameter and lives in the coroutine frame, as does the service pointer.
  const auto& b = std::get<ai_content::ByokSelection>(selection);
  auto p = co_await byok::resolve_byok_provider(*byok, b.provider_id, b.model_id);
  if (!p) co_return byok::to_coded_error(p.error());
  co_return std::unique_ptr<ai_content::ChatProvider>(std::move(*p));
}

// The AI documents' module state over the history, the database, the
// configured providers and the vendor's service.
std::shared_ptr<ai_content::AiContentService> make_ai_content_service(
    std::shared_ptr<history::HistoryRepository> history, db::Pool pool,
    std::shared_ptr<byok::ByokService> byok, const ipc::AppHandle& app,
    std::shared_ptr<const ai_content::OfficialChatClient> official) {
  // The lambda owns a share of the provider service and passes a copy on each call, so it can be
  // called repeatedly and each running coroutine keeps the service alive by itself.
  auto resolve = [byok = std::move(byok)](ai_content::ResolvedSelection selection) {
    return resolve_byok_chat_provider(byok, std::move(selection));
  };
  return std::make_shared<ai_content::AiContentService>(ai_content::AiContentServiceParts{
      std::move(history), std::move(pool), std::move(resolve),
      ai_content::make_change_notifier(app), std::move(official)});
}
}  // namespace

Status AppCore::build_model_service(std::optional<std::filesystem::path> shipped_models) {
  if (!settings_) return internal_error("the model service needs the settings module");
  // Without a catalogue or downloader in the options, the compiled catalogue and default
  // downloader options are used. An empty shipped_models means there is no models folder beside
  // the program.
  auto service = model::create_model_service(
      *settings_, std::move(shipped_models),
      options_.model_catalogue ? *options_.model_catalogue : model::compiled_catalogue(),
      options_.model_downloader.value_or(model::DownloaderOptions{}));
  if (!service) return service.error();
  model_service_ = std::move(*service);
  // The slot is made together with the service it draws on, so code that finds transcriber_slot_
  // set can rely on model_service_ being set too.
  transcriber_slot_ = std::make_shared<model::TranscriberSlot>(model_service_);
  return {};
}

Status AppCore::start_task_service() {
  if (!history_) return internal_error("the task service needs the history repository");
  auto [state, receiver] = task::TaskModuleState::create(app_, history_, analytics_);
  task_state_ = std::move(state);
  // The queue has one receiving end. Holding it in a unique_ptr lets it be handed over once,
  // either to the worker or through take_task_queue_receiver, with null marking that it is gone.
  task_queue_rx_ = std::make_unique<Receiver<std::string>>(std::move(receiver));
  return {};
}

Status AppCore::build_live_recording() {
  // The slot exists only after build_model_service, so this step has to follow the settings, the
  // history and the model service.
  if (!settings_ || !history_ || !transcriber_slot_)
    return internal_error("live recording needs the settings, the history and the model slot");
  auto host = options_.audio_host ? options_.audio_host : platform::audio::pulse_audio_host();
  live_state_ = std::make_shared<live_recording::LiveRecordingModuleState>(
      options_.paths.data_dir, live_board_, transcriber_slot_, *settings_, history_,
      std::move(host), *runtime_);
  return {};
}

Status AppCore::start_mcp_manager() {
  if (!task_state_ || !history_) return internal_error("the MCP server needs the task service");
  mcp_manager_ = std::make_shared<mcp::McpManager>(
      mcp::McpServerState(task_state_, history_, runtime_), options_.mcp_refuse_port);
  // The manager is built even without settings, but the launch step is then skipped because it
  // reads them.
  if (settings_) mcp::start_mcp_on_launch(*settings_, *mcp_manager_, *runtime_);
  return {};
}

mcp::McpManager& AppCore::mcp_manager() {
  if (!mcp_manager_) throw std::logic_error("the MCP manager is not built");
  return *mcp_manager_;
}

Status AppCore::start_transcription_worker() {
  if (!task_state_ || !transcriber_slot_)
    return internal_error("the transcription worker needs the task service and the model service");
  // The receiver is also null when take_task_queue_receiver took it, so this refusal covers both
  // cases. The check above has already ruled out a task service that was never started.
  if (!task_queue_rx_) return internal_error("the transcription worker is already started");
  TranscriptionWorkerContext context{
      app_,       task_state_->task_store(),  transcriber_slot_,      history_,
      analytics_, std::move(*task_queue_rx_), media_decoder_options()};
  // Moving the receiver out leaves an empty shell behind the pointer. The reset makes a second
  // call fail at the check above instead of starting a worker on it.
  task_queue_rx_.reset();
  runtime_->spawn(run_transcription_worker(std::move(context)), "transcription-worker");
  return {};
}

MediaDecoderOptions AppCore::media_decoder_options() const {
  MediaDecoderOptions o = options_.media_decoder;
  // This replaces any stop token in the options, so decodings started with these options end when
  // the destructor requests a stop.
  o.stop = decoding_stop_.get_token();
  return o;
}

// Registers just the modules that were built, so it also works after a partial build. Modules held
// in optionals are put into a new shared object, while those already shared are registered as the
// same instance.
Status AppCore::register_states() {
  if (tray_) app_.manage(tray_);
  if (database_) app_.manage(std::make_shared<db::Pool>(*database_));
  if (auth_) app_.manage(std::make_shared<auth::AuthModuleState>(*auth_));
  if (settings_) app_.manage(std::make_shared<SettingsModuleState>(*settings_));
  if (user_) app_.manage(std::make_shared<user::UserModuleState>(*user_));
  // The AI content service is created here and kept by no member, so calling this twice would
  // build a second one. official_ai_ may still be null at this point and is passed on as it is.
  if (database_ && history_ && byok_)
    app_.manage(make_ai_content_service(history_, *database_, byok_, app_, official_ai_));
  if (byok_) app_.manage(byok_);
  if (history_) app_.manage<history::HistoryRepository>(history_);
  if (model_service_) app_.manage(model_service_);
  if (transcriber_slot_) app_.manage(transcriber_slot_);
  if (task_state_) app_.manage(task_state_);
  if (live_state_) app_.manage(live_state_);
  if (mcp_manager_) app_.manage(mcp_manager_);
  return {};
}

// The order follows what each step needs: settings before the account's client and the models,
// history before tasks, tasks before MCP. The first failure returns at once and leaves the earlier
// modules for the destructor. The transcription worker is not started here; that takes a separate
// call to start_transcription_worker.
Result<void, std::string> AppCore::start() {
  if (auto s = create_tray_state(); !s) return Err(s.error().debug());
  set_recordings_dir();
  if (auto s = open_database(); !s) return s;
  if (auto s = init_modules(); !s)
    return Err("failed to initialize settings manager: " + s.error().debug());
  if (auto s = init_auth(options_.paths.data_dir); !s)
    return Err("failed to initialize auth module: " + s.error().debug());
  (void)init_analytics();
  if (auto s = init_user(options_.paths.data_dir); !s)
    return Err("failed to initialize user module: " + s.error().debug());
  if (auto s = build_history_repository(); !s) return Err(s.error().debug());
  // The underlying error is left out, so this message is the same for a missing account module and
  // a client that could not be created.
  if (auto s = build_official_ai_client(); !s) return Err("failed to initialize official AI");
  std::optional<std::filesystem::path> shipped;
  std::error_code ec;
  // The same folder test as in init_modules, so the settings flag and the model service agree on
  // whether local models exist.
  if (std::filesystem::is_directory(options_.paths.resource_dir / "models", ec))
    shipped = options_.paths.resource_dir / "models";
  if (auto s = build_model_service(std::move(shipped)); !s)
    return Err("failed to initialize model service: " + s.error().debug());
  if (auto s = start_task_service(); !s) return Err(s.error().debug());
  if (auto s = build_live_recording(); !s) return Err(s.error().debug());
  if (auto s = start_mcp_manager(); !s) return Err(s.error().debug());
  if (auto s = register_states(); !s) return Err(s.error().debug());
  // Runs after the account step because the event says whether the user is logged in. Any earlier
  // failure means no app-open event is recorded.
  record_app_open();
  return {};
}

Runtime& AppCore::runtime() { return *runtime_; }
ipc::Dispatcher& AppCore::dispatcher() { return *dispatcher_; }

// Like the accessors below that check a member, this throws std::logic_error when its build step
// has not succeeded, so a wrong call order shows at once and not as a null dereference.
db::Pool& AppCore::database() {
  if (!database_) throw std::logic_error("the database is not open");
  return *database_;
}

SettingsModuleState& AppCore::settings() {
  if (!settings_) throw std::logic_error("the settings module is not initialised");
  return *settings_;
}

byok::ByokService& AppCore::byok() {
  if (!byok_) throw std::logic_error("the AI provider settings are not initialised");
  return *byok_;
}

tray::TrayMenuItems& AppCore::tray_menu() {
  if (!tray_) throw std::logic_error("the tray state is not created");
  return *tray_;
}

analytics::Analytics& AppCore::analytics() { return *analytics_; }

auth::AuthModuleState& AppCore::auth() {
  if (!auth_) throw std::logic_error("the account module is not initialised");
  return *auth_;
}

user::UserModuleState& AppCore::user() {
  if (!user_) throw std::logic_error("the user module is not initialised");
  return *user_;
}

std::shared_ptr<history::HistoryRepository> AppCore::history() {
  if (!history_) throw std::logic_error("the history repository is not built");
  return history_;
}

model::ModelService& AppCore::model_service() {
  if (!model_service_) throw std::logic_error("the model service is not built");
  return *model_service_;
}

const std::shared_ptr<model::TranscriberSlot>& AppCore::transcriber_slot() {
  if (!transcriber_slot_) throw std::logic_error("the transcriber slot is not built");
  return transcriber_slot_;
}

const std::shared_ptr<live_recording::LiveRecordingModuleState>& AppCore::live_recording_state() {
  if (!live_state_) throw std::logic_error("live recording is not built");
  return live_state_;
}

// Needs no check, since the board exists from construction. Each call returns a new object over
// the same board, so it can be handed to the exit handling before any recording module is built.
std::shared_ptr<app::RecordingPresence> AppCore::recording_presence() const {
  return std::make_shared<live_recording::BoardRecordingPresence>(live_board_);
}

events::CapturingSink& AppCore::events() {
  if (!capture_) throw std::logic_error("events are captured only with capture_events");
  return *capture_;
}

void AppCore::invoke_async(std::string command, ipc::InvokeBody body, ipc::Responder responder) {
  dispatcher_->invoke({std::move(command), std::move(body), std::move(responder)});
}

InvokeOutcome AppCore::invoke_body(std::string_view command, ipc::InvokeBody body,
                                   std::chrono::milliseconds timeout) {
  // The promise is shared with the responder because the answer may come after this function has
  // given up. With a timeout of 50 ms and an answer at 80 ms, the late set_value still finds a
  // living promise and its value is simply dropped.
  auto p = std::make_shared<std::promise<ipc::Answer>>();
  auto fut = p->get_future();
  invoke_async(std::string(command), std::move(body),
               ipc::Responder([p](ipc::Answer a) { p->set_value(std::move(a)); }));
  InvokeOutcome out;
  // On a timeout the outcome goes back without answered being set, which is how a caller tells
  // silence from a rejection. The command is not cancelled and may still finish.
  if (fut.wait_for(timeout) != std::future_status::ready) return out;
  auto a = fut.get();
  out.answered = true;
  out.resolved = a.resolved;
  out.value = std::move(a.value);
  return out;
}

InvokeOutcome AppCore::invoke(std::string_view command, nlohmann::json args,
                              std::chrono::milliseconds timeout) {
  return invoke_body(command, ipc::InvokeBody::json(std::move(args)), timeout);
}

// Goes through task_module_state so that a service that was not started throws here too.
task::TaskModuleState& AppCore::task_state() { return *task_module_state(); }

const std::shared_ptr<task::TaskModuleState>& AppCore::task_module_state() {
  if (!task_state_) throw std::logic_error("the task service is not started");
  return task_state_;
}

// Lends the receiver without giving it up. The reference is valid only until the worker is started
// or the receiver is taken.
Receiver<std::string>& AppCore::task_queue_receiver() {
  if (!task_queue_rx_) throw std::logic_error("the task queue's receiver is taken");
  return *task_queue_rx_;
}

std::unique_ptr<Receiver<std::string>> AppCore::take_task_queue_receiver() {
  // The move leaves the member null, so afterwards task_queue_receiver throws and
  // start_transcription_worker refuses. A second call returns null.
  return std::move(task_queue_rx_);
}

}  // namespace kv
