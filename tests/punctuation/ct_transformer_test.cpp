// CT-Transformer punctuation on the generated stand-in, whose class per word is
// fixed by the word's id: 好 -> "，", 们 -> "。", 吗 -> "？", 的 -> "、", else "_".
#include "transcribe_core/punctuation_engine/ct_transformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "base/log.h"
#include "punctuation_test_support.h"
#include "transcribe_core/punctuation_engine/punctuation_engine.h"

namespace kv {
namespace {

using ct_transformer::Word;
using punct_test::load_model;
using punct_test::repeat;

// The window lengths of the model runs of one call, read from its Trace records.
std::vector<std::size_t> window_lengths(log::CaptureSink& sink) {
  std::vector<std::size_t> out;
  for (const auto& r : sink.matching("(含cache: ")) {
    const auto at = r.message.find("(含cache: ");
    out.push_back(std::stoul(r.message.substr(at + std::string("(含cache: ").size())));
  }
  return out;
}

class TraceLevel {
 public:
  TraceLevel() { log::set_max_level(log::Level::Trace); }
  ~TraceLevel() { log::set_max_level(log::Level::Info); }
};

// Strips every punctuation mark the stand-in can print, to compare words.
std::string unpunctuated(std::string s) {
  for (const char* mark : {"，", "。", "？", "、"}) {
    for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark)) {
      s.erase(at, std::string(mark).size());
    }
  }
  return s;
}

TEST(CtTransformerPunctuate, TextsOnTheStandIn) {
  auto engine = load_model("punc_ct_transformer");
  ASSERT_TRUE(engine);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"你好 world", "你好，world。"},               // 好 is not spaced: no space before world
      {"hello world", "hello world。"},              // two ASCII words keep their space
      {"hello \t\n\u3000  world", "hello world。"},  // any white space -> one U+0020
      {"你 \u3000\t 好", "你好。"},                  // between CJK it disappears; "，" -> "。"
      {"人人", "人人。"},                            // 。 appended
      {"人你好", "人你好。"},                        // a final "，" is replaced
      {"人的", "人的。"},                            // a final "、" is replaced
      {"是吗", "是吗？"},                            // ？ stays
      {"我们", "我们。"},                            // 。 stays
      {"abc,d 中文x", "abc,d中文x。"},  // abc,d then 中 (spaced-before, CJK): no space
      {"unknown 词", "unknown词。"},    // words missing from the vocabulary run on
  };
  for (const auto& c : cases) {
    auto r = engine->punctuate(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(CtTransformerPunctuate, CommaClassAfterAsciiWordKeepsTheSpace) {
  auto engine = load_model("punc_ascii_comma");  // hello -> "，"
  ASSERT_TRUE(engine);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"hello world", "hello， world。"},
      {"world hello", "world hello。"},  // the final "，" becomes the period
      {"hello 你", "hello，你。"},       // 你 is not spaced
  };
  for (const auto& c : cases) {
    auto r = engine->punctuate(c.in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(CtTransformerPunctuate, BlankTextComesBackWithoutAModelRun) {
  auto engine = load_model("punc_ct_transformer");
  ASSERT_TRUE(engine);
  TraceLevel trace;
  for (const std::string text : {"", " ", "\u3000", " \t\n\u3000 "}) {
    log::ScopedCapture cap;
    auto r = engine->punctuate(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, text);
    EXPECT_TRUE(cap->records().empty());
  }
}

TEST(CtTransformerPunctuate, WindowsCarryUntilASentenceEnd) {
  auto engine = load_model("punc_ct_transformer");
  ASSERT_TRUE(engine);
  TraceLevel trace;
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::size_t> windows;
    std::string out;
  } cases[] = {
      {"20 words: one run", repeat("人", 20), {20}, repeat("人", 20) + "。"},
      {"21 words carry to the last batch", repeat("人", 21), {20, 21}, repeat("人", 21) + "。"},
      {"150 words carry to the last batch",
       repeat("人", 150),
       {20, 40, 60, 80, 100, 120, 140, 150},
       repeat("人", 150) + "。"},
      {"200 words with commas: no cut at 200",
       repeat("你好", 100),
       {20, 40, 60, 80, 100, 120, 140, 160, 180, 200},
       repeat("你好，", 99) + "你好。"},
      // 们 at window position 31 ends the sentence: 32 words out, 8 carried.
      {"a sentence end cuts",
       repeat("人", 30) + "我们" + repeat("人", 10),
       {20, 40, 10},
       repeat("人", 30) + "我们。" + repeat("人", 10) + "。"},
      // 们 as the window's last word, or at position 1, does not cut.
      {"a period at the window's end does not cut",
       repeat("人", 38) + "我们" + "人人",
       {20, 40, 42},
       repeat("人", 38) + "我们。人人。"},
      {"a period at position 1 does not cut",
       "我们" + repeat("人", 20),
       {20, 22},
       "我们。" + repeat("人", 20) + "。"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    auto r = engine->punctuate(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.name;
    EXPECT_EQ(window_lengths(cap.sink()), c.windows) << c.name;
    EXPECT_TRUE(cap->matching("句子过长").empty()) << c.name;
  }
}

TEST(CtTransformerPunctuate, LongWindowWithoutSentenceEndIsCutAtItsRightmostComma) {
  auto engine = load_model("punc_ct_transformer");
  ASSERT_TRUE(engine);
  TraceLevel trace;
  log::ScopedCapture cap;
  // 240 words, every second one with "，": the 220-word window of batch 11 is cut
  // after its rightmost comma within positions 2..218 (position 217).
  auto r = engine->punctuate(repeat("你好", 120));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, repeat("你好，", 119) + "你好。");
  const auto windows = window_lengths(cap.sink());
  ASSERT_EQ(windows.size(), 12u);
  EXPECT_EQ(windows[9], 200u);
  EXPECT_EQ(windows[10], 220u);
  EXPECT_EQ(windows[11], 22u);
  ASSERT_EQ(cap->matching("句子过长，在逗号处强制切分: Some(217)").size(), 1u);
  EXPECT_EQ(cap->matching("输出 218 个词，缓存 2 个词").size(), 1u);
}

TEST(CtTransformerPunctuate, CountMismatchLosesNoWord) {
  // The stand-in answers with one row too many for windows of 20, 40, ... words.
  auto engine = load_model("punc_extra_row_at_20");
  ASSERT_TRUE(engine);
  TraceLevel trace;
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::size_t> windows;
    std::size_t warnings;
    std::string out;
  } cases[] = {
      // A single (last) batch that mismatches is output without punctuation.
      {"last batch mismatches", repeat("你好", 10), {20}, 1, repeat("你好", 10) + "。"},
      // Batch 1 mismatches and is carried whole; the 25-word last window matches.
      {"carried window is punctuated later",
       repeat("你好", 12) + "人",
       {20, 25},
       1,
       repeat("你好，", 12) + "人。"},
      {"both mismatch", repeat("你好", 20), {20, 40}, 2, repeat("你好", 20) + "。"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    auto r = engine->punctuate(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.name;
    EXPECT_EQ(unpunctuated(*r), c.text) << c.name;
    EXPECT_EQ(window_lengths(cap.sink()), c.windows) << c.name;
    const auto warns = cap->matching("不一致，跳过此批次");
    ASSERT_EQ(warns.size(), c.warnings) << c.name;
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(warns[0].message, "标点数量(21)与词数(20)不一致，跳过此批次");
    EXPECT_EQ(warns[0].target, kCtTransformerLogTarget);
  }
}

TEST(CtTransformerPunctuate, BadModelOutputsFailTheCall) {
  auto engine = load_model("punc_rank2");
  ASSERT_TRUE(engine);
  auto r = engine->punctuate("你好世界");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "punc_logits 维度错误: [4, 6]");
  // The first output is read whatever its name.
  auto other = load_model("punc_missing_output");
  ASSERT_TRUE(other);
  auto ok = other->punctuate("你好");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "你好。");
}

TEST(CtTransformerPunctuate, OverlappingCallsOnASharedEngine) {
  auto engine = load_model("punc_ct_transformer");
  ASSERT_TRUE(engine);
  // Each thread punctuates its own long text (several batches, so the runs
  // interleave); every result must be the one a lone call gives.
  const std::vector<std::string> texts = {repeat("你好", 60), repeat("人", 90) + "我们",
                                          repeat("是吗", 45), repeat("hello world ", 30)};
  std::vector<std::string> expected;
  for (const auto& t : texts) expected.push_back(*engine->punctuate(t));
  std::vector<std::string> got(texts.size() * 4);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < got.size(); ++k) {
    threads.emplace_back([&, k] {
      auto r = engine->punctuate(texts[k % texts.size()]);
      got[k] = r ? *r : "error: " + r.error();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], expected[k % texts.size()]) << k;
}

TEST(CtTransformerSteps, SplitWords) {
  struct Case {
    std::string in;
    std::vector<Word> words;
  } cases[] = {
      {"abc,d 中文x", {{"abc,d", false}, {"中", true}, {"文", false}, {"x", false}}},
      {"你好 world", {{"你", false}, {"好", false}, {"world", true}}},
      {"  hello\u3000\tworld  ", {{"hello", false}, {"world", true}}},
      {"a\u00e9b", {{"a", false}, {"\u00e9", false}, {"b", false}}},
      {"hello，world", {{"hello", false}, {"，", false}, {"world", false}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ct_transformer::split_words(c.in), c.words) << c.in;
}

TEST(CtTransformerSteps, SplitIntoBatches) {
  for (auto [count, sizes] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
           {1, {1}}, {20, {20}}, {21, {20, 1}}, {40, {20, 20}}, {45, {20, 20, 5}}}) {
    std::vector<Word> words(count, Word{"x", false});
    std::vector<std::size_t> got;
    for (const auto& b : ct_transformer::split_into_batches(words, 20)) got.push_back(b.size());
    EXPECT_EQ(got, sizes) << count;
  }
}

TEST(CtTransformerSteps, RowArgmax) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> values;
    std::size_t rows, cols;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {{0, 5, 1, 9, 2, 3}, 2, 3, {1, 0}},
      {{1, 1, 1}, 1, 3, {2}},    // ties go to the later index
      {{5, nan, 1}, 1, 3, {2}},  // NaN moves on
      {{nan, 1, 0}, 1, 3, {1}},  // moves to 1, then 1 > 0 keeps it
      {{}, 2, 0, {0, 0}},        // no columns: 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ct_transformer::row_argmax(c.values, c.rows, c.cols), c.ids);
  }
}

TEST(CtTransformerSteps, FindSentenceBoundary) {
  const std::vector<std::string> texts = {"<unk>", "_", "，", "。", "？", "、", "！"};
  struct Case {
    std::vector<std::uint64_t> ids;
    std::size_t limit;
    std::optional<std::size_t> at;
  } cases[] = {
      {{1, 1, 3}, 200, std::nullopt},           // fewer than 4
      {{3, 3, 1, 1, 1, 3}, 200, std::nullopt},  // 0, 1 and the last never cut
      {{1, 1, 3, 1, 4, 1}, 200, 4},             // the rightmost 。/？ wins
      {{1, 1, 6, 5, 1, 1}, 200, std::nullopt},  // ！ and 、 do not end a sentence
      {{1, 1, 2, 1, 2, 1}, 200, std::nullopt},  // a comma within the limit
      {{1, 1, 2, 1, 2, 1}, 5, 4},               // over the limit: the rightmost comma
      {{1, 1, 2, 1, 1, 2}, 5, 2},               // a comma at the last position does not count
      {{1, 1, 9, 1, 1, 1}, 5, std::nullopt},    // an id without a text never matches
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ct_transformer::find_sentence_boundary(texts, c.ids, c.limit), c.at);
  }
  EXPECT_EQ(
      ct_transformer::find_sentence_boundary({}, std::vector<std::uint64_t>{1, 1, 3, 1, 1}, 200),
      std::nullopt);
}

TEST(CtTransformerSteps, JoinAndSentenceEnd) {
  const std::vector<std::string> texts = {"<unk>", "_", "，", "。", "？", "、"};
  using Ids = std::vector<std::optional<std::uint64_t>>;
  struct Case {
    std::vector<Word> words;
    Ids ids;
    std::string out;
  } joins[] = {
      {{{"hello", false}, {"world", true}}, {2, 1}, "hello， world"},
      {{{"a", false}, {"b", true}}, {0, 9}, "a b"},  // <unk> and unknown ids print nothing
      {{{"a", false}, {"b", true}}, {std::nullopt, std::nullopt}, "a b"},
      {{{"好", false}, {"world", true}}, {2, 1}, "好，world"},
      {{{"안녕", false}, {"하세요", true}}, {1, 1}, "안녕 하세요"},  // Hangul is spaced
      {{{"ж", false}, {"я", true}}, {1, 1}, "ж я"},                  // Cyrillic is spaced
      {{{"の", false}, {"x", true}}, {1, 1}, "のx"},                 // kana is not
  };
  for (const auto& c : joins) {
    EXPECT_EQ(ct_transformer::join_words_with_punctuation(texts, c.words, c.ids), c.out);
  }
  struct End {
    std::string in, out;
  } ends[] = {
      {"", ""},         {"好", "好。"},   {"好！", "好！。"}, {"ok.", "ok.。"},
      {"好，", "好。"}, {"好、", "好。"}, {"好。", "好。"},   {"好？", "好？"},
  };
  for (const auto& e : ends) {
    EXPECT_EQ(ct_transformer::ensure_sentence_end(texts, e.in, 3), e.out) << e.in;
  }
  // Without "。" the period text is the class at position 3, else "。".
  const std::vector<std::string> odd = {"_", "，", "?", "!"};
  EXPECT_EQ(ct_transformer::period_id(odd), 3u);
  EXPECT_EQ(ct_transformer::ensure_sentence_end(odd, "x", 3), "x!");
  EXPECT_EQ(ct_transformer::ensure_sentence_end({}, "x", 3), "x。");
  EXPECT_EQ(ct_transformer::period_id(texts), 3u);
}

TEST(PassthroughPunctuationTest, ReturnsTheTextUnchanged) {
  PassthroughPunctuation engine;
  for (const std::string text : {"", "  你好 world  ", "已有，标点。", "\u3000"}) {
    auto r = engine.punctuate(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, text);
  }
}

}  // namespace
}  // namespace kv
