// The contextual Chinese Paraformer: the Chinese Paraformer whose model takes a
// third input, "bias_embed", an embedding of hotwords. The engine starts without
// hotwords and offers no way to add any, so every run sends an all-zero
// [1, 1, 512] bias; the hotword encoder ("model_eb*.onnx", one intra-op thread)
// and the hotword tables are loaded and kept but never used.
//
//   auto engine = kv::load_paraformer_contextual(kv::contextual_model_files(dir));
//   auto text = (*engine)->transcribe(audio_16k_mono, kv::TranscribeLanguage::Auto);
//
// The language argument is ignored. Blocking, thread-safe, immutable after
// loading: see asr_engine.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transcribe_core/asr/asr_engine.h"
#include "transcribe_core/hotword_processor.h"
#include "transcribe_core/resources.h"

namespace kv {

namespace onnx {
class Session;
}
namespace asr {
struct ParaformerFrontEnd;
}

inline constexpr std::size_t kContextualBiasWidth = 512;

class ParaformerContextualEngine final : public AsrEngine {
 public:
  ParaformerContextualEngine(std::unique_ptr<asr::ParaformerFrontEnd> front_end,
                             HotwordProcessor hotwords,
                             std::shared_ptr<const onnx::Session> session,
                             std::shared_ptr<const onnx::Session> hotword_session);
  ~ParaformerContextualEngine() override;

  AsrEngineType engine_type() const override {
    return AsrEngineType::of(AsrEngineType::Kind::ParaformerContextual);
  }
  AudioSpec audio_spec() const override { return {16000, 1}; }
  std::optional<std::size_t> max_input_samples() const override { return std::nullopt; }
  bool needs_reload() const override { return false; }
  CoreResult<std::string> transcribe(const AudioBuffer& audio,
                                     TranscribeLanguage language) const override;

  const HotwordProcessor& hotwords() const { return hotwords_; }
  // The [1, 512] bias every run sends (all zero: no hotwords).
  const std::vector<float>& cached_bias() const { return cached_bias_; }

 private:
  std::unique_ptr<asr::ParaformerFrontEnd> front_end_;
  HotwordProcessor hotwords_;
  std::shared_ptr<const onnx::Session> session_;
  std::shared_ptr<const onnx::Session> hotword_session_;
  // Immutable after loading, so runs read it without a lock.
  std::vector<float> cached_bias_;
};

// Loading order and texts: config.yaml, am.mvn, tokens.json; "Contextual ASR 缺少
// extra 路径配置"; "Contextual ASR 缺少 seg_dict 路径"; the hotword tables; "主模型文件不存在: "
// + quoted path; the main session ("创建 backbone Session 失败: ", "设置线程数失败: ",
// "加载 backbone 模型失败: "); "Contextual ASR 缺少热词编码器路径"; "热词编码器文件不存在: " +
// quoted path; the encoder session ("创建 eb Session 失败: ", "设置线程数失败: ",
// "加载热词编码器失败: ").
CoreResult<std::shared_ptr<ParaformerContextualEngine>> load_paraformer_contextual(
    const OnnxModelFiles& files);

}  // namespace kv
