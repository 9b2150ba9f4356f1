// Token decoding of the Paraformer engines: best ids, the bias, the skipped ids,
// the two join rules, and the vocabulary file.
#include "transcribe_core/token_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "asr_test_support.h"

namespace kv {
namespace {

// Logits [1, N, V] whose row n has its maximum at best[n] (score 1, others 0).
LogitsArray one_hot(const std::vector<std::size_t>& best, std::size_t vocab) {
  LogitsArray a;
  a.batch = 1;
  a.rows = best.size();
  a.vocab = vocab;
  a.data.assign(a.rows * vocab, 0.0f);
  // Each id must be below vocab, or the 1 lands in a later row or past the end of the data. With
  // ids {12, 5, 6} and vocab 13 the ones go to places 12, 18 and 32 of 39.
  for (std::size_t r = 0; r < best.size(); ++r) a.data[r * vocab + best[r]] = 1.0f;
  return a;
}

TokenDecoder decoder_of(std::vector<std::string> tokens, std::int32_t bias = 0) {
  TokenDecoder d;
  d.id_to_token = build_vocab_map(std::move(tokens));
  d.predictor_bias = bias;
  return d;
}

// Each text carries its own id, so an expected string such as "t7 t9" shows directly which ids
// were kept.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> t;
  for (std::size_t i = 0; i < n; ++i) t.push_back("t" + std::to_string(i));
  return t;
}

// Ids 0 and 2 are dropped before the places are counted: {2, 7, 0, 9, 2} with count 2 still gives
// two tokens, 7 and 9. An id without a text is different, as it takes one of the places and adds
// nothing.
TEST(TokenDecoder, KeepsTheCountLessTheBiasSkippingIdsZeroAndTwo) {
  struct Case {
    const char* name;
    std::vector<std::size_t> ids;
    std::int64_t count;
    // Subtracted from the count, but never added to it: with count 2 and bias -3 a plain
    // subtraction would give 5 and keep all three ids, while two are expected.
    std::int32_t bias;
    std::string expected;
  } cases[] = {
      {"count 5 bias 1 keeps 4", {3, 4, 5, 6, 7, 8}, 5, 1, "t3 t4 t5 t6"},
      {"count 1 bias 1 keeps none", {3, 4}, 1, 1, ""},
      {"negative bias acts as 0", {3, 4, 5}, 2, -3, "t3 t4"},
      {"ids 0 and 2 skipped", {2, 7, 0, 9, 2}, 2, 0, "t7 t9"},
      {"ids 1 and 3 are eligible", {1, 3}, 2, 0, "t1 t3"},
      {"count beyond the rows keeps all", {5, 6}, 10, 0, "t5 t6"},
      {"negative count as unsigned keeps all", {5, 0, 6}, -1, 0, "t5 t6"},
      {"count 0 keeps none", {5, 6}, 0, 0, ""},
      // id 12 is beyond the 10-entry vocabulary: no text, but it uses a place.
      {"id beyond the vocabulary uses a place", {12, 5, 6}, 2, 0, "t5"},
  };
  for (const auto& c : cases) {
    const auto decoder = decoder_of(numbered(10), c.bias);
    // Wider than the ten tokens, so that id 12 is a real column of the logits but has no text.
    const std::size_t vocab = 13;
    EXPECT_EQ(decode_tokens(decoder, one_hot(c.ids, vocab), c.count), c.expected) << c.name;
  }
}

// A tie goes to the higher index, so the two fives at 4 and 9 give 9. An empty row gives 0.
TEST(TokenDecoder, ArgmaxTakesTheLastOfEqualMaxima) {
  struct Case {
    std::vector<float> row;
    std::size_t expected;
  } cases[] = {
      {{0, 0, 0, 0, 5, 0, 0, 0, 0, 5}, 9},
      {{1, 1, 1}, 2},
      {{3, 1, 2}, 0},
      {{-std::numeric_limits<float>::infinity(), -1.0f}, 1},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(argmax_row(c.row), c.expected);
}

// The data stays empty although three rows are claimed, so reading even one score would be out of
// bounds.
TEST(TokenDecoder, VocabularyOfSizeZeroGivesAnEmptyText) {
  LogitsArray a;
  a.batch = 1;
  a.rows = 3;
  a.vocab = 0;
  EXPECT_EQ(decode_tokens(decoder_of(numbered(5)), a, 3), "");
}

// A trailing "@@" glues a piece to the next one and is dropped even when nothing follows, while a
// single "@" is ordinary text. Where pieces carry the U+2581 mark, the mark itself becomes the
// space and no others are put in, hence " helloworld".
TEST(TokenDecoder, JoinsWordPiecesAndSpaces) {
  const std::string b = "\xE2\x96\x81";  // U+2581
  struct Case {
    std::vector<std::string> texts;
    std::string expected;
  } cases[] = {
      {{"你", "好", "世", "界"}, "你 好 世 界"},
      {{"he@@", "llo", "world"}, "hello world"},
      {{"the", "qu@@"}, "the qu"},
      {{b + "hello", b + "world"}, " hello world"},
      {{b + "hello", "world"}, " helloworld"},
      {{"@@", "a"}, "a"},
      {{"a@@"}, "a"},
      {{"@", "x"}, "@ x"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_token_texts(c.texts), c.expected);
}

TEST(TokenDecoder, DecodesThroughTheVocabulary) {
  const auto d = decoder_of({"<blank>", "<s>", "</s>", "he@@", "llo", "world"});
  // Count 3 reaches the fourth row because the blank in the third takes no place.
  EXPECT_EQ(decode_tokens(d, one_hot({3, 4, 0, 5}, 6), 3), "hello world");
}

TEST(TokenDecoder, LoadsTheVocabularyFileAndRefusesOtherShapes) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* content;                // nullptr: no file
    std::string expected_error_prefix;  // empty: loads
  } cases[] = {
      {"array", "[\"<blank>\", \"a\", \"b\"]\n  \n", ""},
      {"empty array", "[]", ""},
      {"object root", "{\"a\": 1}", "解析 tokens.json 失败: "},
      {"number element", "[\"a\", 5]", "解析 tokens.json 失败: "},
      {"null element", "[\"a\", null]", "解析 tokens.json 失败: "},
      {"trailing data", "[\"a\"] x", "解析 tokens.json 失败: "},
      {"not UTF-8", "[\"\xff\"]", "读取 tokens.json 失败: "},
      {"missing", nullptr, "读取 tokens.json 失败: "},
  };
  for (const auto& c : cases) {
    // The case name becomes the file name, and "array.json" is loaded again after the loop, so
    // renaming that case breaks the later checks.
    const auto path = dir.path() / (std::string(c.name) + ".json");
    if (c.content) testing::write_file(path, c.content);
    auto d = load_token_decoder(path, 2);
    if (c.expected_error_prefix.empty()) {
      ASSERT_TRUE(d) << c.name << ": " << d.error();
      EXPECT_EQ(d->predictor_bias, 2) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().rfind(c.expected_error_prefix, 0), 0u) << c.name << ": " << d.error();
    }
  }
  // A file nested 100,000 levels deep is refused while it is read.
  testing::write_file(dir.path() / "deep.json",
                      std::string(100000, '[') + std::string(100000, ']'));
  auto deep = load_token_decoder(dir.path() / "deep.json", 0);
  ASSERT_FALSE(deep);
  // The file is a single line of brackets, so column 513 is the 513th opening bracket: reading
  // stops there, far before the full depth.
  EXPECT_NE(deep.error().find("recursion limit exceeded at line 1 column 513"), std::string::npos)
      << deep.error();
  auto d = load_token_decoder(dir.path() / "array.json", 0);
  ASSERT_TRUE(d);
  // A token's id is its position in the array, counted from 0.
  EXPECT_EQ(d->id_to_token.size(), 3u);
  EXPECT_EQ(d->id_to_token.at(1), "a");
  EXPECT_EQ(d->id_to_token.at(2), "b");
}

}  // namespace
}  // namespace kv
