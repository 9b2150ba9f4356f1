// Inside the speech library: ggml's Vulkan registry, from the run-time Vulkan
// module beside the library.
#pragma once

#include <ggml-backend.h>

#include <string>

namespace transcribe_impl {

// The registry, or null with `reason` saying why (no module, no libvulkan, no
// driver, no instance). Loads the module; call once (register_vulkan_once).
ggml_backend_reg_t load_vulkan_registry(std::string& reason);

}  // namespace transcribe_impl
