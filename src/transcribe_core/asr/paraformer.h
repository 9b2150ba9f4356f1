// The Chinese and English Paraformer engines: one design over a large
// non-autoregressive Paraformer model, which maps a whole utterance's LFR
// features to token scores and a token count in one run.
//
//   auto engine = kv::load_paraformer_chinese(kv::asr_model_files(dir));
//   if (!engine) return engine.error();      // the failing loader's text
//   auto text = (*engine)->transcribe(audio_16k_mono, kv::TranscribeLanguage::Auto);
//
// The two differ only in their engine type, their name in the wrong-format text
// and their load record. The language argument is ignored (each model knows one
// language). Blocking, thread-safe, immutable after loading: see asr_engine.h.
#pragma once

#include <memory>
#include <string>

#include "transcribe_core/asr/asr_engine.h"
#include "transcribe_core/resources.h"

namespace kv {

namespace onnx {
class Session;
}
namespace asr {
struct ParaformerFrontEnd;
}

class ParaformerEngine : public AsrEngine {
 public:
  ~ParaformerEngine() override;

  AsrEngineType engine_type() const override { return type_; }
  AudioSpec audio_spec() const override { return {16000, 1}; }
  std::optional<std::size_t> max_input_samples() const override { return std::nullopt; }
  bool needs_reload() const override { return false; }
  // "音频数据为空", the wrong-format text, the filter bank's text, the model run's
  // texts, or "未识别到有效文本" when the decoded text is empty after trimming.
  CoreResult<std::string> transcribe(const AudioBuffer& audio,
                                     TranscribeLanguage language) const override;

 protected:
  ParaformerEngine(AsrEngineType type, const char* name,
                   std::unique_ptr<asr::ParaformerFrontEnd> front_end,
                   std::shared_ptr<const onnx::Session> session);

 private:
  AsrEngineType type_;
  const char* name_;
  std::unique_ptr<asr::ParaformerFrontEnd> front_end_;
  std::shared_ptr<const onnx::Session> session_;
};

class ParaformerChineseEngine final : public ParaformerEngine {
 public:
  ParaformerChineseEngine(std::unique_ptr<asr::ParaformerFrontEnd> f,
                          std::shared_ptr<const onnx::Session> s);
};

class ParaformerEnglishEngine final : public ParaformerEngine {
 public:
  ParaformerEnglishEngine(std::unique_ptr<asr::ParaformerFrontEnd> f,
                          std::shared_ptr<const onnx::Session> s);
};

// Reads config.yaml, am.mvn, tokens.json, tests that the model file exists
// ("模型文件不存在: " + quoted path) and creates the session with
// default_intra_threads() threads. The first failure's text; no engine then.
CoreResult<std::shared_ptr<ParaformerChineseEngine>> load_paraformer_chinese(
    const OnnxModelFiles& files);
CoreResult<std::shared_ptr<ParaformerEnglishEngine>> load_paraformer_english(
    const OnnxModelFiles& files);

}  // namespace kv
