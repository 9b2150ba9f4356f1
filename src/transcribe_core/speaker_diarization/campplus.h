// The CAM++ diarization engine: windows of the speech embedded by the speaker
// model, clustered into speakers on the blocking pool, turned into segments and
// every speaker change refined with finer probe embeddings.
//
//   auto engine = kv::diarization::load_campplus("/models/.../campplus_cn.onnx");
//   if (!engine) return engine.error();            // message only, no_speech false
//   std::shared_ptr<const kv::SpeakerDiarizationEngine> shared = std::move(*engine);
//
// The engine keeps only its configuration (always the defaults), its filter-bank
// extractor and its embedder; it changes none of them, so any number of
// diarizations may run at once (their model runs take turns).
#pragma once

#include <memory>
#include <string>

#include "transcribe_core/fbank_extractor.h"
#include "transcribe_core/speaker_diarization/diarization_types.h"
#include "transcribe_core/speaker_diarization/speaker_diarization.h"
#include "transcribe_core/speaker_diarization/speaker_embedder.h"

namespace kv::diarization {

class CampplusDiarizer final : public SpeakerDiarizationEngine {
 public:
  CampplusDiarizer(SpeakerDiarizationConfig config, FbankExtractor extractor,
                   std::shared_ptr<const SpeakerEmbedder> embedder);

  AudioSpec audio_spec() const override;
  Task<CoreResult<std::vector<SpeakerSegment>>> diarize(
      const AudioBuffer& audio, std::span<const SpeechRange> ranges) const override;
  Task<CoreResult<std::vector<SpeakerSegment>>> diarize_with_progress(
      const AudioBuffer& audio, std::span<const SpeechRange> ranges,
      ProgressReporter& reporter) const override;

  const SpeakerDiarizationConfig& config() const { return config_; }
  const FbankExtractor& extractor() const { return extractor_; }
  const std::shared_ptr<const SpeakerEmbedder>& embedder() const { return embedder_; }

 private:
  SpeakerDiarizationConfig config_;
  FbankExtractor extractor_;
  std::shared_ptr<const SpeakerEmbedder> embedder_;
};

// Checks window_ms/hop_ms, fbank_bins and sample_rate, in that order.
CoreStatus validate_diarization_config(const SpeakerDiarizationConfig& config);

// Loads the CAM++ model file at `model_path` with the default configuration.
CoreResult<std::shared_ptr<CampplusDiarizer>> load_campplus(const std::string& model_path);

// The engine over another embedder (the pipeline's and the tests' fakes), with
// the default configuration.
CoreResult<std::shared_ptr<CampplusDiarizer>> make_campplus_diarizer(
    std::shared_ptr<const SpeakerEmbedder> embedder);

// The log-mel features of one window's samples with each bin's mean removed.
CoreResult<FeatureMatrix> speaker_features(const FbankExtractor& extractor,
                                           std::vector<float> samples);

// The whole diarization (the body of diarize_with_progress).
Task<CoreResult<std::vector<SpeakerSegment>>> diarize_speakers(const CampplusDiarizer& engine,
                                                               const AudioBuffer& audio,
                                                               std::span<const SpeechRange> ranges,
                                                               ProgressReporter& reporter);

}  // namespace kv::diarization

#include "transcribe_core/speaker_diarization/refinement.h"

namespace kv::diarization {

// Moves each speaker change of each group to where the probe embeddings put
// it; segments keep their number, speakers and order. Fails only with the
// reporter's error or a probe batch's model error.
Task<CoreStatus> refine_boundaries(std::vector<SpeakerSegment>& segments,
                                   const std::vector<BoundaryGroup>& groups,
                                   const std::vector<SpeakerEmbeddingItem>& items,
                                   const Labels& labels, const AudioBuffer& audio,
                                   const CampplusDiarizer& engine, ProgressReporter& reporter);

}  // namespace kv::diarization
