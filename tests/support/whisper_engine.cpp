/*
 * Connects the speech engine to a chosen library for as long as a WhisperEngine lives. The
 * constructor builds a runtime over that library and registers a loader that opens models through
 * it; the destructor undoes both.
 */
#include "support/whisper_engine.h"

#include <cstdlib>

#include "test_models/test_models.h"
#include "transcribe_core/asr/asr_engine.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_engine.h"

namespace kv::testing {

std::filesystem::path product_speech_library() { return KV_PRODUCT_SPEECH_LIBRARY; }
std::filesystem::path scripted_speech_library() {
  return std::filesystem::path(KV_TEST_SPEECH_LIBRARY_DIR) / "libtranscribe_test.so";
}

std::filesystem::path tiny_whisper_file() {
  return test_model_dir("whisper") / "ggml-tiny-test.bin";
}

WhisperEngine::WhisperEngine(std::filesystem::path library) {
  transcribe_cpp::TranscribeCppRuntimeOptions o;
  o.library_path = std::move(library);
  // The probe child is the helper in probe mode over the same library, as the
  // program is over its own.
  o.probe.executable = KV_PROBE_HELPER;
  o.probe.arguments = {transcribe_cpp::kProbeSwitch};
  ::setenv("KV_TEST_SPEECH_LIBRARY", o.library_path.c_str(), 1);
  // Built after the environment variable is set, so a probe child started from now on can inherit
  // it.
  runtime_ = std::make_shared<transcribe_cpp::TranscribeCppRuntime>(o);
  // The notifier shares ownership of the counter, so it can count without reaching back into this
  // object.
  runtime_->set_gpu_fallback_notifier([n = notices_] { ++*n; });
  register_transcribe_cpp_loader([rt = runtime_](const std::filesystem::path& p, bool cpu_only) {
    return transcribe_cpp::load_transcribe_cpp_model(rt, p, cpu_only);
  });
}

WhisperEngine::~WhisperEngine() {
  // The loader goes first, so no new model is requested from a runtime that is shutting down.
  register_transcribe_cpp_loader({});
  runtime_->shutdown();
}

}  // namespace kv::testing
