// Inside the speech library: ggml's back-end registries and devices as the
// library reports them.
//
// The CPU registry is always there (built in). The Vulkan registry comes from
// the run-time Vulkan module and is registered with ggml at most once per
// process, and only when a back-end initialisation asks for Vulkan: a process
// that initialises the CPU alone never loads the module or the Vulkan driver.
//
// Threads: any; register_vulkan_once serialises itself.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe_impl {

struct VulkanRegistration {
  bool registered = false;
  std::string reason;  // why not, when not registered
  std::size_t devices = 0;
};

// The first call loads the module and registers its registry with ggml; later
// calls return the first call's outcome.
const VulkanRegistration& register_vulkan_once();

// The library's back-end name for a ggml registry name: lower case ("CPU" ->
// "cpu", "Vulkan" -> "vulkan").
std::string backend_name_for_registry(std::string_view registry_name);

// TRANSCRIBE_DEVICE_* for ggml's device type; -1 for a type the interface has
// no code for (the caller reports it as unknown).
std::int32_t device_kind_code(enum ggml_backend_dev_type type);

struct GgmlDevice {
  ggml_backend_dev_t dev = nullptr;
  std::string backend;  // backend_name_for_registry of its registry
  std::int32_t kind = -1;
  // Its place among ggml's GPU and IGPU devices (what whisper.cpp's
  // gpu_device counts); -1 for other kinds.
  int gpu_index = -1;
};

// Every device ggml has registered, in ggml's order.
std::vector<GgmlDevice> ggml_devices();

struct DeviceMemory {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};
// What ggml reports for the device now.
DeviceMemory device_memory(ggml_backend_dev_t dev);

}  // namespace transcribe_impl
