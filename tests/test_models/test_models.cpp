/*
 * Resolves test model folders and the ONNX Runtime library from build-time macros, and installs
 * that runtime once per process for tests that open sessions.
 */
#include "test_models/test_models.h"

#include <cstdio>
#include <cstdlib>

#include "transcribe_core/onnx/onnx_runtime.h"

namespace kv::testing {

std::filesystem::path test_model_dir(std::string_view name) {
  return std::filesystem::path(KV_TEST_MODELS_DIR) / std::string(name);
}

std::filesystem::path onnx_library_path() { return KV_ONNXRUNTIME_LIBRARY; }

void install_test_onnx_runtime() {
  // Makes repeated calls harmless: a runtime already installed is kept.
  if (onnx::installed_runtime()) return;
  auto env = onnx::load_and_install_runtime(onnx_library_path());
  if (!env) {
    std::fprintf(stderr, "cannot load ONNX Runtime for the tests: %s\n",
                 env.error().message.c_str());
    std::abort();
  }
}

}  // namespace kv::testing
