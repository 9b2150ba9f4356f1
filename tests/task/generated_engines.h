// The engines of the task tests: the generated models (scripted detector,
// Paraformer, CT-Transformer, CAM++) with real ONNX Runtime, a shared runtime,
// a tone, and a recogniser with a fixed answer for what the generated models
// cannot say (punctuation only, numbers to normalise).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "model/recognition_pipeline.h"
#include "runtime/runtime.h"
#include "test_models/test_models.h"
#include "transcribe_core/asr/asr_engine.h"
#include "transcribe_core/punctuation_engine/ct_transformer.h"
#include "transcribe_core/resources.h"
#include "transcribe_core/speaker_diarization/campplus.h"

namespace kv {

inline Runtime& runtime() {
  static Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 2});
  return rt;
}

inline AudioBuffer tone(std::uint64_t ms) {
  std::vector<float> s(ms * 16);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  return *new_audio_buffer(std::move(s), 16000, 1);
}

inline std::shared_ptr<const VadEngine> load_vad(const std::string& folder) {
  testing::install_test_onnx_runtime();
  auto e = runtime().block_on(
      DefaultVadEngineFactory().create(vad_model_files(testing::test_model_dir(folder))));
  EXPECT_TRUE(e) << folder;
  return e ? *e : nullptr;
}

inline model::RecognitionPipeline load_engines(bool with_speaker) {
  testing::install_test_onnx_runtime();
  model::RecognitionPipeline e;
  e.vad = load_vad("vad_scripted_range");
  auto asr = DefaultAsrEngineFactory().create(
      AsrEngineType::of(AsrEngineType::Kind::ParaformerChinese),
      asr_model_files(testing::test_model_dir("paraformer_zh")), true);
  EXPECT_TRUE(asr);
  if (asr) e.asr = *asr;
  auto punct =
      load_ct_transformer(punctuation_model_files(testing::test_model_dir("punc_ct_transformer")));
  EXPECT_TRUE(punct);
  if (punct) e.punctuation = std::make_shared<CtTransformer>(std::move(*punct));
  if (with_speaker) {
    auto sp = diarization::load_campplus(
        (testing::test_model_dir("campplus") / "campplus_cn.onnx").string());
    EXPECT_TRUE(sp);
    if (sp) e.speaker = *sp;
  }
  return e;
}

// Loaded once per binary: the engines are immutable and shared.
inline model::RecognitionPipeline engines(bool with_speaker) {
  static const model::RecognitionPipeline plain = load_engines(false);
  static const model::RecognitionPipeline speaker = load_engines(true);
  return with_speaker ? speaker : plain;
}

// A recogniser whose every answer is `text`.
class FixedAsr : public AsrEngine {
 public:
  explicit FixedAsr(std::string text) : text_(std::move(text)) {}
  AsrEngineType engine_type() const override { return AsrEngineType::custom("fixed"); }
  AudioSpec audio_spec() const override { return {16000, 1}; }
  std::optional<std::size_t> max_input_samples() const override { return std::nullopt; }
  bool needs_reload() const override { return false; }
  CoreResult<std::string> transcribe(const AudioBuffer&, TranscribeLanguage) const override {
    return text_;
  }

 private:
  std::string text_;
};

}  // namespace kv
