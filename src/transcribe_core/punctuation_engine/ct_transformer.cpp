/*
 * Loads a token table, a list of punctuation marks and an ONNX session, then uses them to put
 * punctuation into text. The text is split into words and batches, and the model sees a window
 * made of the words held back so far plus the next batch. A window before the last is released
 * only up to a sentence boundary; the rest is carried on, so a sentence cut by a batch edge is
 * judged again with more context. After the last window the released words are joined with their
 * marks, and the end of the text is closed.
 */
#include "transcribe_core/punctuation_engine/ct_transformer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/log.h"
#include "transcribe_core/config_loader.h"
#include "transcribe_core/onnx/onnx_runtime.h"
#include "base/debug_quoted.h"
#include "transcribe_core/punctuation_engine/char_props.h"

namespace kv {
namespace {

constexpr const char* kTarget = kCtTransformerLogTarget;
constexpr int kIntraOpThreads = 2;

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

std::string debug_words(std::span<const ct_transformer::Word> words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("Word {{ text: {}, space_before: {} }}", debug_quoted(words[i].text),
                       words[i].space_before);
  }
  return out + "]";
}

std::string debug_optional(std::optional<std::size_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Ids come from the model or from a fallback, so one past the end of the list is possible and
// gives null, which each caller has to handle. The pointer goes into punc_texts and is valid only
// as long as that list.
const std::string* punc_text(std::span<const std::string> punc_texts, std::uint64_t id) {
  return id < punc_texts.size() ? &punc_texts[id] : nullptr;
}

bool in_range(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

TextResult<std::unordered_map<std::string, std::int32_t>> load_vocab(
    const std::filesystem::path& path) {
  auto text = config_loader::read_utf8_file(path);
  if (!text) return Err("读取 tokens.json 失败: " + text.error());
  auto parsed = parse_json_bounded(*text);
  if (!parsed) return Err("解析 tokens.json 失败: " + parsed.error().message);
  const nlohmann::json doc = std::move(*parsed);
  if (!doc.is_array()) {
    return Err(fmt::format("解析 tokens.json 失败: invalid type: {}, expected a sequence",
                           doc.type_name()));
  }
  // A token's id is its index in the array, kept as int32 because that is the element type fed to
  // the model. The size is checked here so that the cast in the loop cannot overflow.
  if (doc.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return Err(std::string("解析 tokens.json 失败: too many tokens"));
  }
  std::unordered_map<std::string, std::int32_t> vocab;
  vocab.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (!doc[i].is_string()) {
      return Err(
          fmt::format("解析 tokens.json 失败: invalid type: {} at index {}, expected a string",
                      doc[i].type_name(), i));
    }
    vocab[doc[i].get<std::string>()] = static_cast<std::int32_t>(i);  // later duplicates win
  }
  return vocab;
}

}  // namespace

// ------------------------------------------------------------------ loading

CtTransformer::CtTransformer(std::vector<std::string> input_names,
                             std::vector<std::string> output_names,
                             std::shared_ptr<const onnx::Session> session,
                             std::unordered_map<std::string, std::int32_t> vocab,
                             std::vector<std::string> punc_texts)
    : input_names_(std::move(input_names)),
      output_names_(std::move(output_names)),
      session_(std::move(session)),
      session_mutex_(std::make_shared<std::mutex>()),
      vocab_(std::move(vocab)),
      punc_texts_(std::move(punc_texts)) {}

// Loads tokens, configuration and model in that order and returns at the first failure. The
// session is created on the process-wide runtime, so one has to be installed before this call.
CoreResult<CtTransformer> load_ct_transformer(PunctuationModelFiles files) {
  KV_INFO(kTarget, "==================== 初始化标点符号引擎 ====================");
  auto vocab = load_vocab(files.tokens_path);
  if (!vocab) return model_file_error(std::move(vocab).error());
  KV_INFO(kTarget, "字符词表大小: {}", vocab->size());

  KV_INFO(kTarget, "加载标点配置文件: {}", log::cut(files.config_path.string()));
  auto config = config_loader::load_punc_config(files.config_path);
  if (!config) return model_file_error(std::move(config).error());
  std::vector<std::string> punc_texts = std::move(config->model_conf.punc_list);
  KV_TRACE(kTarget, "标点列表: {}", debug_list(punc_texts));
  KV_INFO(kTarget, "标点类别数: {}", punc_texts.size());

  std::error_code ec;
  const auto status = std::filesystem::status(files.model_path, ec);
  // Gives a missing model its own message before the runtime is asked to open it. A status that
  // cannot be read, for example behind a directory without access rights, is reported in the same
  // way.
  if (ec || !std::filesystem::exists(status)) {
    return model_file_error("标点模型文件不存在: " + files.model_path.string());
  }
  KV_INFO(kTarget, "加载 ONNX 模型: {}", log::cut(files.model_path.string()));
  auto session = onnx::Session::create(files.model_path, {.intra_op_threads = kIntraOpThreads});
  if (!session) {
    const auto& e = session.error();
    switch (e.kind) {
      case onnx::OnnxError::Kind::SessionOptions:
        return TranscribeCoreError("创建 Session Builder 失败: " + e.message);
      case onnx::OnnxError::Kind::IntraOpThreads:
        return TranscribeCoreError("设置线程数失败: " + e.message);
      default:
        // Passes on whether the model file itself was refused, as opposed to the runtime or the
        // machine failing.
        return load_error("加载标点模型失败: " + e.message, e.model_file_refused);
    }
  }
  std::vector<std::string> inputs = (*session)->input_names();
  std::vector<std::string> outputs = (*session)->output_names();
  KV_INFO(kTarget, "模型输入名称: {}", debug_list(inputs));
  KV_INFO(kTarget, "模型输出名称: {}", debug_list(outputs));
  KV_INFO(kTarget, "✅ 标点引擎初始化成功");
  // Handing the object over to the result works because its mutex sits behind a shared_ptr; a
  // plain std::mutex member could be neither moved nor copied.
  return CtTransformer(std::move(inputs), std::move(outputs),
                       std::shared_ptr<const onnx::Session>(std::move(*session)), std::move(*vocab),
                       std::move(punc_texts));
}

// --------------------------------------------------------------- the steps

namespace ct_transformer {

// Every character outside ASCII becomes a word of its own, while a run of ASCII stays together:
// "hi你好 ok" gives hi, 你, 好 and ok, of which only ok has space_before set. A byte that is not valid
// UTF-8 also becomes a word, with its original byte kept. White space itself is dropped and
// survives only as that flag.
std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip white space up to the next piece.
    std::size_t next = i;
    if (text::is_white_space(text::next_code_point(text, next))) {
      i = next;
      continue;
    }
    // Only the first word of a piece carries the flag, since emit clears it. The very first piece
    // has none, even when the text starts with white space.
    bool flag = !words.empty();
    std::string pending;
    auto emit = [&](std::string w) {
      words.push_back(Word{std::move(w), flag});
      flag = false;
    };
    while (i < text.size()) {
      const std::size_t start = i;
      const char32_t c = text::next_code_point(text, i);
      if (text::is_white_space(c)) break;
      if (c < 0x80) {
        pending.push_back(static_cast<char>(c));
      } else {
        // The ASCII collected so far has to go out before this character, or the words would
        // change order. The exchange leaves pending empty for ASCII that may follow in the same
        // piece.
        if (!pending.empty()) emit(std::exchange(pending, {}));
        emit(std::string(text.substr(start, i - start)));
      }
    }
    if (!pending.empty()) emit(std::move(pending));
  }
  return words;
}

// Five words with a batch_size of 2 give batches of 2, 2 and 1. An empty list gives one empty
// batch, not none. batch_size must be above zero, or the loop would not advance.
std::vector<std::vector<Word>> split_into_batches(const std::vector<Word>& words,
                                                  std::size_t batch_size) {
  std::vector<std::vector<Word>> batches;
  if (words.size() <= batch_size) {
    batches.push_back(words);
    return batches;
  }
  for (std::size_t i = 0; i < words.size(); i += batch_size) {
    const std::size_t end = std::min(words.size(), i + batch_size);
    batches.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(i),
                         words.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

// Without a 。 in the list the answer is 3, which may lie outside a short list; ensure_sentence_end
// therefore looks the id up through punc_text and has a fallback.
std::uint64_t period_id(std::span<const std::string> punc_texts) {
  for (std::size_t i = 0; i < punc_texts.size(); ++i) {
    if (punc_texts[i] == "。") return i;
  }
  return 3;
}

// Reads values row by row and needs at least rows * cols of them, which run_punc_model checks
// first. On a tie the later column wins: 0.2, 0.7, 0.7 gives 2. With no columns each id is 0.
std::vector<std::uint64_t> row_argmax(std::span<const float> values, std::size_t rows,
                                      std::size_t cols) {
  std::vector<std::uint64_t> ids(rows, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = values.data() + r * cols;
    std::size_t best = 0;
    for (std::size_t k = 1; k < cols; ++k) {
      // A NaN on either side moves on, like ties.
      if (!(row[best] > row[k])) best = k;
    }
    ids[r] = best;
  }
  return ids;
}

// Returns the index of the last word to release. The backward scan starts at n - 2, so a cut
// leaves at least one word behind, and indexes 0 and 1 are not considered. A full stop or question
// mark wins over a comma nearer the end: with a comma at 4 and 。 at 2 in a window of six words,
// the result is 2.
std::optional<std::size_t> find_sentence_boundary(std::span<const std::string> punc_texts,
                                                  std::span<const std::uint64_t> punc_ids,
                                                  std::size_t cache_limit) {
  const std::size_t n = punc_ids.size();
  KV_TRACE(kTarget, "find_sentence_boundary - words数: {}, cache_limit: {}", n, cache_limit);
  std::optional<std::size_t> result;
  // Four words are the least for which n - 2 is a sensible start; with fewer than two the unsigned
  // subtraction would wrap around. p stops at 1, so the decrement cannot wrap either.
  if (n >= 4 && !punc_texts.empty()) {
    std::optional<std::size_t> comma;
    for (std::size_t p = n - 2; p >= 2; --p) {
      const std::string* t = punc_text(punc_texts, punc_ids[p]);
      if (t && (*t == "。" || *t == "？")) {
        KV_TRACE(kTarget, "  找到句号/问号位置: {}", p);
        return p;
      }
      // Going backwards, the first comma met is the last one in the window. Keeping that one
      // releases as many words as possible if the comma has to serve as the cut.
      if (!comma && t && *t == "，") {
        comma = p;
        KV_TRACE(kTarget, "  找到逗号位置: {}", p);
      }
    }
    if (n > cache_limit && comma) {
      result = comma;
      KV_TRACE(kTarget, "  句子过长，在逗号处强制切分: {}", debug_optional(result));
    }
  }
  KV_TRACE(kTarget, "  返回切分位置: {}", debug_optional(result));
  return result;
}

// Decides whether a space beside this character is worth keeping. ASCII, é and 한 give true; 你 and
// カ fall in the ranges below and give false, as does a bracket such as 「, which is not
// alphanumeric.
bool is_spaced_script_char(char32_t c) {
  if (c < 0x80) return true;
  if (!text::is_alphanumeric(c)) return false;
  static constexpr char32_t kUnspaced[][2] = {
      {0x0E00, 0x0EFF}, {0x1000, 0x109F},   {0x1780, 0x17FF},   {0x3040, 0x30FF}, {0x31F0, 0x31FF},
      {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},   {0xA9E0, 0xA9FF},   {0xAA60, 0xAA7F}, {0xF900, 0xFAFF},
      {0xFF66, 0xFF9F}, {0x1B000, 0x1B16F}, {0x20000, 0x323AF},
  };
  for (const auto& r : kUnspaced) {
    if (in_range(c, r[0], r[1])) return false;
  }
  return true;
}

// ids runs parallel to words. A missing entry, an id outside the list, "_" and "<unk>" all leave
// the word without a mark, but the word itself is still written.
std::string join_words_with_punctuation(std::span<const std::string> punc_texts,
                                        std::span<const Word> words,
                                        std::span<const std::optional<std::uint64_t>> ids) {
  std::string out;
  std::optional<char32_t> prev;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    std::string_view mark;
    if (i < ids.size() && ids[i]) {
      if (const std::string* t = punc_text(punc_texts, *ids[i]); t && *t != "_" && *t != "<unk>") {
        mark = *t;
      }
    }
    const auto first = text::first_char(w.text);
    // A space of the input comes back only between two characters of spaced scripts: "hi ok" keeps
    // it, while "hi 你" and "你 好" lose it.
    if (prev && first && w.space_before && is_spaced_script_char(*prev) &&
        is_spaced_script_char(*first)) {
      out.push_back(' ');
    }
    out += w.text;
    out += mark;
    // prev is taken from the word, not from its mark. Thus "hello" marked with ， before "world"
    // gives "hello， world"; the mark is not a spaced script character and would suppress the
    // space.
    prev = text::last_char(w.text);
  }
  return out;
}

// Uses the list's own entry for period_id, or 。 when the id is out of range. A trailing ， or 、 is
// replaced, so 好， becomes 好。, while a text that ends in 。 or ？ is returned as it is.
std::string ensure_sentence_end(std::span<const std::string> punc_texts, std::string text,
                                std::uint64_t period_id) {
  if (text.empty()) return text;
  const std::string* p = punc_text(punc_texts, period_id);
  const std::string period = p ? *p : std::string("。");
  auto ends_with = [&](std::string_view s) {
    return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
  };
  if (ends_with("，") || ends_with("、")) {
    text.resize(text.size() - std::string_view("，").size());  // both are 3 bytes
    return text + period;
  }
  if (ends_with("。") || ends_with("？")) return text;
  return text + period;
}

}  // namespace ct_transformer

// --------------------------------------------------------------- punctuation

TextResult<std::vector<std::uint64_t>> CtTransformer::run_punc_model(
    std::span<const std::int32_t> ids) const {
  // Inputs and outputs are matched by position, whatever the model calls them: the first input
  // takes the word ids, the second their count, and the first output holds the scores.
  if (input_names_.size() < 2) {
    return Err(fmt::format("标点模型输入数量不足: 需要 2 个, 实际 {} 个", input_names_.size()));
  }
  if (output_names_.empty()) return Err(std::string("标点模型没有输出"));
  const std::int32_t n = static_cast<std::int32_t>(ids.size());
  // The tensor views only borrow their data, so this array and the caller's ids have to outlive
  // the run.
  const std::int32_t len[1] = {n};

  // Held until the method returns, so the scores are also read under this lock, which comes on top
  // of the session's own.
  std::lock_guard lock(*session_mutex_);
  const onnx::NamedInput inputs[] = {
      {input_names_[0], onnx::TensorView::i32(ids, {1, static_cast<std::int64_t>(n)})},
      {input_names_[1], onnx::TensorView::i32(len, {1})},
  };
  const std::string& out_name = output_names_[0];
  auto outputs = session_->run(inputs, std::span<const std::string>(&out_name, 1));
  if (!outputs) {
    const auto& e = outputs.error();
    switch (e.kind) {
      case onnx::OnnxError::Kind::CreateTensor:
        return Err(
            (e.subject == input_names_[1] ? "创建 len tensor 失败: " : "创建 text tensor 失败: ") +
            e.message);
      case onnx::OnnxError::Kind::Output:
        return Err(fmt::format("提取 {} 失败: {}", out_name, e.message));
      default:
        return Err("标点模型推理失败: " + e.message);
    }
  }
  // tensor and values point into buffers owned by outputs, which must therefore stay alive until
  // row_argmax has read the scores.
  auto tensor = outputs->get(out_name);
  if (!tensor) return Err(fmt::format("提取 {} 失败: {}", out_name, tensor.error().message));
  auto values = (*tensor)->f32();
  if (!values) return Err(fmt::format("提取 {} 失败: {}", out_name, values.error().message));
  const auto& shape = (*tensor)->shape();
  // Dimension 1 counts the words and dimension 2 the marks: a shape of {1, 20, 6} gives 20 ids,
  // each from 0 to 5.
  if (shape.size() != 3) return Err("punc_logits 维度错误: " + (*tensor)->shape_text());
  if (shape[1] < 0 || shape[2] < 0) {
    return Err("转换 logits 失败: negative dimension in " + (*tensor)->shape_text());
  }
  const auto rows = static_cast<std::size_t>(shape[1]);
  const auto cols = static_cast<std::size_t>(shape[2]);
  // Surplus values are accepted and left unread; with fewer, row_argmax would read past the end of
  // the buffer.
  if (values->size() < rows * cols) {
    return Err(fmt::format("转换 logits 失败: {} values cannot form a {} x {} matrix",
                           values->size(), rows, cols));
  }
  return ct_transformer::row_argmax(*values, rows, cols);
}

// Blank input comes back unchanged, white space included, without a model run. An error from the
// model in any window ends the call, and the words gathered so far are not returned.
TextResult<std::string> CtTransformer::punctuate(std::string_view text) const {
  using namespace ct_transformer;
  if (text::is_blank(text)) return std::string(text);
  KV_DEBUG(kTarget, "==================== 添加标点符号 ====================");
  KV_TRACE(kTarget, "输入文本: {}", log::cut(text));

  const std::vector<Word> words = split_words(text);
  KV_TRACE(kTarget, "总词数: {}", words.size());
  KV_TRACE(kTarget, "分词结果: {}", debug_words(words));
  const auto batches = split_into_batches(words, kBatchSize);
  KV_TRACE(kTarget, "分批数: {}", batches.size());
  const std::uint64_t period = period_id(punc_texts_);

  // Words missing from the vocabulary get the id of "<unk>", else that of "unk", else 0.
  std::int32_t unk_id = 0;
  if (auto it = vocab_.find("<unk>"); it != vocab_.end()) {
    unk_id = it->second;
  } else if (auto it2 = vocab_.find("unk"); it2 != vocab_.end()) {
    unk_id = it2->second;
  }

  // The cached lists hold the words carried to the next window, the output lists those already
  // released. Words and ids are paired by index in both, so a change to one list needs the same
  // change to its partner.
  std::vector<Word> cached_words;
  std::vector<std::int32_t> cached_ids;
  std::vector<Word> output_words;
  std::vector<std::optional<std::uint64_t>> output_ids;

  const std::size_t n_batches = batches.size();
  for (std::size_t b = 0; b < n_batches; ++b) {
    const auto& batch = batches[b];
    const bool last = b + 1 == n_batches;

    // With 5 carried words and a batch of 20 the model sees 25 words, and the carried ones get new
    // marks; those from the earlier run are not kept.
    std::vector<Word> current_words = cached_words;
    current_words.insert(current_words.end(), batch.begin(), batch.end());
    std::vector<std::int32_t> current_ids = cached_ids;
    // words_to_ids of the batch (carried words are not looked up again).
    KV_TRACE(kTarget, "unk_id: {}", unk_id);
    for (const Word& w : batch) {
      auto it = vocab_.find(w.text);
      const std::int32_t id = it != vocab_.end() ? it->second : unk_id;
      if (id == unk_id && w.text != "<unk>") {
        KV_TRACE(kTarget, "  词 '{}' 未找到，使用 unk_id: {}", w.text, unk_id);
      }
      current_ids.push_back(id);
    }
    KV_TRACE(kTarget, "words_to_ids - 输入长度: {}, 输出长度: {}", batch.size(), batch.size());

    KV_TRACE(kTarget, "[{}/{}] 处理词数: {} (含cache: {})", b + 1, n_batches, batch.size(),
             current_words.size());
    KV_TRACE(kTarget, "current_words: {}", debug_words(current_words));
    KV_TRACE(kTarget, "current_ids长度: {}, 内容: [{}]", current_ids.size(),
             fmt::join(current_ids, ", "));
    // run_punc_model narrows the count to int32 for the length tensor, so the size has to be
    // checked before the call.
    if (current_ids.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return Err(fmt::format("创建 text array 失败: {} words exceed the int32 length",
                             current_ids.size()));
    }

    // The result type needs a value before the try block; this placeholder error is replaced by
    // the call. Standard exceptions thrown during the run are turned into errors, so they do not
    // leave this method.
    TextResult<std::vector<std::uint64_t>> run = Err(std::string());
    try {
      run = run_punc_model(current_ids);
    } catch (const std::exception& e) {
      return Err(std::string("标点推理任务失败: ") + e.what());
    }
    if (!run) return Err(std::move(run).error());
    const std::vector<std::uint64_t>& punc_ids = *run;
    KV_TRACE(kTarget, "punc_ids长度: {}, 内容: [{}]", punc_ids.size(), fmt::join(punc_ids, ", "));

    // From here on marks and words are paired by index, so unequal counts would attach marks to
    // the wrong words or read past the end.
    if (punc_ids.size() != current_words.size()) {
      KV_WARN(kTarget, "标点数量({})与词数({})不一致，跳过此批次", punc_ids.size(),
              current_words.size());
      // Keep the words: carry the whole window on, or output it unpunctuated at the end.
      if (!last) {
        cached_words = std::move(current_words);
        cached_ids = std::move(current_ids);
      } else {
        for (auto& w : current_words) {
          output_words.push_back(std::move(w));
          output_ids.emplace_back(std::nullopt);
        }
        cached_words.clear();
        cached_ids.clear();
      }
      continue;
    }

    if (!last) {
      const auto p = find_sentence_boundary(punc_texts_, punc_ids, kCacheLimit);
      if (!p) {
        // The next window grows by another batch. Once it is longer than kCacheLimit words a comma
        // is enough to cut it; with no comma in reach it keeps growing until a boundary or the
        // last batch comes.
        cached_words = std::move(current_words);
        cached_ids = std::move(current_ids);
        KV_TRACE(kTarget, "未找到句子边界，缓存全部 {} 个词到下一批", cached_words.size());
      } else {
        // The word at the boundary goes out with its mark, hence <= here and + 1 below: for 20
        // words and a boundary at 7, eight are released and twelve carried.
        for (std::size_t k = 0; k <= *p; ++k) {
          output_words.push_back(std::move(current_words[k]));
          output_ids.emplace_back(punc_ids[k]);
        }
        cached_words.assign(
            std::make_move_iterator(current_words.begin() + static_cast<std::ptrdiff_t>(*p + 1)),
            std::make_move_iterator(current_words.end()));
        // The ids are cut at the same place as the words, so the next window can reuse them
        // without another lookup.
        cached_ids.assign(current_ids.begin() + static_cast<std::ptrdiff_t>(*p + 1),
                          current_ids.end());
        KV_TRACE(kTarget, "找到句子边界位置: {}, 输出 {} 个词，缓存 {} 个词", *p, *p + 1,
                 cached_words.size());
      }
    } else {
      // No later batch can add context, so the last window is released whole, without a search for
      // a boundary.
      const std::size_t count = current_words.size();
      for (std::size_t k = 0; k < count; ++k) {
        output_words.push_back(std::move(current_words[k]));
        output_ids.emplace_back(punc_ids[k]);
      }
      cached_words.clear();
      cached_ids.clear();
      KV_TRACE(kTarget, "最后一批，输出全部 {} 个词", count);
    }
  }

  std::string joined = join_words_with_punctuation(punc_texts_, output_words, output_ids);
  // Works on the joined text, after the marks are in place, so a comma that the model gave the
  // last word is still turned into a sentence end.
  std::string result = ensure_sentence_end(punc_texts_, std::move(joined), period);
  KV_DEBUG(kTarget, "✅ 标点添加完成: {}", log::cut(result));
  return result;
}

}  // namespace kv
