// The speech recogniser stage: one interface for every recognition engine, its
// timed variant, and the factory that builds the engine a model needs.
//
//   kv::DefaultAsrEngineFactory factory;
//   auto engine = factory.create(kv::AsrEngineType::of(kv::AsrEngineType::Kind::SenseVoice),
//                                kv::asr_model_files(dir), /*cpu_only=*/false);
//   if (!engine) return engine.error();                 // TranscribeCoreError, a text
//   auto fn = [e = *engine, &audio] { return e->transcribe(audio, kv::TranscribeLanguage::Zh); };
//   auto text = co_await kv::spawn_blocking(std::move(fn));
//
// Threads and blocking: `create`, `transcribe` and `transcribe_timed` BLOCK
// (they read files, build sessions and run models); callers hand them to the
// blocking pool (`kv::spawn_blocking`), never call them on the executor. The
// other operations are cheap, lock-free reads of values fixed at load. An engine
// is immutable after loading and is shared between threads through
// std::shared_ptr; overlapping calls are allowed, and each engine serialises its
// own model runs (each ONNX session runs one inference at a time, behind its
// own mutex). A failed call leaves the engine usable. Errors are
// TranscribeCoreError values whose `message` is the text; nothing is thrown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transcribe_core/asr_engine_type.h"
#include "transcribe_core/audio.h"
#include "transcribe_core/core_error.h"
#include "transcribe_core/resources.h"
#include "transcribe_core/transcribe_language.h"

namespace kv {

// A recognised piece of text and its start in ms from the buffer's first sample.
struct TimedToken {
  std::string text;
  std::uint64_t ms = 0;
  friend bool operator==(const TimedToken&, const TimedToken&) = default;
};

class TimedAsrEngine;

class AsrEngine {
 public:
  virtual ~AsrEngine() = default;

  virtual AsrEngineType engine_type() const = 0;
  // The format transcribe accepts; every engine here wants {16000, 1}.
  virtual AudioSpec audio_spec() const = 0;
  // The most samples one call accepts; none: no limit.
  virtual std::optional<std::size_t> max_input_samples() const = 0;
  // The engine can no longer serve; its model must be loaded again.
  virtual bool needs_reload() const = 0;
  // Blocking. The recognised text of the whole buffer, or an error text.
  virtual CoreResult<std::string> transcribe(const AudioBuffer& audio,
                                             TranscribeLanguage language) const = 0;
  // This engine as a timed engine (same object, same lifetime), or nullptr.
  virtual const TimedAsrEngine* as_timed() const { return nullptr; }
};

class TimedAsrEngine : public AsrEngine {
 public:
  // Blocking. The recognised pieces in time order, or an error text.
  virtual CoreResult<std::vector<TimedToken>> transcribe_timed(
      const AudioBuffer& audio, TranscribeLanguage language) const = 0;
};

class AsrEngineFactory {
 public:
  virtual ~AsrEngineFactory() = default;
  // Blocking: builds a new engine each call (nothing is cached).
  virtual CoreResult<std::shared_ptr<AsrEngine>> create(AsrEngineType type,
                                                        AsrModelResources resources,
                                                        bool cpu_only) const = 0;
};

// Custom types fail with "DefaultAsrEngineFactory does not know custom ASR engine
// type: <name>"; a resources record of the wrong variant with "ASR engine type and
// model resources do not match" (no file is touched); a loader's text is
// returned unchanged. The ONNX engines ignore `cpu_only`. Stateless; any thread.
class DefaultAsrEngineFactory final : public AsrEngineFactory {
 public:
  CoreResult<std::shared_ptr<AsrEngine>> create(AsrEngineType type, AsrModelResources resources,
                                                bool cpu_only) const override;
};

// The speech-library engine's loader (model file, cpu_only), supplied by that
// engine's module at start. Until one is registered, TranscribeCpp fails with
// kTranscribeCppUnavailable. A loader that throws is logged at Warn
// ("[transcribe][core] model_load_join_failed detail=...") and the call fails
// with "语音识别模型加载失败".
using TranscribeCppLoader = std::function<CoreResult<std::shared_ptr<AsrEngine>>(
    const std::filesystem::path& model_path, bool cpu_only)>;
// Replaces the registered loader (an empty function removes it). Any thread.
void register_transcribe_cpp_loader(TranscribeCppLoader loader);

inline constexpr const char* kTranscribeCppUnavailable =
    "语音识别库引擎不可用: 此版本尚未包含 TranscribeCpp 引擎";

}  // namespace kv
