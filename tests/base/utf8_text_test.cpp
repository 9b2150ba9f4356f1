// UTF-8 checks and repairs: a sequence cut off at the end of a run's text is
// dropped, every other byte that is not UTF-8 becomes U+FFFD.
#include "base/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

TEST(Utf8Text, RunTextsDropACutLastCharacterAndReplaceEveryOtherBadByte) {
  struct Case {
    std::string in;
    std::size_t tail;     // utf8_incomplete_tail
    std::string lossy;    // utf8_lossy
    std::string run;      // utf8_run_text
  };
  const std::vector<Case> cases = {
      {"", 0, "", ""},
      {"plain", 0, "plain", "plain"},
      {"你好", 0, "你好", "你好"},
      {"\xF0\x9F\x98\x80", 0, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"MARKER\xE4\xB8", 2, "MARKER\uFFFD\uFFFD", "MARKER"},
      {"a\xE4", 1, "a\uFFFD", "a"},
      {"a\xF0\x9F\x98", 3, "a\uFFFD\uFFFD\uFFFD", "a"},
      {"a\xC3", 1, "a\uFFFD", "a"},
      // Not the start of any character: replaced, never dropped.
      {"a\xB8", 0, "a\uFFFD", "a\uFFFD"},
      {"a\xFF", 0, "a\uFFFD", "a\uFFFD"},
      {"a\xC0", 0, "a\uFFFD", "a\uFFFD"},           // overlong lead
      {"a\xED\xA0", 0, "a\uFFFD\uFFFD", "a\uFFFD\uFFFD"},  // a surrogate's start
      {"a\xE0\x80", 0, "a\uFFFD\uFFFD", "a\uFFFD\uFFFD"},  // overlong
      {"a\xF4\x90", 0, "a\uFFFD\uFFFD", "a\uFFFD\uFFFD"},  // above U+10FFFF
      {"a\xE4\xB8\xB8\xB8", 0, "a\xE4\xB8\xB8\uFFFD", "a\xE4\xB8\xB8\uFFFD"},
      // Cut before the end: replaced.
      {"\xE4\xB8 good \xE4", 1, "\uFFFD\uFFFD good \uFFFD", "\uFFFD\uFFFD good "},
      {"x\xE4\xB8\x96", 0, "x世", "x世"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_incomplete_tail(c.in), c.tail) << c.run;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.run;
    EXPECT_EQ(utf8_run_text(c.in), c.run) << c.run;
    EXPECT_TRUE(is_valid_utf8(c.run)) << c.run;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.lossy) << c.run;
  }
}

}  // namespace
}  // namespace kv
