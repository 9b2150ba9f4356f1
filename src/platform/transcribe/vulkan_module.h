// Inside the speech library: ggml's Vulkan back-end, which lives in a module of
// its own beside the library (libNAME_vulkan.so beside libNAME.so, built by
// vulkan_backend.cmake). The library itself does not link libvulkan.so.1, so it
// loads and runs on the CPU where no Vulkan loader is installed; the module
// links it and is opened here, at run time, only when the Vulkan back-end is
// asked for. The module uses the library's own ggml (its registry, logging and
// tables), bound through the symbols the library exports for it alone.
//
//   const VulkanModule& vk = load_vulkan_module();
//   if (vk.reg) ggml_backend_register(vk.reg); else log(vk.error);
#pragma once

#include <ggml-backend.h>

#include <string>

namespace transcribe_impl {

enum class VulkanModuleError {
  kNone,
  kModuleMissing,  // no module file beside the library
  kLoaderMissing,  // libvulkan.so.1 cannot be opened
  kOpenFailed,     // dlopen of the module failed
  kNoEntryPoint,   // the module has no ggml_backend_vk_reg
  kNoInstance,     // ggml_backend_vk_reg found no usable Vulkan (no driver, no Vulkan 1.2)
};

struct VulkanModule {
  ggml_backend_reg_t reg = nullptr;  // ggml's "Vulkan" registry; null when unavailable
  VulkanModuleError code = VulkanModuleError::kNone;
  std::string path;   // the module's path (where it was looked for)
  std::string error;  // why reg is null, for the log: "module missing: PATH", dlerror's text, ...
};

// Locates the module in the folder this library was loaded from (dladdr),
// opens libvulkan.so.1 and the module, and returns the module's registry. It
// does not register it with ggml (the caller does, once). The first call does
// the work, later ones return the same result (a failure is not retried); any
// thread may call. The module stays loaded until the process ends.
const VulkanModule& load_vulkan_module();

}  // namespace transcribe_impl
