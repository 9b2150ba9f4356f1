/*
 * Picks the first recognition model from system memory and GPU memory, the latter asked of the
 * speech library through a registered callback. Registration has to come before the choice:
 * without it the GPU memory counts as 0 and SenseVoice is chosen.
 */
#include "settings/initial_model.h"

#include <unistd.h>

#include <mutex>

#include "base/log.h"
#include "settings/model_ids.h"

namespace kv {

namespace {
constexpr const char* kTarget = "kestrovale_lib::model::service";
// With 4,194,304 pages of 4,096 bytes the machine has 17,179,869,184 bytes and passes; half of
// that, 8,589,934,592, does not.
constexpr std::uint64_t kMinMemory = 16000000000ull;
constexpr std::uint64_t kMinVulkanMemory = 6000000000ull;
std::mutex g_probe_mu;
SpeechLibraryProbe g_probe;
}  // namespace

void register_speech_library_probe(SpeechLibraryProbe probe) {
  std::lock_guard lock(g_probe_mu);
  g_probe = std::move(probe);
}

MachineCapacity probe_machine_capacity() {
  MachineCapacity m;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0)
    m.system_memory_bytes =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  SpeechLibraryProbe probe;
  {
    // The callback is copied so that it runs without the mutex: its one-time start-up may take
    // long, and a registration meanwhile need not wait for it.
    std::lock_guard lock(g_probe_mu);
    probe = g_probe;
  }
  if (probe) {
    if (auto library = probe()) {
      m.discrete_vulkan_memory_bytes = library->vulkan_gpu_memory_bytes;
      m.metal_available = library->metal_available;
    }
  }
  return m;
}

std::string recommend_initial_model(bool local_models, const MachineCapacity& machine) {
  if (local_models) {
    KV_INFO(kTarget, "[model][service] initial_model_selected model={} reason=bundled",
            model_ids::kSenseVoiceSmall);
    return model_ids::kSenseVoiceSmall;
  }
  // Both limits must be met: 32,000,000,000 bytes of memory without a Vulkan GPU still gives
  // SenseVoice. metal_available is only logged.
  const char* model = machine.system_memory_bytes >= kMinMemory &&
                              machine.discrete_vulkan_memory_bytes >= kMinVulkanMemory
                          ? model_ids::kQwen3Asr06bQ6k
                          : model_ids::kSenseVoiceSmall;
  KV_INFO(kTarget,
          "[model][service] initial_model_selected model={} system_memory_bytes={} "
          "metal_available={} discrete_vulkan_memory_bytes={}",
          model, machine.system_memory_bytes, machine.metal_available,
          machine.discrete_vulkan_memory_bytes);
  return model;
}

std::string recommend_initial_model(bool local_models) {
  // With bundled models the answer does not depend on the machine, so the speech library is not
  // started for it.
  return recommend_initial_model(local_models,
                                 local_models ? MachineCapacity{} : probe_machine_capacity());
}

}  // namespace kv
