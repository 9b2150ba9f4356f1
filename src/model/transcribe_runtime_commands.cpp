/*
 * Ties the speech library's runtime to the application in both directions: a command reads the
 * runtime's state, and a callback stored in the runtime emits an event.
 */
#include "model/transcribe_runtime_commands.h"

#include "base/log.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace kv::model {
namespace {

using transcribe_cpp::default_transcribe_runtime;
using transcribe_cpp::kRuntimeTarget;

nlohmann::ordered_json get_transcribe_runtime_state() {
  return transcribe_cpp::transcribe_runtime_state();
}

}  // namespace

void register_transcribe_runtime_commands(ipc::CommandTable& table) {
  table.sync("get_transcribe_runtime_state", &get_transcribe_runtime_state);
}

std::function<void()> make_gpu_fallback_notifier(ipc::AppHandle app) {
  // The handle is captured by value because the runtime keeps the callback beyond this call and
  // may run it later.
  return [app] {
    auto sent = app.emit(kGpuFallbackEvent, nullptr);
    if (!sent) {
      KV_WARN(kRuntimeTarget, "[transcribe][event] gpu_fallback_emit_failed error={}",
              sent.error());
    }
  };
}

void install_gpu_fallback_notifier(ipc::AppHandle app) {
  default_transcribe_runtime()->set_gpu_fallback_notifier(
      make_gpu_fallback_notifier(std::move(app)));
}

}  // namespace kv::model
