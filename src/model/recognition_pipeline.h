// The loaded speech stages of the default model, and the builder that makes
// them from a model resolver and one factory per stage.
//
//   RecognitionPipelineBuilder b;
//   b.engine_type(res.engine_type).cpu_only(res.cpu_only).model_resolver(resolver)
//    .vad_engine_factory(std::make_shared<DefaultVadEngineFactory>())
//    .asr_engine_factory(std::make_shared<DefaultAsrEngineFactory>())
//    .punctuation_engine_factory(std::make_shared<CtTransformerFactory>());
//   auto pipeline = co_await std::move(b).build();   // RecognitionPipeline or a text
//
// Engines are shared and immutable: copying a pipeline copies four references.
// The blocking factory calls (recogniser, punctuation, speaker) run on the
// blocking pool; build() itself is a coroutine on the runtime.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "runtime/task.h"
#include "transcribe_core/asr/asr_engine.h"
#include "transcribe_core/asr_engine_type.h"
#include "transcribe_core/punctuation_engine/punctuation_engine.h"
#include "transcribe_core/resources.h"
#include "transcribe_core/speaker_diarization/speaker_diarization.h"
#include "transcribe_core/vad_engine/vad_engine.h"

namespace kv::model {

struct RecognitionPipeline {
  std::shared_ptr<const VadEngine> vad;
  std::shared_ptr<const AsrEngine> asr;
  std::shared_ptr<const PunctuationEngine> punctuation;
  // Never set by the builder here; the transcriber slot adds it on demand.
  std::shared_ptr<const SpeakerDiarizationEngine> speaker;
};

// Why a build failed: the first failure's text, and whether it lies in the
// model files (an engine found them missing, unreadable or refused them; see
// TranscribeCoreError::model_file_fault) rather than in the runtime, the
// device or the builder's fields.
struct PipelineBuildError {
  std::string text;
  bool model_file_fault = false;
};

// What the transcriber slot loads through (the model service in the program).
class TranscriberLoader {
 public:
  virtual ~TranscriberLoader() = default;
  virtual Task<Result<RecognitionPipeline>> load_default_transcriber() = 0;
  virtual Task<Result<std::shared_ptr<const SpeakerDiarizationEngine>>> load_speaker_engine() = 0;
};

// A factory of speaker engines from a speaker-model folder (blocking).
class SpeakerDiarizationEngineFactory {
 public:
  virtual ~SpeakerDiarizationEngineFactory() = default;
  virtual TextResult<std::shared_ptr<const SpeakerDiarizationEngine>> create(
      const std::filesystem::path& model_dir) const = 0;
};

class RecognitionPipelineBuilder {
 public:
  RecognitionPipelineBuilder& engine_type(AsrEngineType t);
  RecognitionPipelineBuilder& model_resolver(std::shared_ptr<const ModelResolver> r);
  RecognitionPipelineBuilder& vad_engine_factory(std::shared_ptr<VadEngineFactory> f);
  RecognitionPipelineBuilder& asr_engine_factory(std::shared_ptr<const AsrEngineFactory> f);
  RecognitionPipelineBuilder& punctuation_engine_factory(
      std::shared_ptr<const PunctuationEngineFactory> f);
  RecognitionPipelineBuilder& speaker_diarization_engine_factory(
      std::shared_ptr<const SpeakerDiarizationEngineFactory> f);
  RecognitionPipelineBuilder& speaker_diarization(bool on);
  RecognitionPipelineBuilder& cpu_only(bool on);

  // Consumes the builder. The first failure ends it with its text (missing
  // fields first: "model_resolver is required", "vad_engine_factory is
  // required", "asr_engine_factory is required"); engines made before it are
  // dropped. No punctuation files: PassthroughPunctuation.
  Task<Result<RecognitionPipeline, PipelineBuildError>> build() &&;

 private:
  struct Fields {
    AsrEngineType engine_type;
    std::shared_ptr<const ModelResolver> resolver;
    std::shared_ptr<VadEngineFactory> vad_factory;
    std::shared_ptr<const AsrEngineFactory> asr_factory;
    std::shared_ptr<const PunctuationEngineFactory> punctuation_factory;
    std::shared_ptr<const SpeakerDiarizationEngineFactory> speaker_factory;
    bool speaker_diarization = false;
    bool cpu_only = false;
  };
  static Task<Result<RecognitionPipeline, PipelineBuildError>> run(Fields f);
  Fields f_;
};

}  // namespace kv::model
