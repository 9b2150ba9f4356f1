/*
 * Registers a callback that describes the GPU support of the speech library's runtime; the
 * back-ends are started when the callback runs, not at registration.
 */
#include "model/speech_library_probe.h"

#include <optional>

#include "settings/initial_model.h"
#include "transcribe_core/asr/transcribe_cpp/devices.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace kv::model {

void register_transcribe_cpp_probe() {
  // The first default model weighs the GPU that the library would use.
  register_speech_library_probe([]() -> std::optional<SpeechLibraryCapacity> {
    auto runtime = transcribe_cpp::default_transcribe_runtime();
    // No value means a failed start-up; without a usable GPU the memory field just keeps its
    // default.
    if (!runtime->init_backends()) return std::nullopt;
    SpeechLibraryCapacity c;
    const auto devices = runtime->devices();
    if (auto gpu = transcribe_cpp::pick_vulkan_gpu(devices))
      c.vulkan_gpu_memory_bytes = gpu->memory_bytes;
    c.metal_available = runtime->backend_available("metal");
    return c;
  });
}

}  // namespace kv::model
