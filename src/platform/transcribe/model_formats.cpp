// Which model files the library can run: Whisper GGML files, through
// whisper.cpp, and GGUF files, of which llama.cpp's Qwen3-ASR pairs run
// (qwen3_asr_model.cpp) and any other is refused. The test build also knows
// the scripted test-model format.
#include "platform/transcribe/model_runner.h"
#include "platform/transcribe/qwen3_asr_model.h"
#include "platform/transcribe/whisper_model.h"

#ifdef TRANSCRIBE_SCRIPTED_MODELS
#include "platform/transcribe/scripted_model.h"
#endif

namespace transcribe_impl {

transcribe_status open_model_runner(const std::string& path, std::string_view head,
                                    const Placement& placement, std::unique_ptr<ModelRunner>& out,
                                    std::string& detail) {
#ifdef TRANSCRIBE_SCRIPTED_MODELS
  if (is_scripted_model(head)) return open_scripted_model(head, out);
#endif
  if (is_ggml_file(head)) return open_whisper_model(path, placement, out, detail);
  if (is_gguf_file(head)) return open_qwen3_asr_model(path, placement, out, detail);
  detail = head.empty() ? "the model file is empty" : "not a model file this library knows";
  return TRANSCRIBE_ERR_INVALID_MODEL;
}

}  // namespace transcribe_impl
