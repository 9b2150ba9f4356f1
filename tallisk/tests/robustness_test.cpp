// Bad bytes, random input and concurrent use of the process-wide normaliser.
#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <thread>

#include "tallisk/char_table.h"
#include "tallisk/normalizer.h"

namespace tallisk {
namespace {

// The bytes that are not part of valid UTF-8, in order.
std::string invalid_bytes(std::string_view text) {
  std::string out;
  for (const auto& c : build_char_table(text)) {
    if (c.ch == 0xFFFD && c.byte_end - c.byte_start == 1) out.push_back(text[c.byte_start]);
  }
  return out;
}

bool valid_utf8(std::string_view text) { return invalid_bytes(text).empty(); }

TEST(Robustness, InvalidBytesPassThrough) {
  struct Row {
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"\xFF三十五\xFE",
       "\xFF"
       "35\xFE"},
      {"\xE4\xB8", "\xE4\xB8"},  // truncated 一
      {"三\xE4\xB8", "三\xE4\xB8"},
      {"三\x80十", "三\x80十"},  // a stray byte splits the numeral
      {"\xC0\xAF百分之五十\xED\xA0\x80",
       "\xC0\xAF"
       "50%\xED\xA0\x80"},
      {"下午\xF5三点", "下午\xF5三点"},  // the bad byte hides the time word
      {"下午三点", "下午3点"},
      {std::string("一百五\0二", 13), std::string("150\0二", 7)},
  };
  for (const auto& r : rows) {
    const std::string out = NORMALIZER->normalize(r.text);
    EXPECT_EQ(out, r.expected);
    EXPECT_EQ(invalid_bytes(out), invalid_bytes(r.text));
  }
}

// Fragments that random lines are made of: numerals, units, the words the rules
// look for, ASCII, punctuation and bad bytes.
const std::vector<std::string> kFragments = {
    "零",     "〇",          "一",   "二",       "两",   "三",
    "四",     "五",          "六",   "七",       "八",   "九",
    "幺",     "十",          "百",   "千",       "万",   "亿",
    "负",     "点",          "分",   "之",       "秒",   "年",
    "月",     "日",          "号",   "时",       "半",   "整",
    "钟",     "块",          "米",   "度",       "公里", "分钟",
    "岁",     "克",          "个",   "滴",       "几",   "百分之",
    "千分之", "下午",        "今天", "周",       "星期", "礼拜",
    ".",      "A",           "x",    "-",        "_",    "*",
    "7",      "0",           "，",   "。",       " ",    "你",
    "好",     "\xFF",        "\x80", "\xE4\xB8", "\xC0", "\xF0\x9F\x98\x80",
    "",       "\xEF\xBF\xBD"};

std::string random_line(std::mt19937& rng, std::size_t fragments) {
  std::string line;
  for (std::size_t k = 0; k < fragments; ++k) line += kFragments[rng() % kFragments.size()];
  return line;
}

TEST(Robustness, RandomLinesNeverBreak) {
  std::mt19937 rng(0x7a11);
  const Normalizer& n = NORMALIZER;
  for (int round = 0; round < 30000; ++round) {
    const std::size_t fragments = round % 100 == 0 ? 600 : 1 + rng() % 40;
    const std::string line = random_line(rng, fragments);
    const std::string out = n.normalize(line);
    ASSERT_EQ(invalid_bytes(out), invalid_bytes(line)) << line;
    ASSERT_EQ(n.normalize(line), out) << "not deterministic: " << line;
    if (valid_utf8(line)) {
      ASSERT_TRUE(valid_utf8(out)) << line;
    }
  }
}

TEST(Robustness, TextWithoutNumeralsIsByteIdentical) {
  // Nothing here starts a numeral: no Chinese digit or unit and no ASCII digit, and
  // no lead byte that a later continuation byte could complete into one.
  const std::vector<std::string> fragments = {"你",
                                              "好",
                                              "点",
                                              "分",
                                              "年",
                                              "月",
                                              "日",
                                              "时",
                                              "下午",
                                              "A",
                                              "b",
                                              ".",
                                              "-",
                                              "，",
                                              " ",
                                              "\xFF",
                                              "\x80",
                                              "\xC0",
                                              "\xF0\x9F\x98\x80",
                                              "负",
                                              "几",
                                              "百分"};
  std::mt19937 rng(42);
  for (int round = 0; round < 5000; ++round) {
    std::string line;
    const std::size_t count = rng() % 50;
    for (std::size_t k = 0; k < count; ++k) line += fragments[rng() % fragments.size()];
    ASSERT_EQ(NORMALIZER->normalize(line), line);
  }
}

TEST(Robustness, EightThreadsShareTheProcessNormalizer) {
  std::mt19937 rng(8);
  std::vector<std::string> lines;
  for (int k = 0; k < 2000; ++k) lines.push_back(random_line(rng, 1 + rng() % 30));
  // The reference comes from a separate instance, so the threads below may be
  // the first users of the process-wide one and race for its construction.
  const Normalizer reference_normalizer = default_normalizer();
  std::vector<std::string> reference;
  for (const auto& l : lines) reference.push_back(reference_normalizer.normalize(l));

  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> results(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (const auto& l : lines) results[t].push_back(NORMALIZER->normalize(l));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], reference) << "thread " << t;
}

}  // namespace
}  // namespace tallisk
