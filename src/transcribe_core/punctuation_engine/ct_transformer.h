// The CT-Transformer punctuation engine: loading from a model folder
// ("tokens.json", "config.yaml" with model_conf.punc_list, the ONNX model) and
// the punctuation of one text.
//
//   auto engine = kv::load_ct_transformer(kv::punctuation_model_files(dir));
//   if (!engine) return engine.error();       // "读取 tokens.json 失败: ..." etc.
//   auto text = engine->punctuate("你好世界");  // "你好，世界。" (blocking)
//
// A text is cut into words (an ASCII run is one word, every other character a
// word of its own), the words into batches of 20, and the model runs once per
// batch over a window of the words carried over plus the batch. Words up to the
// last predicted sentence end are final, the rest is carried into the next
// window; a window of more than 200 words without one is cut at its rightmost
// comma. The result always ends in a sentence mark.
//
// When the model answers with a class count that differs from the window's word
// count, the whole window is carried on (Warn record); at the last batch such a
// window is output without punctuation, so no word is ever lost.
//
// Threads: the engine is immutable; `punctuate` blocks (model runs) and may be
// called from any number of threads at once; each model run holds the session
// mutex from tensor creation to the end of the argmax. Loading and punctuation
// log at Info/Debug/Trace under kCtTransformerLogTarget.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transcribe_core/core_error.h"
#include "transcribe_core/punctuation_engine/punctuation_engine.h"
#include "transcribe_core/resources.h"

namespace kv::onnx {
class Session;
}

namespace kv {

inline constexpr const char* kCtTransformerLogTarget =
    "kestrovale_lib::transcribe_core::punctuation_engine::ct_transformer";

class CtTransformer final : public PunctuationEngine {
 public:
  CtTransformer(std::vector<std::string> input_names, std::vector<std::string> output_names,
                std::shared_ptr<const onnx::Session> session,
                std::unordered_map<std::string, std::int32_t> vocab,
                std::vector<std::string> punc_texts);

  // Blocking; see the file comment.
  TextResult<std::string> punctuate(std::string_view text) const override;

  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  const std::unordered_map<std::string, std::int32_t>& vocab() const { return vocab_; }
  // Class id (position in punc_list) to its text.
  const std::vector<std::string>& punc_texts() const { return punc_texts_; }

 private:
  // One model run over `ids`: one class id per row of the logits.
  TextResult<std::vector<std::uint64_t>> run_punc_model(std::span<const std::int32_t> ids) const;

  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::shared_ptr<const onnx::Session> session_;
  std::shared_ptr<std::mutex> session_mutex_;
  std::unordered_map<std::string, std::int32_t> vocab_;
  std::vector<std::string> punc_texts_;
};

// Reads the three files and creates the session (2 intra-op threads) on the
// calling thread. Fails with "读取 tokens.json 失败: ", "解析 tokens.json 失败: ",
// "读取 config.yaml 失败: ", "解析 config.yaml 失败: ", "标点模型文件不存在: <path>",
// "创建 Session Builder 失败: ", "设置线程数失败: " or "加载标点模型失败: ", each
// followed by the cause; model_file_fault is set when the failure lies in the
// files (a vocabulary, configuration or model file missing, unreadable or refused).
CoreResult<CtTransformer> load_ct_transformer(PunctuationModelFiles files);

// The steps of a punctuation call, for tests.
namespace ct_transformer {

inline constexpr std::size_t kBatchSize = 20;
inline constexpr std::size_t kCacheLimit = 200;

struct Word {
  std::string text;
  bool space_before = false;  // began a new whitespace-separated piece after an earlier word
  friend bool operator==(const Word&, const Word&) = default;
};

std::vector<Word> split_words(std::string_view text);
std::vector<std::vector<Word>> split_into_batches(const std::vector<Word>& words,
                                                  std::size_t batch_size);
// The position of "。" in punc_texts, else 3.
std::uint64_t period_id(std::span<const std::string> punc_texts);
// One class id per row of a rows x cols matrix (ties and NaN go to the later index).
std::vector<std::uint64_t> row_argmax(std::span<const float> values, std::size_t rows,
                                      std::size_t cols);
// Where a window may be cut: the rightmost "。"/"？" in positions n-2..2, else (when
// n > cache_limit) the rightmost "，" there, else none.
std::optional<std::size_t> find_sentence_boundary(std::span<const std::string> punc_texts,
                                                  std::span<const std::uint64_t> punc_ids,
                                                  std::size_t cache_limit);
// A word without an id (none) gets no punctuation.
std::string join_words_with_punctuation(std::span<const std::string> punc_texts,
                                        std::span<const Word> words,
                                        std::span<const std::optional<std::uint64_t>> ids);
std::string ensure_sentence_end(std::span<const std::string> punc_texts, std::string text,
                                std::uint64_t period_id);
// Any character below U+0080, or an alphabetic/numeric one outside the
// unspaced scripts (CJK, kana, Thai, Lao, Myanmar, Khmer).
bool is_spaced_script_char(char32_t c);

}  // namespace ct_transformer
}  // namespace kv
