/*
 * Loads the library with the dynamic loader, looks up its C entry point and asks that for the API
 * version of the header compiled in here. Only when each step has succeeded is the process-wide
 * flag set that onnx_runtime_initialized reads.
 */
#include "app/onnx_runtime_loader.h"

#include <dlfcn.h>

#include <atomic>

#include <fmt/core.h>
#include <onnxruntime_c_api.h>

namespace kv::app {
namespace {
std::atomic<bool> g_initialized{false};
}

Status init_onnx_runtime_from(const std::filesystem::path& library) {
  if (!library.is_absolute())
    return plain_error(fmt::format("ONNX Runtime path is not absolute: {}", library.string()));
  // RTLD_NOW makes unresolved symbols fail here, where dlerror can still name them, rather than at
  // a later call.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return plain_error(fmt::format("加载 ONNX Runtime 失败: {}", dlerror()));
  using GetApiBaseFn = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
  if (!get_base) return plain_error("加载 ONNX Runtime 失败: OrtGetApiBase missing");
  const OrtApiBase* base = get_base();
  if (!base || !base->GetApi(ORT_API_VERSION))
    return plain_error(fmt::format("ONNX Runtime {} does not serve API version {}",
                                   base ? base->GetVersionString() : "?", ORT_API_VERSION));
  g_initialized = true;
  return {};
}

bool onnx_runtime_initialized() { return g_initialized.load(); }

}  // namespace kv::app
