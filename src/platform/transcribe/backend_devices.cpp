#include "platform/transcribe/backend_devices.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/transcribe/library_hooks.h"
#include "platform/transcribe/model_runner.h"
#include "platform/transcribe/vulkan_module.h"

namespace transcribe_impl {

const VulkanRegistration& register_vulkan_once() {
  static VulkanRegistration outcome;
  static std::once_flag once;
  std::call_once(once, [] {
    // ggml-vulkan logs as it starts: to the library's hook, never to stderr.
    install_hooks();
    const VulkanModule& vk = load_vulkan_module();
    ggml_backend_reg_t reg = vk.reg;
    if (!reg) {
      outcome.reason = vk.error.empty() ? "the Vulkan back-end could not be loaded" : vk.error;
      library_log(TRANSCRIBE_LOG_INFO, "vulkan back-end unavailable: " + outcome.reason);
      return;
    }
    // Registering enumerates the registry's devices (ggml registers each).
    ggml_backend_register(reg);
    outcome.registered = true;
    outcome.devices = ggml_backend_reg_dev_count(reg);
    library_log(TRANSCRIBE_LOG_INFO, "vulkan back-end loaded: " + vk.path +
                                         " (devices=" + std::to_string(outcome.devices) + ")");
  });
  return outcome;
}

std::string backend_name_for_registry(std::string_view registry_name) {
  std::string out(registry_name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::int32_t device_kind_code(enum ggml_backend_dev_type type) {
  switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU:
      return 0;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
      return 1;
    case GGML_BACKEND_DEVICE_TYPE_IGPU:
      return 2;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL:
      return 3;
    default:
      return -1;
  }
}

std::vector<GgmlDevice> ggml_devices() {
  std::vector<GgmlDevice> out;
  int gpus = 0;
  const std::size_t count = ggml_backend_dev_count();
  for (std::size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (!dev) continue;
    GgmlDevice d;
    d.dev = dev;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    const char* reg_name = reg ? ggml_backend_reg_name(reg) : nullptr;
    d.backend = backend_name_for_registry(reg_name ? reg_name : "");
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(dev);
    d.kind = device_kind_code(type);
    // Counted as whisper.cpp counts them when it picks its gpu_device.
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU)
      d.gpu_index = gpus++;
    out.push_back(std::move(d));
  }
  return out;
}

DeviceMemory device_memory(ggml_backend_dev_t dev) {
  DeviceMemory m;
  if (!dev) return m;
  std::size_t free = 0, total = 0;
  ggml_backend_dev_memory(dev, &free, &total);
  m.free = free;
  m.total = total;
#ifdef TRANSCRIBE_TEST_HOOKS
  // Test build only: a GPU with less free memory than the real one has, so a
  // model that does not fit can be tried on a software device.
  if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) {
    if (const char* v = std::getenv("KV_TRANSCRIBE_TEST_GPU_FREE_BYTES"))
      m.free = std::strtoull(v, nullptr, 10);
  }
#endif
  return m;
}

}  // namespace transcribe_impl
