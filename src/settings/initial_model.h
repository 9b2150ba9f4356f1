// The first default recognition model, chosen once when settings.json is made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kv {

struct MachineCapacity {
  std::uint64_t system_memory_bytes = 0;
  bool metal_available = false;  // never on this platform
  std::uint64_t discrete_vulkan_memory_bytes = 0;
};

// What the speech library reports once its back-ends have started: the memory
// of the Vulkan GPU it would place a model on (0: none) and whether it offers
// its Metal back-end.
struct SpeechLibraryCapacity {
  std::uint64_t vulkan_gpu_memory_bytes = 0;
  bool metal_available = false;
};
// Runs the speech library's one-time back-end start-up when it has not run yet
// and answers; none when the start-up failed. The speech-library engine
// registers it at start (the settings store cannot depend on that engine).
using SpeechLibraryProbe = std::function<std::optional<SpeechLibraryCapacity>()>;
void register_speech_library_probe(SpeechLibraryProbe probe);

// This machine: physical memory from sysconf (0 when it cannot be read), and
// the registered speech library's answers (0 and false when none is
// registered or its start-up failed).
MachineCapacity probe_machine_capacity();

// "sensevoice-small" when the resource folder ships models; otherwise
// "qwen3-asr-0.6b-q6-k" with at least 16,000,000,000 bytes of memory and a
// discrete GPU with at least 6,000,000,000 bytes of Vulkan memory, else
// "sensevoice-small". Logs the choice at Info. Never fails.
std::string recommend_initial_model(bool local_models, const MachineCapacity& machine);
std::string recommend_initial_model(bool local_models);

}  // namespace kv
