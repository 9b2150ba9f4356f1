// The speech-recognition library opened at run time: dlopen by absolute path,
// every `transcribe_` function looked up by name. Nothing links against the
// library, so the program starts (and reports a clear error) without it.
//
//   auto lib = kv::transcribe_cpp::TranscribeLibrary::open(resource_dir() / "libtranscribe.so");
//   if (!lib) return lib.error();           // "dlopen ...: <reason>"
//   (*lib)->api().init_backends_default();
//
// The handle stays open for the life of the object (held by shared_ptr);
// functions may be called from any thread, as the library allows.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/transcribe/transcribe.h"

namespace kv::transcribe_cpp {

// The file name of the library in the resource folder.
inline constexpr const char* kTranscribeLibraryFile = "libtranscribe.so";

struct TranscribeApi {
  decltype(&::transcribe_version) version;
  decltype(&::transcribe_status_string) status_string;
  decltype(&::transcribe_log_set) log_set;
  decltype(&::transcribe_backend_init_params_init) backend_init_params_init;
  decltype(&::transcribe_init_backends_ex) init_backends_ex;
  decltype(&::transcribe_init_backends_default) init_backends_default;
  decltype(&::transcribe_backend_available) backend_available;
  decltype(&::transcribe_device_count) device_count;
  decltype(&::transcribe_device_get) device_get;
  decltype(&::transcribe_device_info_init) device_info_init;
  decltype(&::transcribe_device_get_info) device_get_info;
  decltype(&::transcribe_model_load_params_init) model_load_params_init;
  decltype(&::transcribe_model_load_file) model_load_file;
  decltype(&::transcribe_model_arch_string) model_arch_string;
  decltype(&::transcribe_model_device) model_device;
  decltype(&::transcribe_model_backend) model_backend;
  decltype(&::transcribe_model_free) model_free;
  decltype(&::transcribe_session_params_init) session_params_init;
  decltype(&::transcribe_session_init) session_init;
  decltype(&::transcribe_set_abort_callback) set_abort_callback;
  decltype(&::transcribe_session_limits_init) session_limits_init;
  decltype(&::transcribe_session_get_limits) session_get_limits;
  decltype(&::transcribe_session_free) session_free;
  decltype(&::transcribe_run_params_init) run_params_init;
  decltype(&::transcribe_run) run;
  decltype(&::transcribe_full_text) full_text;
  decltype(&::transcribe_result_free) result_free;
};

class TranscribeLibrary {
 public:
  // Fails with "dlopen <path>: <reason>" or "dlsym <name>: missing in <path>".
  static Result<std::shared_ptr<TranscribeLibrary>, std::string> open(
      const std::filesystem::path& path);
  ~TranscribeLibrary();
  TranscribeLibrary(const TranscribeLibrary&) = delete;
  TranscribeLibrary& operator=(const TranscribeLibrary&) = delete;

  const TranscribeApi& api() const { return api_; }
  const std::filesystem::path& path() const { return path_; }
  // The description of a status, never null.
  std::string status_text(transcribe_status status) const;

 private:
  TranscribeLibrary() = default;
  void* handle_ = nullptr;
  std::filesystem::path path_;
  TranscribeApi api_{};
};

// resource_dir() / "libtranscribe.so".
std::filesystem::path default_library_path();

}  // namespace kv::transcribe_cpp
