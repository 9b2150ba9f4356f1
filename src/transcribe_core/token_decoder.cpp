/*
 * Loads a token vocabulary and turns model scores into text. On loading, the file is read, parsed
 * as an array of strings and turned into a map from array position to text, with the first failure
 * passed up as a message. On decoding, decode_tokens takes the best id of each row, filters the
 * ids, looks up their texts and lets join_token_texts choose the spacing. The functions share no
 * mutable state; the decoder is just read while decoding.
 */
#include "transcribe_core/token_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/log.h"
#include "transcribe_core/asr/debug_text.h"
#include "transcribe_core/config_loader.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::token_decoder";
constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581

// Names the JSON type for the error messages of parse_token_list; integers and floats alike are
// reported as "number".
std::string_view json_kind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::string:
      return "string";
    default:
      return "number";
  }
}

template <class Ids>
std::string first_ids(const Ids& ids, std::size_t n) {
  // Clamped so that begin() + n never passes the end of a short list.
  n = std::min(n, ids.size());
  return asr::debug_list(std::vector<std::uint64_t>(ids.begin(), ids.begin() + n));
}

}  // namespace

std::string replace_word_boundaries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    // A byte search is enough: in valid UTF-8 this three-byte sequence cannot match in the middle
    // of another character.
    const std::size_t pos = text.find(kWordBoundary, start);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(start, pos - start));
    out.push_back(' ');
    start = pos + kWordBoundary.size();
  }
  out.append(text.substr(start));
  return out;
}

TextResult<std::vector<std::string>> parse_token_list(const std::string& json_text) {
  auto parsed = parse_json_bounded(json_text);
  if (!parsed) return Err(std::move(parsed).error().message);
  const nlohmann::json root = std::move(*parsed);
  if (!root.is_array()) {
    return Err(fmt::format("invalid type: {}, expected a sequence of strings", json_kind(root)));
  }
  std::vector<std::string> tokens;
  tokens.reserve(root.size());
  // An element's position becomes its token id, so a wrong element fails the whole list; skipping
  // it would shift the ids of those after it.
  for (std::size_t i = 0; i < root.size(); ++i) {
    const auto& item = root[i];
    if (!item.is_string()) {
      return Err(
          fmt::format("invalid type: {} at element {}, expected a string", json_kind(item), i));
    }
    tokens.push_back(item.get<std::string>());
  }
  return tokens;
}

TextResult<std::vector<std::string>> load_token_list(const std::filesystem::path& path) {
  auto text = config_loader::read_utf8_file(path);
  if (!text) return Err("读取 tokens.json 失败: " + text.error());
  auto tokens = parse_token_list(*text);
  if (!tokens) return Err("解析 tokens.json 失败: " + tokens.error());
  return tokens;
}

// Taken by value so that the texts can be moved into the map instead of copied.
std::unordered_map<std::uint64_t, std::string> build_vocab_map(std::vector<std::string> tokens) {
  std::unordered_map<std::uint64_t, std::string> map;
  map.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) map.emplace(i, std::move(tokens[i]));
  return map;
}

TextResult<TokenDecoder> load_token_decoder(const std::filesystem::path& path,
                                            std::int32_t predictor_bias) {
  KV_DEBUG(kTarget, "加载 tokens.json: {}", log::cut(asr::quoted_path(path)));
  auto tokens = load_token_list(path);
  if (!tokens) return Err(std::move(tokens).error());
  KV_DEBUG(kTarget, "Token 词表加载成功，大小: {}", tokens->size());
  TokenDecoder decoder;
  decoder.id_to_token = build_vocab_map(std::move(*tokens));
  decoder.predictor_bias = predictor_bias;
  return decoder;
}

std::size_t argmax_row(std::span<const float> row) {
  if (row.empty()) return 0;
  std::size_t best = 0;
  float best_value = row[0];
  for (std::size_t i = 1; i < row.size(); ++i) {
    // With >= a later equal value takes over: the row 1, 3, 3 gives index 2.
    if (row[i] >= best_value) {
      best_value = row[i];
      best = i;
    }
  }
  return best;
}

std::string join_token_texts(const std::vector<std::string>& texts) {
  // One boundary mark in any text switches the whole result to plain concatenation, in which "@@"
  // has no special meaning.
  const bool word_pieces = std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find(kWordBoundary) != std::string::npos;
  });
  std::string out;
  if (word_pieces) {
    for (const auto& t : texts) out += replace_word_boundaries(t);
    return out;
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    // "@@" marks a piece continued by the next text, so it is cut off and no space follows:
    // "hel@@", "lo", "you" become "hello you".
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, "@@") == 0) {
      out.append(t, 0, t.size() - 2);
      continue;
    }
    out += t;
    if (i + 1 < texts.size()) out.push_back(' ');
  }
  return out;
}

std::string decode_tokens(const TokenDecoder& decoder, LogitsArray logits,
                          std::int64_t token_count) {
  std::vector<std::uint64_t> ids;
  ids.reserve(logits.rows);
  for (std::size_t r = 0; r < logits.rows; ++r) ids.push_back(argmax_row(logits.row(r)));
  logits.data = {};
  KV_TRACE(kTarget, "解码得到 {} 个 token IDs", ids.size());
  KV_TRACE(kTarget, "前10个 token IDs: {}", first_ids(ids, 10));

  const std::uint64_t bias = static_cast<std::uint64_t>(std::max(decoder.predictor_bias, 0));
  const std::uint64_t count = static_cast<std::uint64_t>(token_count);
  // A count of 12 with a bias of 1 keeps 11 ids. The comparison comes first because the unsigned
  // subtraction would wrap when the bias is larger.
  const std::uint64_t keep = count > bias ? count - bias : 0;
  std::size_t kept = 0;
  // Compacts ids in place; kept never exceeds i, so no unread id is overwritten. Skipped ids do
  // not use up the limit: 5, 0, 7, 2, 9 with keep 2 leaves 5, 7.
  for (std::size_t i = 0; i < ids.size() && kept < keep; ++i) {
    if (ids[i] == 0 || ids[i] == 2) continue;
    ids[kept++] = ids[i];
  }
  ids.resize(kept);
  KV_TRACE(kTarget, "过滤后剩余 {} 个有效 tokens", ids.size());
  KV_TRACE(kTarget, "前10个有效 token IDs: {}", first_ids(ids, 10));

  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (auto id : ids) {
    auto it = decoder.id_to_token.find(id);
    // An id without a vocabulary entry adds no text and is passed over without an error.
    if (it != decoder.id_to_token.end()) texts.push_back(it->second);
  }
  std::string text = join_token_texts(texts);
  KV_DEBUG(kTarget, "解码完成，文本长度: {}", text.size());
  return text;
}

}  // namespace kv
