// The speech library's hooks into the application: the command
// `get_transcribe_runtime_state` and the GPU-fallback notifier, over the
// program's speech-library runtime.
//
//   kv::model::register_transcribe_runtime_commands(table);  // with the other modules
//   kv::model::install_gpu_fallback_notifier(app);           // once during setup
#pragma once

#include <functional>

#include "dispatcher/app_handle.h"
#include "dispatcher/command_table.h"

namespace kv::model {

inline constexpr const char* kGpuFallbackEvent = "transcription://gpu-fallback";

// `get_transcribe_runtime_state`: no arguments, sync, answers the runtime state.
void register_transcribe_runtime_commands(ipc::CommandTable& table);

// Stores, once per process (the first installation wins), a notifier that emits
// "transcription://gpu-fallback" (payload null) over `app`; a failed emit is
// logged at warning level and not reported further.
void install_gpu_fallback_notifier(ipc::AppHandle app);
// The notifier itself (what install stores).
std::function<void()> make_gpu_fallback_notifier(ipc::AppHandle app);

}  // namespace kv::model
