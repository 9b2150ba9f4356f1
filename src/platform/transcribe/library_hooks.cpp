#include "platform/transcribe/library_hooks.h"

#include <ggml.h>
#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/transcribe/model_runner.h"

namespace transcribe_impl {
namespace {

// Warnings and errors as such, the rest (model parameters, buffer sizes,
// progress) as debug. A continued line keeps the level of the line it continues.
std::atomic<std::int32_t> g_last_level{TRANSCRIBE_LOG_DEBUG};

void log_hook(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  std::int32_t mapped = TRANSCRIBE_LOG_DEBUG;
  switch (level) {
    case GGML_LOG_LEVEL_ERROR:
      mapped = TRANSCRIBE_LOG_ERROR;
      break;
    case GGML_LOG_LEVEL_WARN:
      mapped = TRANSCRIBE_LOG_WARN;
      break;
    case GGML_LOG_LEVEL_CONT:
      mapped = g_last_level.load();
      break;
    default:
      break;
  }
  if (level != GGML_LOG_LEVEL_CONT) g_last_level.store(mapped);
  library_log(mapped, text);
}

// A GGML_ASSERT still ends the process (ggml gives no way back); its message
// reaches the log first.
void ggml_abort_hook(const char* message) {
  library_log(TRANSCRIBE_LOG_ERROR, std::string("ggml aborted: ") + (message ? message : ""));
}

}  // namespace

void install_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(&log_hook, nullptr);
    llama_log_set(&log_hook, nullptr);
    mtmd_helper_log_set(&log_hook, nullptr);  // mtmd's own log too
    ggml_set_abort_callback(&ggml_abort_hook);
    // ggml's time base and half-precision tables; the back-ends are registered already.
    llama_backend_init();
  });
}

std::uint32_t default_run_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::max(1u, std::min(4u, cores));
}

}  // namespace transcribe_impl
