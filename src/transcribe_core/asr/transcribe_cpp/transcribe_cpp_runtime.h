// The process-wide state around the speech library: the one-time back-end
// initialisation (after the GPU probe, with the CPU fallback), the registry of
// loaded models behind one mutex (held across a whole load and a whole run, so
// runs are serialised), the abort flag that also marks the shutdown, the record
// of what is loaded where, and the GPU-fallback notice (sent at most once).
//
// The program uses one instance, `default_transcribe_runtime()` (library in the
// resource folder, the program itself as probe child). Tests build their own
// instances with other options (a test library, helper probe children, a short
// deadline); everything below is per instance.
//
//   auto rt = kv::transcribe_cpp::default_transcribe_runtime();
//   auto fields = rt->load_model(path, /*cpu_only=*/false);   // blocking: blocking pool
//   auto text = rt->run_model(fields->model_id, samples, "zh");
//
// Threads: every member may be called from any thread. load_model, run_model,
// unregister_model and shutdown block (library calls, the registry lock);
// runtime_state only takes a short lock and asks the library for its devices.
// Each loaded model has a thread of its own (ModelThread) on which its load,
// session, runs and release are called, whichever thread asks: ggml computes
// with OpenMP, whose worker team belongs to the calling thread.
// Errors are the fixed user texts of the engine (Chinese); details go to the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "transcribe_core/asr/transcribe_cpp/devices.h"
#include "transcribe_core/asr/transcribe_cpp/gpu_probe.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_library.h"

namespace kv::transcribe_cpp {

inline constexpr const char* kRuntimeTarget =
    "kestrovale_lib::transcribe_core::asr::transcribe_cpp";
// The target of the library's own log lines (forwarded by the log hook).
inline constexpr const char* kLibraryTarget = "transcribe";
inline constexpr const char* kRequiredLibraryVersion = "0.4.1";

namespace texts {
inline constexpr const char* kBackendInitFailed = "语音识别后端初始化失败";
inline constexpr const char* kShutDown = "语音识别引擎已关闭";
inline constexpr const char* kLoadFailed = "语音识别模型加载失败";
inline constexpr const char* kArchMismatch = "语音识别模型格式不匹配";
inline constexpr const char* kInvalidInput = "语音识别输入无效";
inline constexpr const char* kTooLong = "语音片段超过模型输入限制";
inline constexpr const char* kNotLoaded = "语音识别模型未加载";
inline constexpr const char* kRunFailed = "语音片段识别失败";
}  // namespace texts

struct TranscribeCppRuntimeOptions {
  // Absolute path of the library; empty: resource_dir() / "libtranscribe.so".
  std::filesystem::path library_path;
  GpuProbeOptions probe;
  // The shutdown's watchdog warns once when the shutdown takes longer.
  std::chrono::milliseconds shutdown_warning_after{3000};
};

// What a loaded model gives its engine.
struct LoadedEngineFields {
  std::optional<std::size_t> max_input_samples;  // max_audio_ms * 16; none: no limit
  std::uint64_t model_id = 0;
  bool is_whisper = false;
};

// A failed load: the engine's fixed text, and whether the library refused the
// model file itself (not found, unreadable, truncated, invalid, unsupported, of
// another architecture) rather than the back-ends, the device's free memory or
// the session failing.
struct ModelLoadFailure {
  std::string text;
  bool model_file_fault = false;
};

struct LoadedModelInfo {
  std::string backend;
  std::uint64_t model_id = 0;
  std::optional<std::string> device;
};

class TranscribeCppRuntime {
 public:
  explicit TranscribeCppRuntime(TranscribeCppRuntimeOptions options = {});
  ~TranscribeCppRuntime();
  TranscribeCppRuntime(const TranscribeCppRuntime&) = delete;
  TranscribeCppRuntime& operator=(const TranscribeCppRuntime&) = delete;

  // Once per instance; concurrent callers wait, later calls return the stored
  // result: the back-end mask, or "语音识别后端初始化失败".
  Result<std::uint32_t, std::string> init_backends();

  // Blocking. Loads the model file and registers it under a new id.
  Result<LoadedEngineFields, std::string> load_model(const std::filesystem::path& model_path,
                                                     bool cpu_only);
  // The same, telling a refusal of the file from other failures.
  Result<LoadedEngineFields, ModelLoadFailure> load_model_classified(
      const std::filesystem::path& model_path, bool cpu_only);
  // Blocking. One run; `language` null passes no language. Runs are serialised.
  Result<std::string, std::string> run_model(std::uint64_t model_id, std::span<const float> samples,
                                             const char* language);
  // Removes the model (session, then model, freed) and clears the loaded-model
  // record when it names it.
  void unregister_model(std::uint64_t model_id);

  // Blocking, final: sets the abort flag, frees every model (waiting for a load
  // or run in progress), clears the loaded-model record; a watchdog thread warns
  // once when this takes longer than `shutdown_warning_after`.
  void shutdown();

  // {"initialized","devices":[{"name","description","kind"}],"loaded_backend","loaded_device"};
  // never starts the initialisation.
  nlohmann::ordered_json runtime_state();

  // The devices the library offers (initialises the back-ends when needed);
  // empty when the initialisation failed.
  std::vector<TranscribeDeviceInfo> devices();
  // The speech library's answer whether it offers the named back-end (false
  // when the back-ends cannot be initialised).
  bool backend_available(const std::string& backend);

  // Stored once; a later call is ignored. Called at most once, at the first
  // GPU-eligible load after a failed probe.
  void set_gpu_fallback_notifier(std::function<void()> notifier);

  bool aborted() const { return abort_->load(); }
  bool cpu_fallback_active() const { return cpu_fallback_active_.load(); }
  std::optional<LoadedModelInfo> loaded_model_info();
  std::size_t loaded_model_count();

 private:
  struct LoadedModel;
  struct OpenedModel {
    std::unique_ptr<LoadedModel> model;
    LoadedEngineFields fields;
  };
  Result<std::shared_ptr<TranscribeLibrary>, std::string> library();
  Result<OpenedModel, ModelLoadFailure> open_model(const std::filesystem::path& model_path,
                                                   bool cpu_only, std::uint64_t model_id);
  std::optional<std::string> version_mismatch(const TranscribeApi& api);

  TranscribeCppRuntimeOptions options_;
  std::shared_ptr<std::atomic<bool>> abort_;
  std::atomic<bool> cpu_fallback_active_{false};
  std::atomic<bool> gpu_fallback_notified_{false};

  std::mutex init_mu_;
  bool init_done_ = false;
  std::optional<Result<std::uint32_t, std::string>> init_result_;
  std::shared_ptr<TranscribeLibrary> lib_;
  std::optional<std::optional<std::string>> version_checked_;

  std::mutex registry_mu_;
  std::map<std::uint64_t, std::unique_ptr<LoadedModel>> registry_;

  std::mutex info_mu_;
  std::optional<LoadedModelInfo> loaded_info_;

  std::mutex notifier_mu_;
  std::function<void()> notifier_;
};

// The program's instance, created on first use with the default options.
std::shared_ptr<TranscribeCppRuntime> default_transcribe_runtime();

// The shell's hooks over the program's instance.
void transcribe_cpp_shutdown();
nlohmann::ordered_json transcribe_runtime_state();

// Checks made before a path reaches the library; the reason when it cannot.
std::optional<std::string> model_path_problem(const std::filesystem::path& path);

// The library language code for a run: none for auto, "tl" for fil on whisper.
std::optional<std::string> run_language_code(std::string_view language_text, bool is_whisper);

}  // namespace kv::transcribe_cpp
