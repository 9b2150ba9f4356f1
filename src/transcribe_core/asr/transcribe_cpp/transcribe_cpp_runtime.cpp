/*
 * Owns the speech library, its one-time back-end initialisation and the registry of loaded models.
 * A load initialises the back-ends after the GPU probe, picks a device, opens model and session on
 * a dedicated ModelThread and registers them under an id; later runs look that id up. registry_mu_
 * is held for a whole load or run, so these follow one another, while init_mu_, info_mu_ and
 * notifier_mu_ guard smaller state and may be taken inside it. Shutdown raises the abort flag
 * first and then waits for the registry lock.
 */
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

#include <fmt/core.h>

#include <climits>
#include <cstddef>
#include <future>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/utf8_text.h"
#include "transcribe_core/asr/transcribe_cpp/model_thread.h"

namespace kv::transcribe_cpp {
namespace {

// Shared by all runtimes in the process, so two runtimes never hand out the same id.
std::atomic<std::uint64_t> g_next_model_id{1};

using Clock = std::chrono::steady_clock;

using clock::elapsed_ms;

// The library's log hook: trailing line feeds removed; codes 1..5 to info,
// warning, error, debug, info; other codes and null texts dropped.
void library_log_hook(std::int32_t level, const char* text, void*) {
  if (!text) return;
  std::string_view s(text);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  using L = log::Level;
  L mapped;
  switch (level) {
    case TRANSCRIBE_LOG_INFO:
      mapped = L::Info;
      break;
    case TRANSCRIBE_LOG_WARN:
      mapped = L::Warn;
      break;
    case TRANSCRIBE_LOG_ERROR:
      mapped = L::Error;
      break;
    case TRANSCRIBE_LOG_DEBUG:
      mapped = L::Debug;
      break;
    case TRANSCRIBE_LOG_CONT:
      mapped = L::Info;
      break;
    default:
      return;
  }
  KV_LOG(mapped, kLibraryTarget, "{}", log::cut(s));
}

// The record fields written by offset, as the engine's contract with the library has them.
static_assert(offsetof(transcribe_backend_init_params, plugin_dir) == 8);
static_assert(offsetof(transcribe_backend_init_params, backend_mask) == 16);
static_assert(offsetof(transcribe_model_load_params, cpu_only) == 8);
static_assert(offsetof(transcribe_model_load_params, device) == 16);
static_assert(offsetof(transcribe_model_load_params, verbose) == 24);
static_assert(offsetof(transcribe_session_params, work_buffer_bytes) == 8);
static_assert(offsetof(transcribe_session_params, n_threads) == 16);
static_assert(offsetof(transcribe_session_limits, max_audio_ms) == 16);
static_assert(offsetof(transcribe_run_params, translate) == 8);
static_assert(offsetof(transcribe_run_params, n_candidates) == 12);
static_assert(offsetof(transcribe_run_params, timestamps) == 16);
static_assert(offsetof(transcribe_run_params, word_timestamps) == 20);
static_assert(offsetof(transcribe_run_params, token_details) == 24);
static_assert(offsetof(transcribe_run_params, language) == 32);
static_assert(offsetof(transcribe_run_params, prompt) == 40);
static_assert(offsetof(transcribe_run_params, detect_language_only) == 48);
static_assert(offsetof(transcribe_run_params, arch_extension) == 56);
static_assert(offsetof(transcribe_run_params, max_new_tokens) == 64);

// The statuses with which the library refuses the model file itself; the
// others (back-ends, a device with too little free memory, a session that
// cannot be made) say nothing about its bytes.
bool refuses_model_file(transcribe_status st) {
  switch (st) {
    case TRANSCRIBE_ERR_FILE_NOT_FOUND:
    case TRANSCRIBE_ERR_IO:
    case TRANSCRIBE_ERR_UNSUPPORTED_MODEL:
    case TRANSCRIBE_ERR_INVALID_MODEL:
    case TRANSCRIBE_ERR_TRUNCATED_MODEL:
      return true;
    default:
      return false;
  }
}

// For failures that say nothing about the model file, such as a failed initialisation or a
// shutdown.
ModelLoadFailure not_the_file(std::string text) { return ModelLoadFailure{std::move(text), false}; }

// The session calls this with the runtime's abort flag as data; true asks the library to stop.
// Null data never aborts.
bool abort_callback(void* data) {
  return data && static_cast<const std::atomic<bool>*>(data)->load();
}

}  // namespace

// Owns the library's session and model handles and the model's own thread,
// on which they were made and are freed (the session first).
struct TranscribeCppRuntime::LoadedModel {
  // Declared before the thread so that it is destroyed after it: the library stays referenced
  // until the model's thread has been joined.
  std::shared_ptr<TranscribeLibrary> lib;
  std::unique_ptr<ModelThread> thread;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  LoadedModel() = default;
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
  ~LoadedModel() {
    // The thread pointer can still be null here, when creating the thread failed; without handles
    // there is nothing to free and it must not be dereferenced.
    if (!session && !model) return;
    thread->call([this] {
      if (session) lib->api().session_free(session);
      if (model) lib->api().model_free(model);
    });
  }
};

TranscribeCppRuntime::TranscribeCppRuntime(TranscribeCppRuntimeOptions options)
    : options_(std::move(options)), abort_(std::make_shared<std::atomic<bool>>(false)) {
  if (options_.library_path.empty()) options_.library_path = default_library_path();
}

TranscribeCppRuntime::~TranscribeCppRuntime() {
  // Models are freed here, before the members go, because their sessions hold a raw pointer to the
  // abort flag.
  std::lock_guard lock(registry_mu_);
  registry_.clear();
}

Result<std::shared_ptr<TranscribeLibrary>, std::string> TranscribeCppRuntime::library() {
  std::lock_guard lock(init_mu_);
  if (!lib_) return std::string("speech library not opened");
  return lib_;
}

// Runs once per runtime and remembers the outcome, success or failure, so a later call neither
// probes again nor retries. The lock is held throughout: callers arriving meanwhile wait, possibly
// for the whole probe deadline, and then get the same result.
Result<std::uint32_t, std::string> TranscribeCppRuntime::init_backends() {
  std::lock_guard lock(init_mu_);
  if (init_result_) return *init_result_;
  auto fail = [&](const std::string& detail) {
    KV_WARN(kRuntimeTarget, "[transcribe][core] backend_init_failed detail={}", log::cut(detail));
    init_result_ = Result<std::uint32_t, std::string>(Err(std::string(texts::kBackendInitFailed)));
    return *init_result_;
  };
  // The library is opened here, on Linux, rather than by the loader at start.
  auto lib = TranscribeLibrary::open(options_.library_path);
  if (!lib) return fail(lib.error());
  // Kept even if a later step fails, so library() can succeed after a failed initialisation;
  // callers therefore check init_backends() first.
  lib_ = *lib;
  const TranscribeApi& api = lib_->api();
  // Installed before the back-ends are initialised so that the library's messages from that step
  // reach the log.
  api.log_set(&library_log_hook, nullptr);

  const GpuProbeOutcome probe = probe_gpu_backends(options_.probe);
  // Set only when the probe failed. A probe that passes without a Vulkan device also yields the
  // CPU mask, but does not count as a fallback and triggers no notification.
  if (probe.failure_reason) cpu_fallback_active_.store(true);

  transcribe_backend_init_params params;
  // The library fills in its defaults first; the fields set afterwards override them, so this
  // order must stay.
  api.backend_init_params_init(&params);
  params.plugin_dir = nullptr;
  // 0xFFFFFFFF after the child's exit code 0; 1 after exit code 3, a crash or a timeout.
  params.backend_mask = probe.backend_mask;
  const transcribe_status st = api.init_backends_ex(&params);
  if (st != TRANSCRIBE_OK) return fail(lib_->status_text(st));
  init_result_ = Result<std::uint32_t, std::string>(probe.backend_mask);
  return *init_result_;
}

std::optional<std::string> TranscribeCppRuntime::version_mismatch(const TranscribeApi& api) {
  std::lock_guard lock(init_mu_);
  // Two levels of optional: the outer one says whether the check has been made, the inner one
  // holds the mismatch text or nothing.
  if (!version_checked_) {
    const char* v = api.version();
    const std::string version = v ? v : "";
    // Suffixes are ignored: "0.4.1-rc2" and "0.4.1" both reduce to "0.4.1" and match, while
    // "0.4.2" against "0.4.1" does not. A null version reads as empty text.
    if (base_version(version) == base_version(kRequiredLibraryVersion)) {
      version_checked_.emplace(std::nullopt);
    } else {
      version_checked_.emplace(fmt::format(
          "loaded transcribe library is {}, but these bindings were generated for {} (base "
          "versions must match pre-1.0)",
          version, kRequiredLibraryVersion));
    }
  }
  return *version_checked_;
}

std::optional<std::string> model_path_problem(const std::filesystem::path& path) {
  const std::string& s = path.native();
  // The path is handed over as a C string, which would end at the first NUL and name a different
  // file.
  if (s.find('\0') != std::string::npos) return std::string("model path contains a NUL character");
  if (!is_valid_utf8(s)) return std::string("model path is not valid UTF-8");
  return std::nullopt;
}

// None stands for "auto" and becomes a null language in the run. "fil" turns into "tl" for Whisper
// models and stays "fil" otherwise; other texts pass unchanged.
std::optional<std::string> run_language_code(std::string_view language_text, bool is_whisper) {
  if (language_text == "auto") return std::nullopt;
  if (language_text == "fil") return std::string(is_whisper ? "tl" : "fil");
  return std::string(language_text);
}

// Does the whole load except registration. The caller holds the registry lock and puts the
// returned model into the registry; on failure the partly built model is freed on the way out.
Result<TranscribeCppRuntime::OpenedModel, ModelLoadFailure> TranscribeCppRuntime::open_model(
    const std::filesystem::path& model_path, bool cpu_only, std::uint64_t model_id) {
  auto init = init_backends();
  if (!init) return not_the_file(init.error());
  auto libr = library();
  if (!libr) return not_the_file(texts::kBackendInitFailed);
  std::shared_ptr<TranscribeLibrary> lib = *libr;
  const TranscribeApi& api = lib->api();

  std::optional<TranscribeDeviceInfo> device;
  // Without a suitable GPU the device stays empty and the load passes a null handle, although
  // cpu_only remains 0.
  if (!cpu_only) {
    auto all = enumerate_devices(api);
    device = pick_vulkan_gpu(all);
  }
  // Taken after the probe and device listing, so the logged duration covers the load and not the
  // first call's initialisation.
  const auto started = Clock::now();

  auto load_failed = [](const std::string& detail, bool file_fault = false) {
    KV_WARN(kRuntimeTarget, "[transcribe][core] model_load_failed detail={}", log::cut(detail));
    return ModelLoadFailure{texts::kLoadFailed, file_fault};
  };
  if (auto mismatch = version_mismatch(api)) return load_failed(*mismatch);
  if (auto problem = model_path_problem(model_path)) return load_failed(*problem);

  // From here on this object owns whatever gets created, so each early return below releases it
  // through the destructor.
  auto loaded = std::make_unique<LoadedModel>();
  loaded->lib = lib;
  try {
    loaded->thread = std::make_unique<ModelThread>();
  } catch (const std::system_error& e) {
    return load_failed(std::string("no thread for the model: ") + e.what());
  }

  // Carries the results from the model thread to the caller; the handles themselves go straight
  // into the LoadedModel.
  struct Placed {
    std::optional<std::size_t> max_input;
    bool is_whisper = false;
    std::string backend;
    std::optional<TranscribeDeviceInfo> device;
  };
  // Every call on the model from here on is made on its own thread.
  auto opened = loaded->thread->call([&]() -> Result<Placed, ModelLoadFailure> {
    transcribe_model_load_params load_params;
    api.model_load_params_init(&load_params);
    load_params.cpu_only = cpu_only ? 1 : 0;
    load_params.device = device ? device->handle : nullptr;
    load_params.verbose = 0;
    transcribe_status st = api.model_load_file(model_path.c_str(), &load_params, &loaded->model);
    // A success status without a handle is treated as a failure too. The pointer is cleared so
    // that the destructor does not free something a failed load left in it.
    if (st != TRANSCRIBE_OK || !loaded->model) {
      loaded->model = nullptr;
      return load_failed(lib->status_text(st), refuses_model_file(st));
    }

    const char* arch_c = api.model_arch_string(loaded->model);
    const std::string arch = arch_c ? arch_c : "";
    // A file that loads but holds another architecture is blamed on the file. The model already
    // exists at this point and is freed when the caller drops it.
    if (arch != "whisper" && arch != "qwen3_asr")
      return ModelLoadFailure{texts::kArchMismatch, true};
    Placed placed;
    placed.is_whisper = arch == "whisper";

    transcribe_session_params session_params;
    api.session_params_init(&session_params);
    session_params.work_buffer_bytes = 0;
    session_params.n_threads = 0;
    st = api.session_init(loaded->model, &session_params, &loaded->session);
    if (st != TRANSCRIBE_OK || !loaded->session) {
      // Only the session is cleared; the model handle stays set, so the destructor still frees the
      // model.
      loaded->session = nullptr;
      KV_WARN(kRuntimeTarget, "[transcribe][core] session_create_failed detail={}",
              log::cut(lib->status_text(st)));
      return ModelLoadFailure{texts::kLoadFailed, refuses_model_file(st)};
    }
    // The session keeps a raw pointer to the flag, so the session must be freed before the flag
    // is.
    api.set_abort_callback(loaded->session, &abort_callback, abort_.get());

    transcribe_session_limits limits;
    api.session_limits_init(&limits);
    st = api.session_get_limits(loaded->session, &limits);
    if (st != TRANSCRIBE_OK) {
      KV_WARN(kRuntimeTarget, "[transcribe][core] session_limits_failed detail={}",
              log::cut(lib->status_text(st)));
      return ModelLoadFailure{texts::kLoadFailed, refuses_model_file(st)};
    }
    const std::int64_t max_audio_ms = limits.max_audio_ms;
    // 16 samples per millisecond at 16 kHz: a limit of 30000 ms becomes 480000 samples. Zero or a
    // negative value means no limit.
    if (max_audio_ms >= 1) placed.max_input = static_cast<std::size_t>(max_audio_ms) * 16;

    // Asks the model where it was actually placed rather than repeating the device requested
    // above.
    placed.device = read_device_info(api, api.model_device(loaded->model));
    const char* backend_c = api.model_backend(loaded->model);
    placed.backend = backend_c ? backend_c : "";
    if (log::enabled(log::Level::Info)) {
      const auto& d = placed.device;
      KV_INFO(kRuntimeTarget,
              "[transcribe][core] model_loaded backend={} device={} device_desc={} "
              "device_type={} device_memory_bytes={} max_audio_ms={} duration_ms={}",
              placed.backend, d ? d->name : "", d ? d->description : "",
              d ? fmt::format("Some({})", device_kind_name(d->kind)) : "None",
              d ? d->memory_bytes : 0, max_audio_ms, elapsed_ms(started));
    }
    return placed;
  });
  if (!opened) return opened.error();
  const bool is_whisper = opened->is_whisper;
  const std::string& backend = opened->backend;
  const std::optional<TranscribeDeviceInfo>& placed = opened->device;
  const std::optional<std::size_t> max_input = opened->max_input;

  // The exchange comes last so that a CPU-only load does not use up the single notification. It is
  // spent even when no notifier is set, so one must be installed before the first load that may
  // use the GPU.
  if (!cpu_only && cpu_fallback_active_.load() && !gpu_fallback_notified_.exchange(true)) {
    std::function<void()> notifier;
    {
      // Copied so that the call is made without notifier_mu_. The registry lock is still held by
      // the caller, so a slow notifier delays other loads and runs.
      std::lock_guard lock(notifier_mu_);
      notifier = notifier_;
    }
    if (notifier) notifier();
  }

  {
    std::lock_guard lock(info_mu_);
    // Describes the most recent load, replacing the entry of an earlier model even if that one is
    // still registered.
    loaded_info_ = LoadedModelInfo{
        backend, model_id, placed ? std::optional<std::string>(placed->name) : std::nullopt};
  }
  return OpenedModel{std::move(loaded), LoadedEngineFields{max_input, model_id, is_whisper}};
}

Result<LoadedEngineFields, std::string> TranscribeCppRuntime::load_model(
    const std::filesystem::path& model_path, bool cpu_only) {
  auto loaded = load_model_classified(model_path, cpu_only);
  // Keeps the text and drops the file-fault flag, for callers that need only a message.
  if (!loaded) return std::move(loaded.error().text);
  return *loaded;
}

Result<LoadedEngineFields, ModelLoadFailure> TranscribeCppRuntime::load_model_classified(
    const std::filesystem::path& model_path, bool cpu_only) {
  // Drawn before anything can fail, so a failed load leaves a gap in the ids.
  const std::uint64_t model_id = g_next_model_id.fetch_add(1);
  std::lock_guard lock(registry_mu_);
  // A load that was waiting for the lock while a shutdown ran is turned away here, before it opens
  // anything.
  if (abort_->load()) return not_the_file(texts::kShutDown);
  auto opened = open_model(model_path, cpu_only, model_id);
  if (!opened) return opened.error();
  // The flag is raised without the registry lock, so it can change during the load. This check
  // returns an error instead of an id whose model the waiting shutdown would remove at once.
  if (abort_->load()) return not_the_file(texts::kShutDown);  // frees what was loaded
  registry_.emplace(model_id, std::move(opened->model));
  return opened->fields;
}

Result<std::string, std::string> TranscribeCppRuntime::run_model(std::uint64_t model_id,
                                                                 std::span<const float> samples,
                                                                 const char* language) {
  // Held until the run ends, so the registry entry cannot be erased while the model thread uses
  // it; unregister_model and shutdown wait here.
  std::lock_guard lock(registry_mu_);
  if (abort_->load()) return Err(std::string(texts::kShutDown));
  auto it = registry_.find(model_id);
  if (it == registry_.end()) return Err(std::string(texts::kNotLoaded));
  LoadedModel& m = *it->second;
  const TranscribeApi& api = m.lib->api();

  transcribe_run_params params;
  api.run_params_init(&params);
  params.translate = 0;
  params.n_candidates = 1;
  params.timestamps = 0;
  params.word_timestamps = 0;
  params.token_details = 0;
  // Borrowed from the caller, not copied; it has to stay valid until the blocking call below
  // returns.
  params.language = language;
  params.prompt = nullptr;
  params.detect_language_only = 0;
  params.arch_extension = nullptr;
  params.max_new_tokens = -1;
  params.hotwords = nullptr;
  params.hotword_count = 0;

  // On the model's own thread, whichever thread of the pool asks.
  return m.thread->call([&]() -> Result<std::string, std::string> {
    // The library takes a 32-bit count, so a longer buffer is cut at 2147483647 samples, about 37
    // hours at 16 kHz, instead of wrapping to a negative number.
    const auto count = static_cast<std::int32_t>(
        std::min<std::size_t>(samples.size(), static_cast<std::size_t>(INT32_MAX)));
    transcribe_result* result = nullptr;
    const transcribe_status st = api.run(m.session, samples.data(), count, &params, &result);
    // Copies the text out before freeing the result, and must be called at most once per run
    // because it frees it.
    auto read_text = [&] {
      const char* t = result ? api.full_text(result) : nullptr;
      // Checked here too: a library of another build may answer bytes that are
      // not UTF-8 (a run that stopped inside a character).
      std::string text = kv::utf8_run_text(t ? t : "");
      if (result) api.result_free(result);
      return text;
    };
    if (st == TRANSCRIBE_OK) return read_text();
    // The text produced before the repetition was detected is returned as a success, so the engine
    // is not marked for reloading. Without a result the status falls through to the failure below.
    if (st == TRANSCRIBE_ERR_REPETITION && result) {
      std::string text = read_text();
      KV_WARN(kRuntimeTarget, "[transcribe][core] segment_repetition_stopped text_len={}",
              text.size());
      return text;
    }
    // A failed run may still have produced a result, which has to be freed on this path as well.
    if (result) api.result_free(result);
    KV_WARN(kRuntimeTarget, "[transcribe][core] segment_failed detail={}",
            log::cut(m.lib->status_text(st)));
    return Err(std::string(texts::kRunFailed));
  });
}

void TranscribeCppRuntime::unregister_model(std::uint64_t model_id) {
  {
    std::lock_guard lock(registry_mu_);
    // Destroys the LoadedModel, which frees session and model on their own thread; a run in
    // progress is waited for first. An unknown id is ignored.
    registry_.erase(model_id);
  }
  std::lock_guard lock(info_mu_);
  // Cleared only if it describes this model: with models 4 and 5 loaded in that order, removing 4
  // keeps the information of 5.
  if (loaded_info_ && loaded_info_->model_id == model_id) loaded_info_.reset();
}

// Stops new work, waits for the current load or run, and frees the registered models. There is no
// time limit; the watchdog merely logs a warning when the wait grows long.
void TranscribeCppRuntime::shutdown() {
  const auto started = Clock::now();
  KV_INFO(kRuntimeTarget, "[transcribe][core] shutdown_started");
  std::promise<void> done;
  std::future<void> done_signal = done.get_future();
  std::thread watchdog;
  const auto warn_after = options_.shutdown_warning_after;
  try {
    watchdog = std::thread([signal = std::move(done_signal), warn_after]() mutable {
      // Wakes as soon as the promise is fulfilled, so a quick shutdown logs no warning.
      if (signal.wait_for(warn_after) == std::future_status::timeout) {
        KV_WARN(kRuntimeTarget,
                "[transcribe][core] shutdown_waiting elapsed_ms={} action=continue_waiting",
                warn_after.count());
      }
    });
  } catch (const std::system_error& e) {
    // Without a watchdog the shutdown still runs; only the warning is lost.
    KV_WARN(kRuntimeTarget, "[transcribe][core] shutdown_watchdog_failed detail={}",
            log::cut(e.what()));
  }

  // Must precede the lock: a run in progress holds the registry lock and sees the flag through its
  // abort callback. Taking the lock first would mean waiting for that run without asking it to
  // stop.
  abort_->store(true);
  {
    std::lock_guard lock(registry_mu_);
    registry_.clear();
  }
  {
    std::lock_guard lock(info_mu_);
    // Reset after the registry lock was obtained, because a load that was still in progress writes
    // this information before it releases that lock.
    loaded_info_.reset();
  }
  // Has to come before the join, which would otherwise last until the watchdog's timeout.
  done.set_value();
  if (watchdog.joinable()) watchdog.join();
  KV_INFO(kRuntimeTarget, "[transcribe][core] shutdown_completed duration_ms={}",
          elapsed_ms(started));
}

// Reports the state without causing initialisation: before the first load it answers false with an
// empty device list.
nlohmann::ordered_json TranscribeCppRuntime::runtime_state() {
  bool initialized = false;
  std::shared_ptr<TranscribeLibrary> lib;
  {
    std::lock_guard lock(init_mu_);
    initialized = init_result_.has_value() && init_result_->ok();
    // The shared pointer is copied so that the devices can be listed after init_mu_ is released.
    lib = lib_;
  }
  nlohmann::ordered_json state;
  state["initialized"] = initialized;
  auto devices = nlohmann::ordered_json::array();
  if (initialized && lib) {
    for (const auto& d : enumerate_devices(lib->api())) {
      nlohmann::ordered_json j;
      j["name"] = d.name;
      j["description"] = d.description;
      // This key carries the back-end name, such as "vulkan", not the DeviceKind.
      j["kind"] = d.backend;
      devices.push_back(std::move(j));
    }
  }
  state["devices"] = std::move(devices);
  std::lock_guard lock(info_mu_);
  if (loaded_info_) {
    state["loaded_backend"] = loaded_info_->backend;
    state["loaded_device"] =
        loaded_info_->device ? nlohmann::ordered_json(*loaded_info_->device) : nullptr;
  } else {
    state["loaded_backend"] = nullptr;
    state["loaded_device"] = nullptr;
  }
  return state;
}

std::vector<TranscribeDeviceInfo> TranscribeCppRuntime::devices() {
  // Unlike runtime_state, this starts the initialisation if it has not happened yet, so the first
  // call may block for the GPU probe. Failure gives an empty list.
  if (!init_backends()) return {};
  auto lib = library();
  if (!lib) return {};
  return enumerate_devices((*lib)->api());
}

bool TranscribeCppRuntime::backend_available(const std::string& backend) {
  // Also initialises on first use; a failed initialisation reads as unavailable.
  if (!init_backends()) return false;
  auto lib = library();
  return lib && (*lib)->api().backend_available(backend.c_str());
}

void TranscribeCppRuntime::set_gpu_fallback_notifier(std::function<void()> notifier) {
  std::lock_guard lock(notifier_mu_);
  // The first non-empty notifier stays; later ones are ignored.
  if (!notifier_) notifier_ = std::move(notifier);
}

std::optional<LoadedModelInfo> TranscribeCppRuntime::loaded_model_info() {
  std::lock_guard lock(info_mu_);
  return loaded_info_;
}

std::size_t TranscribeCppRuntime::loaded_model_count() {
  // Waits for a load or run in progress, since those hold the same lock.
  std::lock_guard lock(registry_mu_);
  return registry_.size();
}

std::shared_ptr<TranscribeCppRuntime> default_transcribe_runtime() {
  // Created on first use, which the language makes thread-safe for a local static. Construction
  // opens no library; that waits for init_backends.
  static std::shared_ptr<TranscribeCppRuntime> runtime = std::make_shared<TranscribeCppRuntime>();
  return runtime;
}

void transcribe_cpp_shutdown() { default_transcribe_runtime()->shutdown(); }

nlohmann::ordered_json transcribe_runtime_state() {
  return default_transcribe_runtime()->runtime_state();
}

}  // namespace kv::transcribe_cpp
