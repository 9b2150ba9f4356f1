// Loads the ONNX Runtime library explicitly, by absolute path, once per process.
// Stands in for the runtime layer's own initialisation until it is merged; the
// call and its errors stay the same.
#pragma once

#include <filesystem>

#include "result.h"

namespace kv::app {

// Opens `library` (absolute) and checks that it serves the C API version this
// program was built against. Error text names the cause.
Status init_onnx_runtime_from(const std::filesystem::path& library);
// True once a runtime environment exists in this process.
bool onnx_runtime_initialized();

}  // namespace kv::app
