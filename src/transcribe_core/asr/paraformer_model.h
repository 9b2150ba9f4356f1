// What the Chinese, English and contextual Paraformer engines share: the front
// end and decoder read from the model folder, the model run that yields token
// scores and a token count, and the final text. Internal to the engines.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "transcribe_core/core_error.h"
#include "transcribe_core/fbank_extractor.h"
#include "transcribe_core/feature_processor.h"
#include "transcribe_core/onnx/onnx_runtime.h"
#include "transcribe_core/resources.h"
#include "transcribe_core/token_decoder.h"

namespace kv::asr {

struct ParaformerFrontEnd {
  FbankExtractor fbank;
  FeatureProcessor lfr_cmvn;
  TokenDecoder decoder;
};

// "config.yaml" (dither 1.0 and the Hamming window whatever it says), "am.mvn"
// and "tokens.json" with predictor_bias (0 when absent), in that order; the first
// loader's text is returned unchanged.
CoreResult<ParaformerFrontEnd> load_paraformer_front_end(const OnnxModelFiles& files);

struct TokenScores {
  LogitsArray logits;        // [B >= 1, N, V], no NaN in batch entry 0
  std::int64_t token_count;  // the first "token_num" value
};

// The texts that differ between the engines' model runs.
struct TokenModelTexts {
  const char* copy_logits;  // "转换 logits 为 Array3 失败: " / "转换 logits 失败: "
};

// Runs the session with "speech" [1, T, D], "speech_lengths" [T] and, when `bias`
// is not empty, "bias_embed" [1, 1, bias.size()]. Blocking; the session runs one
// inference at a time. Faults that would otherwise end the caller (a missing
// output, an empty "token_num", a batch of 0, NaN scores) fail with
// "推理任务失败: ".
CoreResult<TokenScores> run_token_model(const onnx::Session& session, const FeatureMatrix& feats,
                                        std::span<const float> bias, const TokenModelTexts& texts);

// Decodes, trims Unicode white space; an empty result is "未识别到有效文本".
CoreResult<std::string> decode_to_text(const TokenDecoder& decoder, TokenScores scores);

}  // namespace kv::asr
