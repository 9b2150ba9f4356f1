// Which model files the library can run. This build carries no inference code
// for GGML/GGUF weights, so every real model file is refused with
// TRANSCRIBE_ERR_UNSUPPORTED_MODEL ("model format unsupported in this build").
// The test build also knows the scripted test-model format.
#include "platform/transcribe/model_runner.h"

#ifdef TRANSCRIBE_SCRIPTED_MODELS
#include "platform/transcribe/scripted_model.h"
#endif

namespace transcribe_impl {

transcribe_status open_model_runner(const std::string& path, std::string_view head,
                                    std::unique_ptr<ModelRunner>& out) {
#ifdef TRANSCRIBE_SCRIPTED_MODELS
  if (is_scripted_model(head)) return open_scripted_model(head, out);
#endif
  return TRANSCRIBE_ERR_UNSUPPORTED_MODEL;
}

}  // namespace transcribe_impl
