/*
 * Collects the parts of a speech pipeline and then builds its engines one after another. The
 * setters only store values; build() hands them to the coroutine run(), which checks the required
 * parts, asks the resolver for the file sets, and creates the voice activity, recognition,
 * punctuation and optional speaker engines in that order. The first failure ends the run and
 * carries a flag telling whether the model files are to blame.
 */
#include "model/recognition_pipeline.h"

#include "runtime/runtime.h"

namespace kv::model {

// Like the other setters, replaces any earlier value and checks nothing; a missing resolver or
// factory is reported by run().
RecognitionPipelineBuilder& RecognitionPipelineBuilder::engine_type(AsrEngineType t) {
  f_.engine_type = std::move(t);
  return *this;
}
RecognitionPipelineBuilder& RecognitionPipelineBuilder::model_resolver(
    std::shared_ptr<const ModelResolver> r) {
  f_.resolver = std::move(r);
  return *this;
}
RecognitionPipelineBuilder& RecognitionPipelineBuilder::vad_engine_factory(
    std::shared_ptr<VadEngineFactory> f) {
  f_.vad_factory = std::move(f);
  return *this;
}
RecognitionPipelineBuilder& RecognitionPipelineBuilder::asr_engine_factory(
    std::shared_ptr<const AsrEngineFactory> f) {
  f_.asr_factory = std::move(f);
  return *this;
}
RecognitionPipelineBuilder& RecognitionPipelineBuilder::punctuation_engine_factory(
    std::shared_ptr<const PunctuationEngineFactory> f) {
  f_.punctuation_factory = std::move(f);
  return *this;
}
RecognitionPipelineBuilder& RecognitionPipelineBuilder::speaker_diarization_engine_factory(
    std::shared_ptr<const SpeakerDiarizationEngineFactory> f) {
  f_.speaker_factory = std::move(f);
  return *this;
}
RecognitionPipelineBuilder& RecognitionPipelineBuilder::speaker_diarization(bool on) {
  f_.speaker_diarization = on;
  return *this;
}
RecognitionPipelineBuilder& RecognitionPipelineBuilder::cpu_only(bool on) {
  f_.cpu_only = on;
  return *this;
}

// Moves the fields out, so the builder cannot be used for a second build: its shared pointers are
// null afterwards, and another call would end with "model_resolver is required" unless they were
// set again.
Task<Result<RecognitionPipeline, PipelineBuildError>> RecognitionPipelineBuilder::build() && {
  return run(std::move(f_));
}

namespace {

// For failures known only as text, which are never blamed on the model files. The overload below
// keeps the flag the engine reported, so the error's type decides which applies.
PipelineBuildError failed(std::string text) { return PipelineBuildError{std::move(text), false}; }
PipelineBuildError failed(TranscribeCoreError e) {
  return PipelineBuildError{std::move(e.message), e.model_file_fault};
}

}  // namespace

// The coroutine owns its fields: the builder may be gone while it runs.
Task<Result<RecognitionPipeline, PipelineBuildError>> RecognitionPipelineBuilder::run(Fields f) {
  using R = Result<RecognitionPipeline, PipelineBuildError>;
  auto resolver = std::move(f.resolver);
  auto vad_factory = std::move(f.vad_factory);
  auto asr_factory = std::move(f.asr_factory);
  auto punctuation_factory = std::move(f.punctuation_factory);
  auto speaker_factory = std::move(f.speaker_factory);
  const AsrEngineType type = f.engine_type;
  const bool cpu_only = f.cpu_only;
  const bool speaker_diarization = f.speaker_diarization;

  // Only the parts that every build needs are checked here. The punctuation and speaker factories
  // are checked later, once it is known that they will be used.
  if (!resolver) co_return R(Err(failed("model_resolver is required")));
  if (!vad_factory) co_return R(Err(failed("vad_engine_factory is required")));
  if (!asr_factory) co_return R(Err(failed("asr_engine_factory is required")));

  // All three file sets are resolved before any engine is created, so a failing lookup does not
  // cost a model load first.
  auto vad_files = resolver->vad_files();
  if (!vad_files) co_return R(Err(failed(std::move(vad_files).error())));
  auto asr_files = resolver->asr_resources();
  if (!asr_files) co_return R(Err(failed(std::move(asr_files).error())));
  auto punctuation_files = resolver->punctuation_files();
  if (!punctuation_files) co_return R(Err(failed(std::move(punctuation_files).error())));

  // Filled stage by stage and returned only at the end; an early return destroys it and drops the
  // engines it already holds.
  RecognitionPipeline p;
  // Awaited directly, because this factory's create is itself asynchronous; the other factories
  // block and go through spawn_blocking.
  auto vad = co_await vad_factory->create(std::move(*vad_files));
  if (!vad) co_return R(Err(failed(std::move(vad).error())));
  p.vad = std::move(*vad);

  // Captures the factory's shared pointer and the files by value, so both stay alive for as long
  // as the pool runs the job.
  auto make_asr = [asr_factory, type, files = std::move(*asr_files), cpu_only]() {
    return asr_factory->create(type, files, cpu_only);
  };
  auto asr = co_await spawn_blocking(std::move(make_asr));
  if (!asr) co_return R(Err(failed(std::move(asr).error())));
  p.asr = std::move(*asr);

  // The Result was checked above, so this tests the optional inside it: no files is a valid answer
  // and selects the passthrough, which needs no factory.
  if (!*punctuation_files) {
    p.punctuation = std::make_shared<PassthroughPunctuation>();
  } else {
    if (!punctuation_factory) co_return R(Err(failed("punctuation_engine_factory is required")));
    auto make_punctuation = [punctuation_factory, files = std::move(**punctuation_files)]() {
      return punctuation_factory->create(files);
    };
    auto punctuation = co_await spawn_blocking(std::move(make_punctuation));
    if (!punctuation) co_return R(Err(failed(std::move(punctuation).error())));
    p.punctuation = std::move(*punctuation);
  }

  if (speaker_diarization) {
    auto dir = resolver->speaker_model_dir();
    if (!dir) co_return R(Err(failed(std::move(dir).error())));
    // Diarization switched on without a speaker folder is not an error: p.speaker stays null and
    // the build succeeds.
    if (*dir) {
      if (!speaker_factory)
        co_return R(Err(failed(
            "speaker_diarization_engine_factory is required when speaker diarization is enabled")));
      auto make_speaker = [speaker_factory, d = **dir]() { return speaker_factory->create(d); };
      auto speaker = co_await spawn_blocking(std::move(make_speaker));
      if (!speaker) co_return R(Err(failed(std::move(speaker).error())));
      p.speaker = std::move(*speaker);
    }
  }
  co_return R(std::move(p));
}

}  // namespace kv::model
