// The speech-library engine over the product build of libtranscribe.so, for
// tests that run Whisper models through a whole core (import, live recording).
// The program finds the library beside its executable; a test binary lives
// elsewhere, so this registers the engine's loader over a runtime of its own
// whose GPU probe is a real probe child over the same library.
//
//   kv::testing::WhisperEngine engine;   // for the test's lifetime
//   ... a core whose default model is a Whisper model ...
//   engine.runtime()->runtime_state();   // what the library says
#pragma once

#include <filesystem>
#include <memory>

#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace kv::testing {

class WhisperEngine {
 public:
  WhisperEngine();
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

// The product library and the generated tiny Whisper file that decodes
// " kestrel vale hears you".
std::filesystem::path product_speech_library();
std::filesystem::path tiny_whisper_file();
inline constexpr const char* kTinyWhisperText = "kestrel vale hears you";

}  // namespace kv::testing
