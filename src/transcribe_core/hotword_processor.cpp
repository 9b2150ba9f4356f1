/*
 * Builds two lookup tables, token text to position and word to pieces text, from two files.
 * load_hotword_processor reads the token list first and the dictionary second, and the first
 * failure ends the load without a partial result. parse_seg_dict cuts the dictionary text into
 * lines and relies on collect_pieces to split each one at its tabs.
 */
#include "transcribe_core/hotword_processor.h"

#include "base/log.h"
#include "transcribe_core/config_loader.h"
#include "transcribe_core/token_decoder.h"

namespace kv {
namespace {
constexpr const char* kTarget = "kestrovale_lib::transcribe_core::hotword_processor";
}

// The result has one field more than the line has tabs, so it is never empty: "" gives one empty
// field and "a\tb\t" gives "a", "b" and "".
std::vector<std::string> collect_pieces(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

std::unordered_map<std::string, std::string> parse_seg_dict(const std::string& text) {
  std::unordered_map<std::string, std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Computed while end can still be npos; once end is clamped to the text size, a final line
    // without a newline would look like one that has it.
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = next;
    auto fields = collect_pieces(line);
    if (fields.size() < 2) continue;
    entries.insert_or_assign(std::move(fields[0]), std::move(fields[1]));
  }
  return entries;
}

TextResult<HotwordProcessor> load_hotword_processor(const std::filesystem::path& tokens_path,
                                                    const std::filesystem::path& seg_dict_path) {
  KV_INFO(kTarget, "初始化热词处理器");
  auto tokens = load_token_list(tokens_path);
  if (!tokens) return Err(std::move(tokens).error());
  HotwordProcessor hp;
  hp.token_ids.reserve(tokens->size());
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    hp.token_ids.insert_or_assign(std::move((*tokens)[i]), static_cast<std::uint64_t>(i));
  }
  // Counts distinct texts, which is less than the list length when a token repeats.
  KV_DEBUG(kTarget, "加载词表完成，共 {} 个 token", hp.token_ids.size());

  auto text = config_loader::read_utf8_file(seg_dict_path);
  if (!text) return Err("读取 seg_dict 失败: " + text.error());
  hp.word_pieces = parse_seg_dict(*text);
  KV_DEBUG(kTarget, "加载 seg_dict 完成，共 {} 个词条", hp.word_pieces.size());
  return hp;
}

}  // namespace kv
