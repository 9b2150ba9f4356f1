// Transcript lines from timed tokens.
#include <gtest/gtest.h>

#include "transcribe_core/timeline/lines.h"

namespace kv {
namespace {

using Tokens = std::vector<TimedToken>;

// Checks how timed tokens are grouped into transcript lines, and which finished lines count as
// speech. Most tests make a token list, pass it through build(), which calls build_timed_lines and
// reduces the result to text, start and end, and compare it with the expected lines. Lines break
// at sentence ends and at long pauses, and are then split while they are too wide or last too
// long. The helpers display_width and can_break_between are tested directly, because those
// decisions rest on them.
struct Line {
  std::string text;
  std::uint64_t start, end;
  friend bool operator==(const Line&, const Line&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "{\"" << l.text << "\" " << l.start << "-" << l.end << "}";
  }
};

// Checks on the way that both texts agree and that no line ends before it starts, so every case
// that goes through here covers these rules too. The speaker is left unset and has its own test.
std::vector<Line> build(const Tokens& tokens, std::uint64_t range_end) {
  std::vector<Line> out;
  for (const auto& l : build_timed_lines(tokens, range_end, std::nullopt)) {
    EXPECT_EQ(l.raw_text, l.text);
    EXPECT_LE(l.start_ms, l.end_ms);
    out.push_back({l.text, l.start_ms, l.end_ms});
  }
  return out;
}

// n CJK tokens, one per 100 ms from `start`.
Tokens cjk(int n, std::uint64_t start = 0, const std::string& ch = "字") {
  Tokens t;
  for (int i = 0; i < n; ++i) t.push_back({ch, start + 100u * static_cast<unsigned>(i)});
  return t;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Pairs of cases sit on both sides of each limit: a gap of 1200 or 1201 ms, a width of 20.0 or
// 20.5, a span of 7000 or 7001 ms. Changing a limit or turning a strict comparison into an
// inclusive one makes one of a pair fail.
TEST(TimedLines, EdgeTable) {
  Tokens wide_pause = cjk(40);
  wide_pause[15].text = "，";  // a pause mark: left part 字*15 + ， (width 16)
  // Eight CJK tokens 1000 ms apart (no gap over 1200 ms): span 7000 or 7001.
  Tokens span_7000;
  for (unsigned i = 0; i < 8; ++i) span_7000.push_back({"字", 1000u * i});
  Tokens span_7001 = span_7000;
  // The last gap is now 1001 ms, still too short to break on, so only the span can cause the
  // split.
  span_7001.back().ms = 7001;
  Tokens wide_20 = cjk(20);  // width 20.0 stays whole
  Tokens wide_205 = cjk(20);
  wide_205.push_back({"x", 2000});  // width 20.5: split

  // A line ends at the earliest of three times: its last token plus 1000 ms, the start of the next
  // line, and range_end, but never before its own start. With 你 at 0, a comma at 2000 and 好 at
  // 3300, the comma may not begin a line despite its 2000 ms gap; the break comes after it, and
  // the first line ends at 2000 + 1000 = 3000.
  struct Case {
    std::string name;
    Tokens tokens;
    std::uint64_t range_end;
    std::vector<Line> lines;
  } cases[] = {
      {"empty", {}, 5000, {}},
      {"only leading punctuation and blanks",
       {{"，", 0}, {"。", 10}, {"!", 20}, {"  ", 30}, {"", 40}},
       5000,
       {}},
      {"leading marks dropped", {{"。", 0}, {",", 10}, {"今天", 100}}, 5000, {{"今天", 100, 1100}}},
      {"a decimal point before a number stays", {{".", 0}, {"5", 10}}, 5000, {{".5", 0, 1010}}},
      {"sentence end; end = next start, then last + 1000",
       {{"你好", 0}, {"。", 300}, {"我", 400}},
       5000,
       {{"你好。", 0, 400}, {"我", 400, 1400}}},
      {"end = range end",
       {{"你好", 0}, {"。", 300}, {"我", 400}},
       1000,
       {{"你好。", 0, 400}, {"我", 400, 1000}}},
      {"gap of 1200 ms stays", {{"你", 0}, {"好", 1200}}, 5000, {{"你好", 0, 2200}}},
      {"gap of 1201 ms breaks",
       {{"你", 0}, {"好", 1201}},
       5000,
       {{"你", 0, 1000}, {"好", 1201, 2201}}},
      {"full stop before a spaced word",
       {{"Hello", 0}, {".", 100}, {" World", 200}},
       5000,
       {{"Hello.", 0, 200}, {"World", 200, 1200}}},
      {"3.5 does not break", {{"3", 0}, {".", 100}, {"5", 200}}, 5000, {{"3.5", 0, 1200}}},
      {"abc def never break", {{"abc", 0}, {"def", 5000}}, 9000, {{"abcdef", 0, 6000}}},
      {"abc, space def may break",
       {{"abc", 0}, {" def", 5000}},
       9000,
       {{"abc", 0, 1000}, {"def", 5000, 6000}}},
      {"a lone comma never begins a line",
       {{"你", 0}, {"，", 2000}, {"好", 2100}},
       9000,
       {{"你，好", 0, 3100}}},
      {"a lone comma stays at the end of the line before",
       {{"你", 0}, {"，", 2000}, {"好", 3300}},
       9000,
       {{"你，", 0, 3000}, {"好", 3300, 4300}}},
      {"question and exclamation marks end sentences",
       {{"吗", 0}, {"？", 10}, {"好", 20}, {"!", 30}, {"是", 40}},
       9000,
       {{"吗？", 0, 20}, {"好!", 20, 40}, {"是", 40, 1040}}},
      {"width 20.0 and span 7000 stay whole", wide_20, 9000, {{repeat("字", 20), 0, 2900}}},
      {"span 7000 stays whole", span_7000, 9000, {{repeat("字", 8), 0, 8000}}},
      {"span 7001 splits in the middle",
       span_7001,
       9000,
       {{repeat("字", 4), 0, 4000}, {repeat("字", 4), 4000, 8001}}},
      {"width 20.5 splits",
       wide_205,
       9000,
       {{repeat("字", 10), 0, 1000}, {repeat("字", 10) + "x", 1000, 3000}}},
      {"width 40 splits after the pause mark",
       wide_pause,
       9000,
       // ... and the right part (width 24) again in its middle.
       {{repeat("字", 15) + "，", 0, 1600},
        {repeat("字", 12), 1600, 2800},
        {repeat("字", 12), 2800, 4900}}},
      {"one wide token stays one line",
       {{repeat("字", 30), 0}},
       9000,
       {{repeat("字", 30), 0, 1000}}},
      {"a line never ends before it starts", {{"你", 6000}}, 5000, {{"你", 6000, 6000}}},
  };
  // The name is printed with a mismatch, as all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(build(c.tokens, c.range_end), c.lines) << c.name;
}

// Splitting repeats on each part: 60 gives 30 and 30, which are still too wide, and then four
// parts of 15.
TEST(TimedLines, WideSentenceSplitsIntoPartsOfAtMostTwenty) {
  // 60 CJK characters in one sentence, no pause marks, even gaps: halves, then
  // halves again until each part is at most 20 wide.
  const auto lines = build(cjk(60), 99000);
  ASSERT_EQ(lines.size(), 4u);
  std::string joined;
  for (const auto& l : lines) {
    // 字 takes 3 bytes in UTF-8, so size() / 3 is the number of characters, each of width 1.
    EXPECT_LE(l.text.size() / 3, 20u) << l;
    joined += l.text;
  }
  // Joining the parts gives back the sentence: a split neither loses nor repeats a token.
  EXPECT_EQ(joined, repeat("字", 60));
  EXPECT_EQ(lines[0].start, 0u);
  // The last token starts at 59 * 100 = 5900 and gets 1000 ms; range_end is far away.
  EXPECT_EQ(lines[3].end, 6900u);
}

TEST(TimedLines, WidestGapWinsWithoutPauseMarks) {
  // 30 CJK characters (width 30): candidates 8..22 are balanced; the one after
  // the 900 ms gap (index 12) wins over the middle.
  Tokens t = cjk(30);
  // Token 11 stays at 1100 and token 12 moves from 1200 to 2000. That 900 ms gap is below the 1200
  // ms that would break a line by itself, so it only steers where the wide sentence is split.
  for (std::size_t i = 12; i < t.size(); ++i) t[i].ms += 800;
  const auto lines = build(t, 99000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, repeat("字", 12));
  EXPECT_EQ(lines[1].start, t[12].ms);
  // A gap outside the balanced range (index 3) loses to the balanced middle.
  Tokens u = cjk(30);
  // Splitting here would leave parts of 3 and 27, the second again too wide.
  for (std::size_t i = 3; i < u.size(); ++i) u[i].ms += 800;
  const auto lines2 = build(u, 99000);
  ASSERT_EQ(lines2.size(), 2u);
  EXPECT_EQ(lines2[0].text, repeat("字", 15));
}

TEST(TimedLines, SpeakerIsCopiedToEveryLine) {
  const Tokens t = {{"你好", 0}, {"。", 300}, {"我", 400}};
  // An unset speaker has to stay unset and must not turn into speaker 0.
  for (auto speaker : {std::optional<std::size_t>{}, std::optional<std::size_t>{2}}) {
    const auto lines = build_timed_lines(t, 5000, speaker);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_EQ(l.speaker, speaker);
  }
}

// Wide characters count 1 and others 0.5, for Hangul, full-width forms and CJK punctuation as well
// as ideographs. The break table asks whether a line may begin at the second token.
TEST(TimedLines, DisplayWidthAndBreaks) {
  struct W {
    char32_t c;
    float w;
  } widths[] = {{U'a', 0.5f},  {U'字', 1.0f}, {U'한', 1.0f}, {U'Ａ', 1.0f}, {U'，', 1.0f},
                {U'￥', 1.0f}, {U'é', 0.5f},  {U' ', 0.5f},  {U'ᄀ', 1.0f}};
  // 0.5 and 1.0 are exact in binary, so comparing floats with EXPECT_EQ is sound here.
  for (const auto& w : widths) EXPECT_EQ(timeline::display_width(w.c), w.w) << int(w.c);
  // All times are 0, because the answer depends on the texts alone. Two Latin or Hangul tokens
  // without a space between them may be halves of one word and stay together. A right-hand token
  // without a word character, such as a comma or an empty text, may not start a line.
  struct B {
    Tokens t;
    bool can;
  } breaks[] = {
      {{{"abc", 0}, {"def", 0}}, false},
      {{{"abc", 0}, {" def", 0}}, true},
      {{{"字", 0}, {"字", 0}}, true},
      {{{"한", 0}, {"국", 0}}, false},  // Hangul is a spaced script
      {{{"a", 0}, {"字", 0}}, true},
      {{{"字", 0}, {"，", 0}}, false},  // no word character
      {{{"", 0}, {"a", 0}}, true},
      {{{"a", 0}, {"", 0}}, false},
      {{{"1", 0}, {"2", 0}}, false},
  };
  for (const auto& b : breaks) {
    EXPECT_EQ(timeline::can_break_between(b.t, 1), b.can) << b.t[0].text << "|" << b.t[1].text;
  }
}

TEST(RetainSpokenLines, DropsLinesWithoutALetterOrDigit) {
  auto line = [](std::string text) {
    TimedLine l;
    l.text = std::move(text);
    // This text has letters in every line, so a filter that looked at raw_text would keep all of
    // them.
    l.raw_text = "raw";  // only the text decides
    return l;
  };
  std::vector<TimedLine> lines{line("。"),  line("你好。"), line(""),       line("…？！"),
                               line(" 3 "), line("\u00e9"), line("\u2167"), line("\u3000"),
                               line("ok"),  line("\xff")};
  // Filters the vector in place and keeps the order. Lines that stay are not altered: " 3 " keeps
  // its blanks.
  retain_spoken_lines(lines);
  std::vector<std::string> kept;
  for (const auto& l : lines) kept.push_back(l.text);
  // U+2167 (Roman numeral eight) is numeric; U+3000 and a lone bad byte are not.
  EXPECT_EQ(kept, (std::vector<std::string>{"你好。", " 3 ", "\u00e9", "\u2167", "ok"}));
  // When nothing is spoken the list ends up empty, which is a normal outcome.
  std::vector<TimedLine> marks{line("。"), line("，")};
  retain_spoken_lines(marks);
  EXPECT_TRUE(marks.empty());
}

}  // namespace
}  // namespace kv
