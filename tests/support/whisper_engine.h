// The speech-library engine over the product build of libtranscribe.so, for
// tests that run Whisper models through a whole core (import, live recording);
// or over the test build, which reads scripted model files (of either
// architecture), for whole-core tests of models no small file runs yet.
// The program finds the library beside its executable; a test binary lives
// elsewhere, so this registers the engine's loader over a runtime of its own
// whose GPU probe is a real probe child over the same library.
//
//   kv::testing::WhisperEngine engine;   // for the test's lifetime
//   ... a core whose default model is a Whisper model ...
//   engine.runtime()->runtime_state();   // what the library says
//
//   kv::testing::WhisperEngine scripted(kv::testing::scripted_speech_library());
#pragma once

#include <filesystem>
#include <memory>

#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace kv::testing {

// The product library, and the test build that reads the scripted model format
// ("KV-SCRIPTED-SPEECH-MODEL 1", see the library's scripted_model.h).
std::filesystem::path product_speech_library();
std::filesystem::path scripted_speech_library();

class WhisperEngine {
 public:
  // Over `library` (the product build by default).
  explicit WhisperEngine(std::filesystem::path library = product_speech_library());
  // Shuts the runtime down (every model freed) and unregisters the loader.
  ~WhisperEngine();
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;

  const std::shared_ptr<transcribe_cpp::TranscribeCppRuntime>& runtime() const { return runtime_; }
  // How often the runtime asked for the GPU-fallback notice.
  int fallback_notices() const { return *notices_; }

 private:
  std::shared_ptr<transcribe_cpp::TranscribeCppRuntime> runtime_;
  std::shared_ptr<int> notices_ = std::make_shared<int>(0);
};

// The generated tiny Whisper file that decodes " kestrel vale hears you".
std::filesystem::path tiny_whisper_file();
inline constexpr const char* kTinyWhisperText = "kestrel vale hears you";

}  // namespace kv::testing
