// The hotword tables of the contextual Paraformer: token text -> id from
// "tokens.json" and word -> pieces text from "seg_dict".
//
//   auto hp = kv::load_hotword_processor(dir / "tokens.json", dir / "seg_dict");
//   if (!hp) return hp.error();        // "读取 seg_dict 失败: ..." and the like
//
// "seg_dict" is UTF-8 text, one entry per line ("\r\n" or "\n"; a last line
// without an end counts): the word, a tab, the pieces text (taken as it stands,
// inner spaces kept); further tab-separated fields are ignored and a line without
// a tab is skipped. A later line (or a later token position) wins. Immutable after
// loading; share freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "transcribe_core/core_error.h"

namespace kv {

struct HotwordProcessor {
  std::unordered_map<std::string, std::uint64_t> token_ids;
  std::unordered_map<std::string, std::string> word_pieces;
};

TextResult<HotwordProcessor> load_hotword_processor(const std::filesystem::path& tokens_path,
                                                    const std::filesystem::path& seg_dict_path);

// The tab-separated fields of one line (without its line end).
std::vector<std::string> collect_pieces(const std::string& line);
// The entries of a whole "seg_dict" text.
std::unordered_map<std::string, std::string> parse_seg_dict(const std::string& text);

}  // namespace kv
