/*
 * Adapts a loaded model to the recogniser interface. load_transcribe_cpp_model loads through the
 * runtime and wraps the returned fields in an engine, which then refers to its model by id alone.
 * transcribe checks the audio, derives the language code and runs the model through the runtime;
 * rejected input leaves the engine usable, while a failed run marks it for reloading.
 */
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_engine.h"

#include <cmath>
#include <exception>

#include "base/log.h"
#include "transcribe_core/asr/engine_support.h"

namespace kv::transcribe_cpp {

TranscribeCppEngine::TranscribeCppEngine(std::shared_ptr<TranscribeCppRuntime> runtime,
                                         LoadedEngineFields fields)
    : runtime_(std::move(runtime)),
      max_input_samples_(fields.max_input_samples),
      model_id_(fields.model_id),
      is_whisper_(fields.is_whisper) {}

// Erasing the registry entry frees the library's handles. If a shutdown has already cleared the
// registry, the erase finds nothing and does no harm.
TranscribeCppEngine::~TranscribeCppEngine() { runtime_->unregister_model(model_id_); }

AsrEngineType TranscribeCppEngine::engine_type() const {
  return AsrEngineType::of(AsrEngineType::Kind::TranscribeCpp);
}

CoreResult<std::string> TranscribeCppEngine::transcribe(const AudioBuffer& audio,
                                                        TranscribeLanguage language) const {
  if (auto format = asr::check_audio_spec("transcribe.cpp", audio); !format)
    return std::move(format).error();
  const auto& samples = audio.samples();
  if (samples.empty()) return TranscribeCoreError(texts::kInvalidInput);
  // One NaN or infinite sample rejects the whole buffer before it reaches the model.
  for (float s : samples) {
    if (!std::isfinite(s)) return TranscribeCoreError(texts::kInvalidInput);
  }
  if (max_input_samples_ && samples.size() > *max_input_samples_) {
    return TranscribeCoreError(texts::kTooLong);
  }
  // This local owns the text whose pointer is passed to run_model, so it must outlive that call;
  // no code means a null language.
  const std::optional<std::string> code =
      run_language_code(transcribe_language_text(language), is_whisper_);
  try {
    auto text = runtime_->run_model(model_id_, samples, code ? code->c_str() : nullptr);
    if (!text) {
      needs_reload_.store(true);
      return TranscribeCoreError(text.error());
    }
    return std::move(*text);
  } catch (const std::exception& e) {
    KV_WARN(kRuntimeTarget, "[transcribe][core] segment_join_failed detail={}", log::cut(e.what()));
  } catch (...) {
    KV_WARN(kRuntimeTarget, "[transcribe][core] segment_join_failed detail=unknown fault");
  }
  // Reached only from the two handlers above; an exception is handled like a run that returned an
  // error.
  needs_reload_.store(true);
  return TranscribeCoreError(texts::kRunFailed);
}

CoreResult<std::shared_ptr<AsrEngine>> load_transcribe_cpp_model(
    const std::shared_ptr<TranscribeCppRuntime>& runtime, const std::filesystem::path& model_path,
    bool cpu_only) {
  auto fields = runtime->load_model_classified(model_path, cpu_only);
  // The file-fault flag travels with the text, so the caller can tell a refused model file from a
  // failure of the back-ends or device.
  if (!fields) return load_error(std::move(fields.error().text), fields.error().model_file_fault);
  return std::shared_ptr<AsrEngine>(std::make_shared<TranscribeCppEngine>(runtime, *fields));
}

void register_transcribe_cpp_engine() {
  register_transcribe_cpp_loader([](const std::filesystem::path& path, bool cpu_only) {
    return load_transcribe_cpp_model(default_transcribe_runtime(), path, cpu_only);
  });
}

}  // namespace kv::transcribe_cpp
