/*
 * Checks that JSON nested too deeply is refused at the bracket that crosses the limit, with its
 * line and column, instead of being followed all the way down. The same inputs go through the
 * plain and the order-keeping parser, which must agree on the outcome and the message. Inputs
 * within the limit must give the same values as nlohmann's own parser, and the strict parser is
 * held to a limit of its own.
 */
#include "base/bounded_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strict_json.h"

namespace kv {
namespace {

std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(BoundedJson, NestingUpToTheLimitIsReadAndDeeperIsRefusedWhereItStarts) {
  struct Case {
    std::string text;
    std::size_t limit;
    const char* message;  // nullptr: accepted
    // The top-level member being read when the error occurred, empty when there is none; an error
    // under a.b.c reports a.
    const char* member;
  };
  const Case cases[] = {
      {nested_arrays(512), kJsonDepthLimit, nullptr, ""},
      {nested_arrays(513), kJsonDepthLimit, "recursion limit exceeded at line 1 column 513", ""},
      {nested_arrays(100000), kJsonDepthLimit, "recursion limit exceeded at line 1 column 513", ""},
      {"{\"a\": 1, \"deep\": " + nested_arrays(100000) + "}", kJsonDepthLimit,
       "recursion limit exceeded at line 1 column 529", "deep"},
      // Brackets inside strings are text, not nesting.
      {"[\"[[[[\\\"[[\", [[]]]", 3, nullptr, ""},
      {"[\"[[[[\\\"[[\", [[[]]]]", 3, "recursion limit exceeded at line 1 column 16", ""},
      {"{\"a\":\n {\"b\":\n  {\"c\": []}}}", 3, "recursion limit exceeded at line 3 column 9", "a"},
      {"{\"a\": [1, 2,]}", kJsonDepthLimit,
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at "
       "line 1 column 13",
       "a"},
      {"", kJsonDepthLimit,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 1",
       ""},
      {"{}\n x", kJsonDepthLimit,
       "syntax error while parsing value - invalid literal; last read: '{}<U+000A> x'; expected "
       "end "
       "of input at line 2 column 2",
       ""},
      {"[\"\xFF\"]", kJsonDepthLimit,
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
       "'\"\xFF' at line 1 column 3",
       ""},
  };
  for (const auto& c : cases) {
    // Shortened because some inputs are 100000 brackets long.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = parse_json_bounded(c.text, c.limit);
    auto o = parse_ordered_json_bounded(c.text, c.limit);
    if (!c.message) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      ASSERT_TRUE(o.ok()) << o.error().message;
      // The plain parser sorts object keys, so this comparison suits only accepted inputs whose
      // keys are already in order; the accepted ones here are arrays.
      EXPECT_EQ(r->dump(), o->dump());
      continue;
    }
    ASSERT_FALSE(r.ok());
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(o.error().message, c.message);
    EXPECT_EQ(r.error().member, c.member);
  }
}

TEST(BoundedJson, ValuesAreThoseOfTheUsualParser) {
  // Writing z before a makes the two parsers' key orders differ, and 18446744073709551615 is the
  // largest unsigned 64-bit value, which a signed integer or a double could not hold exactly.
  const std::string text =
      R"({"z": [1, -2, 3.5, 18446744073709551615, true, null, "\u00e9"], "a": {"k": "v"}})";
  auto r = parse_json_bounded(text);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, nlohmann::json::parse(text));
  auto o = parse_ordered_json_bounded(text);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->begin().key(), "z");  // the written order stays
  EXPECT_EQ(o->dump(), nlohmann::ordered_json::parse(text).dump());
}

TEST(StrictJson, HundredThousandLevelsAreRefusedWithoutRecursingPastTheLimit) {
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  const std::pair<std::string, const char*> cases[] = {
      {nested_arrays(100000), "recursion limit exceeded at line 1 column 130"},
      {objects, "recursion limit exceeded at line 1 column 646"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_strict_json(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, message);
  }
}

}  // namespace
}  // namespace kv
