/*
 * Holds the stages that the Paraformer engines call in turn: building the front end at load time,
 * then for each utterance a model run and the final decoding. The run packs the feature matrix as
 * a batch of one, checks both outputs and returns scores with a count. Those checks come before
 * decoding, so the decoder receives at least one batch entry, a count that was really present and
 * no NaN in the rows it is given.
 */
#include "transcribe_core/asr/paraformer_model.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "transcribe_core/asr/engine_support.h"
#include "transcribe_core/config_loader.h"

namespace kv::asr {

// Each loader's failure is wrapped as a model file error here, so callers pass it on as it is. The
// configuration comes first because the sample rate, mel count, frame stacking values and
// predictor bias are taken from it.
CoreResult<ParaformerFrontEnd> load_paraformer_front_end(const OnnxModelFiles& files) {
  auto cfg = load_model_config(files.config_path);
  if (!cfg) return model_file_error(std::move(cfg).error());
  const auto& fc = cfg->frontend_conf;
  auto fbank =
      new_fbank_extractor(static_cast<float>(fc.fs), fc.n_mels, 1.0f, FbankWindow::Hamming);
  auto lfr = new_feature_processor(files.cmvn_path, fc.lfr_m, fc.lfr_n);
  if (!lfr) return model_file_error(std::move(lfr).error());
  auto decoder = load_token_decoder(files.tokens_path, cfg->model_conf.predictor_bias_or_default());
  if (!decoder) return model_file_error(std::move(decoder).error());
  return ParaformerFrontEnd{std::move(fbank), std::move(*lfr), std::move(*decoder)};
}

CoreResult<TokenScores> run_token_model(const onnx::Session& session, const FeatureMatrix& feats,
                                        std::span<const float> bias, const TokenModelTexts& texts) {
  // The order matters: results are fetched by position below, 0 for the scores and 1 for the
  // count.
  static const std::vector<std::string> kOutputs{"logits", "token_num"};
  KV_TRY_STATUS(require_outputs(session, kOutputs));

  // The matrix becomes a batch of one: 100 rows of 560 columns give "speech" the shape [1, 100,
  // 560] and "speech_lengths" the single value 100.
  const auto t = static_cast<std::int64_t>(feats.rows);
  const auto d = static_cast<std::int64_t>(feats.cols);
  const std::int32_t lengths[1] = {static_cast<std::int32_t>(feats.rows)};
  std::vector<onnx::NamedInput> inputs{
      {"speech", onnx::TensorView::f32(feats.data, {1, t, d})},
      {"speech_lengths", onnx::TensorView::i32(lengths, {1})},
  };
  if (!bias.empty()) {
    inputs.push_back({"bias_embed",
                      onnx::TensorView::f32(bias, {1, 1, static_cast<std::int64_t>(bias.size())})});
  }
  auto outputs = session.run(inputs, kOutputs);
  if (!outputs) {
    return run_failure(
        outputs.error(),
        [](const std::string& input) -> std::string {
          if (input == "speech") return "创建 feats tensor 失败: ";
          if (input == "speech_lengths") return "创建 len tensor 失败: ";
          // The remaining input is "bias_embed", present when the caller gave a bias.
          return "创建 bias tensor 失败: ";
        },
        [](const std::string& output) { return fmt::format("提取 {} 失败: ", output); });
  }

  const onnx::Tensor& logits_t = outputs->at(0);
  auto values = logits_t.f32();
  if (!values) return TranscribeCoreError("提取 logits 失败: " + values.error().message);
  auto logits = rank3_array(logits_t, *values, "logits 维度错误: ", texts.copy_logits);
  if (!logits) return std::move(logits).error();

  const onnx::Tensor& count_t = outputs->at(1);
  auto counts = count_t.i32();
  if (!counts) return TranscribeCoreError("提取 token_num 失败: " + counts.error().message);
  // Guards the read of the first count at the end of the function.
  if (counts->empty()) {
    return TranscribeCoreError(std::string(kInferenceTaskFailed) + "token_num holds no value " +
                               count_t.shape_text());
  }

  // The row scan below reads batch entry 0, so that entry must exist first.
  if (logits->batch == 0) {
    return TranscribeCoreError(std::string(kInferenceTaskFailed) + "logits has no batch entry " +
                               logits_t.shape_text());
  }
  // One NaN anywhere in these rows rejects the whole run, naming the row; infinities pass.
  for (std::size_t r = 0; r < logits->rows; ++r) {
    for (float v : logits->row(r)) {
      if (std::isnan(v)) {
        return TranscribeCoreError(
            fmt::format("{}logits row {} holds NaN", kInferenceTaskFailed, r));
      }
    }
  }
  return TokenScores{std::move(*logits), static_cast<std::int64_t>((*counts)[0])};
}

// Takes the scores by value so that the logits can be moved into the decoder instead of copied.
// Text that is only white space counts as empty and becomes an error.
CoreResult<std::string> decode_to_text(const TokenDecoder& decoder, TokenScores scores) {
  std::string text =
      trim_unicode_whitespace(decode_tokens(decoder, std::move(scores.logits), scores.token_count));
  if (text.empty()) return TranscribeCoreError("未识别到有效文本");
  return text;
}

}  // namespace kv::asr
