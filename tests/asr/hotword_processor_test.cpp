// The contextual model's hotword tables: "seg_dict" lines and the vocabulary.
#include "transcribe_core/hotword_processor.h"

#include <gtest/gtest.h>

#include "asr_test_support.h"

namespace kv {
namespace {

using Map = std::unordered_map<std::string, std::string>;

// Covers the two tables behind hotwords: the word-to-pieces map parsed from seg_dict text, and the
// token-to-id map built from tokens.json. The first test feeds parse_seg_dict directly with
// strings; the others go through load_hotword_processor, which reads both files and returns either
// the filled tables or an error text.
TEST(HotwordProcessor, ReadsSegDictLines) {
  struct Case {
    const char* name;
    std::string text;
    Map expected;
  } cases[] = {
      {"pieces keep their spaces", "你好\t你 好\n", {{"你好", "你 好"}}},
      {"CR LF is one line end", "世界\t世 界\r\n", {{"世界", "世 界"}}},
      {"last line without an end", "a\tb", {{"a", "b"}}},
      {"line without a tab adds nothing", "no tab\n\t\n", {{"", ""}}},
      {"further fields ignored", "abc\ta b c\textra\n", {{"abc", "a b c"}}},
      {"later line wins", "w\tone\nw\ttwo\n", {{"w", "two"}}},
      {"nothing trimmed", " w \t p \n", {{" w ", " p "}}},
      {"empty text", "", {}},
  };
  // A line holding just a tab still counts as an entry, with an empty key and an empty value,
  // while a line without a tab is skipped.
  for (const auto& c : cases) EXPECT_EQ(parse_seg_dict(c.text), c.expected) << c.name;
}

TEST(HotwordProcessor, LoadsTheContextualModelFolder) {
  const auto dir = testing::test_model_dir("paraformer_contextual");
  auto hp = load_hotword_processor(dir / "tokens.json", dir / "seg_dict");
  ASSERT_TRUE(hp) << hp.error();
  EXPECT_EQ(hp->word_pieces, (Map{{"你好", "你 好"}, {"世界", "世 界"}, {"abc", "a b c"}}));
  EXPECT_EQ(hp->token_ids.size(), 8u);
  // A token's id is its zero-based position in the tokens.json array.
  EXPECT_EQ(hp->token_ids.at("你"), 3u);
  EXPECT_EQ(hp->token_ids.at("<unk>"), 7u);
}

TEST(HotwordProcessor, LaterTokenPositionWinsAndFailuresHaveTheirTexts) {
  testing::TempDir dir;
  testing::write_file(dir / "tokens.json", "[\"a\", \"b\", \"a\"]");
  testing::write_file(dir / "seg_dict", "a\tb\n");
  auto hp = load_hotword_processor(dir / "tokens.json", dir / "seg_dict");
  ASSERT_TRUE(hp) << hp.error();
  // "a" stands at positions 0 and 2, and the later one overwrites the first.
  EXPECT_EQ(hp->token_ids.at("a"), 2u);

  auto no_dict = load_hotword_processor(dir / "tokens.json", dir / "missing");
  ASSERT_FALSE(no_dict);
  EXPECT_EQ(no_dict.error().rfind("读取 seg_dict 失败: ", 0), 0u) << no_dict.error();
  // An empty object is valid JSON, so this fails on its shape: the tokens must form an array.
  testing::write_file(dir / "bad.json", "{}");
  auto bad = load_hotword_processor(dir / "bad.json", dir / "seg_dict");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("解析 tokens.json 失败: ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace kv
