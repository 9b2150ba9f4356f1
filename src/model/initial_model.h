// The first default recognition model, chosen once when settings.json is made.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

struct MachineCapacity {
  std::uint64_t system_memory_bytes = 0;
  bool metal_available = false;  // never on this platform
  std::uint64_t discrete_vulkan_memory_bytes = 0;
};

// This machine: physical memory from sysconf. No Vulkan device is probed yet
// (the speech library's GPU probe is not built), so the discrete GPU memory
// reads 0.
MachineCapacity probe_machine_capacity();

// "sensevoice-small" when the resource folder ships models; otherwise
// "qwen3-asr-0.6b-q6-k" with at least 16,000,000,000 bytes of memory and a
// discrete GPU with at least 6,000,000,000 bytes of Vulkan memory, else
// "sensevoice-small". Logs the choice at Info. Never fails.
std::string recommend_initial_model(bool local_models, const MachineCapacity& machine);
std::string recommend_initial_model(bool local_models);

}  // namespace kv
