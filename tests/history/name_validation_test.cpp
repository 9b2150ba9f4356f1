/*
 * Runs tables of raw names through the file-name and speaker-name validators and compares either
 * the stored text or the refusal code. Both tables go through the same check, which takes the null
 * code of a row as the sign that the name must be accepted. The cases pin the order of the rules:
 * the ends are trimmed first, then emptiness, length and forbidden characters are judged.
 */
#include "history/name_validation.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::history {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  // n counts pieces, not bytes, which lets one call build a name of an exact number of multi-byte
  // characters.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct NameCase {
  std::string name;
  std::string expected;  // the stored text, or "" when refused
  const char* code;      // nullptr: accepted
};

void check(const NameCase& c, Result<std::string> r) {
  // Each branch asserts before it reads, since the value exists only on success and the error only
  // on refusal.
  if (!c.code) {
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().code();
    EXPECT_EQ(*r, c.expected) << c.name;
  } else {
    ASSERT_FALSE(r.ok()) << c.name << " -> " << *r;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
  }
}

TEST(NameValidation, FileNames) {
  // Two literals need care when edited: the name with a NUL gets an explicit length of 3, because
  // a plain literal would end at the NUL, and the one with \x7f is split because the following b
  // would be read as another hex digit.
  const NameCase cases[] = {
      {"  meeting.m4a  ", "meeting.m4a", nullptr},
      {"\u3000会议\u3000", "会议", nullptr},
      {"\u00a0a.wav\u00a0", "a.wav", nullptr},
      {"\t\n a.wav \u2028\u2029", "a.wav", nullptr},
      {"my_file (1) final.wav", "my_file (1) final.wav", nullptr},
      {"", "", "410001"},
      {"   \u3000 ", "", "410001"},
      {repeat("a", 255), repeat("a", 255), nullptr},
      {repeat("a", 256), "", "410002"},
      {repeat("字", 255), repeat("字", 255), nullptr},  // 765 bytes, 255 characters
      {repeat("字", 256), "", "410002"},
      {repeat("a", 299) + "?", "", "410002"},  // the length is checked first
      {"a|b", "", "410003"},
      {"a:b", "", "410003"},
      {"a\tb", "", "410003"},
      {"a\"b", "", "410003"},
      {"a*b", "", "410003"},
      {"a/b", "", "410003"},
      {"a\\b", "", "410003"},
      {"a<b", "", "410003"},
      {"a>b", "", "410003"},
      {"a?b", "", "410003"},
      {std::string("a\0b", 3), "", "410003"},
      {"a\x7f"
       "b",
       "", "410003"},
      {"a\u0085b", "", "410003"},
      {"a\u009fb", "", "410003"},
      {"a\u00a0b", "a\u00a0b", nullptr},  // white space inside stays
  };
  for (const auto& c : cases) check(c, validate_file_name(c.name));
}

TEST(NameValidation, SpeakerNames) {
  // The limit is 32 characters: 32 three-byte characters make 96 bytes and still pass. A line
  // break is refused inside a name but trimmed at its ends.
  const NameCase cases[] = {
      {"  Alice ", "Alice", nullptr},
      {"   ", "", "410005"},
      {"", "", "410005"},
      {repeat("b", 32), repeat("b", 32), nullptr},
      {repeat("b", 33), "", "410006"},
      {repeat("说", 32), repeat("说", 32), nullptr},
      {repeat("说", 33), "", "410006"},
      {"Al\nice", "", "410007"},
      {"Al\u2028ice", "", "410007"},
      {"Al\u2029ice", "", "410007"},
      {"Al\x01ice", "", "410007"},
      {"\nAlice\u2028", "Alice", nullptr},  // at the ends they are trimmed
      {"a|b:c?", "a|b:c?", nullptr},        // file-name characters are fine here
  };
  for (const auto& c : cases) check(c, validate_speaker_name(c.name));
}

}  // namespace
}  // namespace kv::history
