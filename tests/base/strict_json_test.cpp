/*
 * Checks the JSON parser's exact error texts with their positions, what it keeps in a parsed tree,
 * and the reader that takes an object's fields from that tree. The parser lets duplicate keys
 * through and leaves them to the reader, so the last test requires parsing to succeed and expects
 * failures only from the reading step, as exceptions.
 */
#include "base/strict_json.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(StrictJson, DocumentsThatFailNameTheProblemAndItsPlace) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Lines and columns count from 1 and name the character where reading stopped: in [01] that is
  // the 1 at column 3, as no digit may follow a leading zero. Input that ends too soon gives the
  // number of columns read on its last line, so 0 for empty text.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "byte-order mark is not allowed at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n\nx", "trailing characters at line 3 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[\"a\tb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"\\x\"]", "invalid escape at line 1 column 4"},
      {"[\"\\udc00\"]", "lone trailing surrogate in hex escape at line 1 column 9"},
      {std::string(200, '[') + std::string(200, ']'),
       "recursion limit exceeded at line 1 column 130"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict_json(c.text);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(StrictJson, ValuesKeepTheirKindsPositionsAndDuplicates) {
  auto r = parse_strict_json(
      "{\n  \"s\": \"\\u00e9\\ud83d\\ude00\\n\",\n  \"n\": -12.5e1, \"i\": 7,\n  \"x\": 1, \"x\": "
      "2\n}\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const JsonNode& root = *r;
  ASSERT_EQ(root.members.size(), 5u);
  // The two halves of the surrogate pair join into one four-byte character.
  EXPECT_EQ(root.members[0].second.text, "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(root.members[0].second.line, 2);
  EXPECT_EQ(root.members[0].second.column, 8);
  // The value equals -125, yet a number written with a fraction or exponent is not integral, and
  // its text stays as written.
  EXPECT_FALSE(root.members[1].second.integral);
  EXPECT_EQ(root.members[1].second.text, "-12.5e1");
  EXPECT_TRUE(root.members[2].second.integral);
  // Duplicates stay; record readers decide whether they matter.
  EXPECT_EQ(root.members[3].first, "x");
  EXPECT_EQ(root.members[4].first, "x");
  EXPECT_EQ(root.key_positions[4], std::make_pair(4, 11));
  EXPECT_EQ(root.end_line, 5);
}

TEST(StrictJson, ObjectReaderRefusesDuplicateKnownKeysOnly) {
  struct Case {
    const char* text;
    bool deny_unknown;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"a":1,"z":1,"z":2})", false, nullptr},
      {R"({"a":1,"a":2})", false, "duplicate field `a` at line 1 column 8"},
      {R"({"a":1,"z":1})", true, "unknown field `z`, expected one of `a`, `b` at line 1 column 8"},
      {R"({"b":1})", false, "missing field `a` at line 1 column 7"},
      {R"([])", false, "invalid type: sequence, expected struct T at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict_json(c.text);
    ASSERT_TRUE(r.ok());
    try {
      // Only a is asked for as required below, so an object without b still reads.
      JsonObjectReader reader(*r, "struct T", {"a", "b"}, c.deny_unknown);
      (void)expect_u32(reader.required("a"));
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ(c.error, nullptr) << c.text;
    } catch (const JsonReadError& e) {
      ASSERT_NE(c.error, nullptr) << c.text << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace kv
