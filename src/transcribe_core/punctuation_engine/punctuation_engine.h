// The punctuation stage: an engine that takes recognised text without
// punctuation and returns it with punctuation marks, and the factory that builds
// the engine from a punctuation model's files.
//
//   auto engine = kv::CtTransformerFactory().create(kv::punctuation_model_files(dir));
//   if (!engine) return engine.error();                   // the loader's error
//   auto fn = [e = *engine, text] { return e->punctuate(text); };
//   auto punctuated = co_await kv::spawn_blocking(std::move(fn));
//
// Threads and blocking: `create` and `punctuate` of the model engine BLOCK (they
// read files, build the session, run the model); callers hand them to the
// blocking pool, never call them on the executor. Engines are immutable after
// construction and shared through std::shared_ptr; calls may overlap: the model
// engine serialises its model runs behind the session's mutex, one run at a
// time, so overlapping calls interleave batch by batch. Errors are values
// (texts from punctuate, a TranscribeCoreError from create); nothing is thrown.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "transcribe_core/core_error.h"
#include "transcribe_core/resources.h"

namespace kv {

class PunctuationEngine {
 public:
  virtual ~PunctuationEngine() = default;
  // `text` is UTF-8, borrowed for the call. The punctuated text (a new string)
  // or an error message.
  virtual TextResult<std::string> punctuate(std::string_view text) const = 0;
};

class PunctuationEngineFactory {
 public:
  virtual ~PunctuationEngineFactory() = default;
  // Blocking: builds a new engine from the model's files (moved into the call);
  // a failure that lies in the files sets TranscribeCoreError::model_file_fault.
  virtual CoreResult<std::shared_ptr<PunctuationEngine>> create(
      PunctuationModelFiles files) const = 0;
};

// Loads the CT-Transformer model (see ct_transformer.h); the loader's message is
// returned unchanged. No fields, no state.
class CtTransformerFactory final : public PunctuationEngineFactory {
 public:
  CoreResult<std::shared_ptr<PunctuationEngine>> create(PunctuationModelFiles files) const override;
};

// For models without punctuation files: the text comes back byte for byte; never
// fails, never blocks.
class PassthroughPunctuation final : public PunctuationEngine {
 public:
  TextResult<std::string> punctuate(std::string_view text) const override;
};

}  // namespace kv
