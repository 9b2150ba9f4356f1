/*
 * Answers every request with null and a fixed reason, opening nothing.
 */
#include "platform/transcribe/vulkan_registry.h"

namespace transcribe_impl {

ggml_backend_reg_t load_vulkan_registry(std::string& reason) {
  reason = "this build has no Vulkan module";
  return nullptr;
}

}  // namespace transcribe_impl
