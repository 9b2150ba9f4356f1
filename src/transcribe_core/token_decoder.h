// Turns a Paraformer model's token scores into text: the vocabulary of the
// model folder's "tokens.json" and the `predictor_bias` of its "config.yaml".
//
//   auto dec = kv::load_token_decoder(dir / "tokens.json",
//   cfg.model_conf.predictor_bias_or_default()); if (!dec) return dec.error();                  //
//   "读取 tokens.json 失败: ..." / "解析 ..." std::string text = kv::decode_tokens(*dec,
//   std::move(logits), token_count);
//
// Decoding picks each position's best id (the last maximum wins a tie), keeps
// token_count - max(bias, 0) ids other than 0 and 2, looks their texts up and
// joins them: with a "▁" anywhere the texts are concatenated ("▁" -> " "),
// otherwise a text ending in "@@" joins the next one and the others are
// separated by one space. Decoding never fails. A decoder is immutable after
// loading and may be shared between threads without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transcribe_core/core_error.h"

namespace kv {

// A dense [batch, rows, vocab] array of 32-bit floats, row-major.
struct LogitsArray {
  std::vector<float> data;
  std::size_t batch = 0;
  std::size_t rows = 0;
  std::size_t vocab = 0;

  // Row r of batch entry 0 (requires batch >= 1 and r < rows).
  std::span<const float> row(std::size_t r) const { return {data.data() + r * vocab, vocab}; }
};

struct TokenDecoder {
  std::unordered_map<std::uint64_t, std::string> id_to_token;
  std::int32_t predictor_bias = 0;  // below 0 acts as 0
};

// The texts of a "tokens.json" file (a JSON array of strings, nothing but white
// space after it): "读取 tokens.json 失败: " + the OS's or UTF-8 check's
// description, or "解析 tokens.json 失败: " + the JSON reader's.
TextResult<std::vector<std::string>> load_token_list(const std::filesystem::path& path);
// The parse step alone: the texts, or the JSON reader's description.
TextResult<std::vector<std::string>> parse_token_list(const std::string& json_text);

TextResult<TokenDecoder> load_token_decoder(const std::filesystem::path& path,
                                            std::int32_t predictor_bias);
std::unordered_map<std::uint64_t, std::string> build_vocab_map(std::vector<std::string> tokens);

// Index of the largest value; the last one wins a tie; 0 for an empty row. A NaN
// never compares larger (the engines refuse scores holding NaN before decoding).
std::size_t argmax_row(std::span<const float> row);

// Reads batch entry 0 only; `logits.batch` must be at least 1 (the engines
// check it). `token_count` is the model's first "token_num" value.
std::string decode_tokens(const TokenDecoder& decoder, LogitsArray logits,
                          std::int64_t token_count);

// Every "▁" (U+2581) replaced by one space.
std::string replace_word_boundaries(std::string_view text);

// The join step alone, over the looked-up texts in order.
std::string join_token_texts(const std::vector<std::string>& texts);

}  // namespace kv
