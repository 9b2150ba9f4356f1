/*
 * Opens the speech library by absolute path and fills a table of function pointers from it by
 * name. A caller receives the object only when each bound name was found, so the pointers in api()
 * can then be called without null checks. Failures come back as text that names the path, and also
 * the function when a lookup failed.
 */
#include "transcribe_core/asr/transcribe_cpp/transcribe_library.h"

#include <dlfcn.h>
#include <fmt/core.h>

#include "base/paths.h"

namespace kv::transcribe_cpp {

Result<std::shared_ptr<TranscribeLibrary>, std::string> TranscribeLibrary::open(
    const std::filesystem::path& path) {
  // dlopen searches the system's library folders for a bare name, so only an absolute path pins
  // down which file is loaded.
  if (!path.is_absolute()) return fmt::format("dlopen {}: not an absolute path", path.string());
  // RTLD_NOW resolves the library's own undefined functions here, turning a missing dependency
  // into an error from open rather than a failure at the first call. RTLD_LOCAL keeps its symbols
  // from resolving references in libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fmt::format("dlopen {}: {}", path.string(), why ? why : "unknown error");
  }
  std::shared_ptr<TranscribeLibrary> lib(new TranscribeLibrary());
  lib->handle_ = handle;
  lib->path_ = path;
  std::string missing;
  // Casts each symbol to its slot's own type. Lookups go on after a failure, but only the first
  // missing name is kept for the message.
  auto bind = [&](auto& slot, const char* name) {
    void* sym = ::dlsym(handle, name);
    if (!sym && missing.empty()) missing = name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  TranscribeApi& a = lib->api_;
  // A function added to TranscribeApi needs a line here too: without one its pointer stays null
  // and open still succeeds.
  bind(a.version, "transcribe_version");
  bind(a.status_string, "transcribe_status_string");
  bind(a.log_set, "transcribe_log_set");
  bind(a.backend_init_params_init, "transcribe_backend_init_params_init");
  bind(a.init_backends_ex, "transcribe_init_backends_ex");
  bind(a.init_backends_default, "transcribe_init_backends_default");
  bind(a.backend_available, "transcribe_backend_available");
  bind(a.device_count, "transcribe_device_count");
  bind(a.device_get, "transcribe_device_get");
  bind(a.device_info_init, "transcribe_device_info_init");
  bind(a.device_get_info, "transcribe_device_get_info");
  bind(a.model_load_params_init, "transcribe_model_load_params_init");
  bind(a.model_load_file, "transcribe_model_load_file");
  bind(a.model_arch_string, "transcribe_model_arch_string");
  bind(a.model_device, "transcribe_model_device");
  bind(a.model_backend, "transcribe_model_backend");
  bind(a.model_free, "transcribe_model_free");
  bind(a.session_params_init, "transcribe_session_params_init");
  bind(a.session_init, "transcribe_session_init");
  bind(a.set_abort_callback, "transcribe_set_abort_callback");
  bind(a.session_limits_init, "transcribe_session_limits_init");
  bind(a.session_get_limits, "transcribe_session_get_limits");
  bind(a.session_free, "transcribe_session_free");
  bind(a.run_params_init, "transcribe_run_params_init");
  bind(a.run, "transcribe_run");
  bind(a.full_text, "transcribe_full_text");
  bind(a.result_free, "transcribe_result_free");
  if (!missing.empty()) return fmt::format("dlsym {}: missing in {}", missing, path.string());
  return lib;
}

TranscribeLibrary::~TranscribeLibrary() {
  // The library keeps worker state of its own; it stays mapped until exit.
}

// Falls back to the bare number, such as "status 3", when the library gives no description.
std::string TranscribeLibrary::status_text(transcribe_status status) const {
  const char* s = api_.status_string ? api_.status_string(status) : nullptr;
  return s ? fmt::format("{} (status {})", s, status) : fmt::format("status {}", status);
}

std::filesystem::path default_library_path() { return resource_dir() / kTranscribeLibraryFile; }

}  // namespace kv::transcribe_cpp
