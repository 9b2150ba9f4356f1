// The recogniser over the speech library (Whisper and Qwen3-ASR model files):
// the TranscribeCpp engine of the factory. Loads and runs go through a
// TranscribeCppRuntime (the program's own one unless a test gives another).
//
//   kv::transcribe_cpp::register_transcribe_cpp_engine();   // once at setup
//   auto engine = kv::DefaultAsrEngineFactory{}.create(
//       kv::AsrEngineType::of(kv::AsrEngineType::Kind::TranscribeCpp),
//       kv::SingleModelFile{path}, /*cpu_only=*/false);
//
// `transcribe` BLOCKS (it runs the model): call it on the blocking pool. The
// engine may be shared between threads; its runs are serialised by the
// runtime's registry lock. After any failed run `needs_reload` is set for good.
// Dropping the last holder frees the model in the library.
#pragma once

#include <atomic>
#include <memory>

#include "transcribe_core/asr/asr_engine.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace kv::transcribe_cpp {

class TranscribeCppEngine final : public AsrEngine {
 public:
  TranscribeCppEngine(std::shared_ptr<TranscribeCppRuntime> runtime, LoadedEngineFields fields);
  ~TranscribeCppEngine() override;

  AsrEngineType engine_type() const override;
  AudioSpec audio_spec() const override { return AudioSpec{16000, 1}; }
  std::optional<std::size_t> max_input_samples() const override { return max_input_samples_; }
  bool needs_reload() const override { return needs_reload_.load(); }
  CoreResult<std::string> transcribe(const AudioBuffer& audio,
                                     TranscribeLanguage language) const override;

  std::uint64_t model_id() const { return model_id_; }
  bool is_whisper() const { return is_whisper_; }

 private:
  std::shared_ptr<TranscribeCppRuntime> runtime_;
  std::optional<std::size_t> max_input_samples_;
  std::uint64_t model_id_ = 0;
  bool is_whisper_ = false;
  mutable std::atomic<bool> needs_reload_{false};
};

// Blocking: loads the model through `runtime` and wraps it into an engine.
CoreResult<std::shared_ptr<AsrEngine>> load_transcribe_cpp_model(
    const std::shared_ptr<TranscribeCppRuntime>& runtime, const std::filesystem::path& model_path,
    bool cpu_only);

// Registers the loader over the program's runtime with DefaultAsrEngineFactory.
void register_transcribe_cpp_engine();

}  // namespace kv::transcribe_cpp
