// Outside text in log records: cut to a bounded length, at a character
// boundary, with the whole length noted; and no record longer than the
// message limit reaches a sink, whatever its call site did.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"

namespace kv::log {
namespace {

TEST(LogValueCut, Cases) {
  const std::string ellipsis = "\u2026";
  const std::string at_limit(kValueLimit, 'a');
  const std::string han = "\u6587";  // three bytes
  // ASCII up to one byte short of the limit, then a three-byte character across it.
  const std::string straddling = std::string(kValueLimit - 1, 'x') + han + "tail";
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", kValueLimit, ""},
      {"short", "path=/tmp/a.wav", kValueLimit, "path=/tmp/a.wav"},
      {"exactly the limit", at_limit, kValueLimit, at_limit},
      {"one byte over", at_limit + "b", kValueLimit,
       at_limit + ellipsis + "[" + std::to_string(kValueLimit + 1) + " bytes]"},
      {"a character across the limit", straddling, kValueLimit,
       std::string(kValueLimit - 1, 'x') + ellipsis + "[" + std::to_string(straddling.size()) +
           " bytes]"},
      {"a smaller limit", "abcdef", 3, "abc" + ellipsis + "[6 bytes]"},
      {"two megabytes", std::string(2'000'000, 'A'), kValueLimit,
       std::string(kValueLimit, 'A') + ellipsis + "[2000000 bytes]"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut(c.text, c.limit), c.expected) << c.what;
}

TEST(LogValueCut, NoRecordIsLongerThanTheMessageLimit) {
  ScopedCapture logs;
  const std::string long_message(3 * kMessageLimit, 'm');
  KV_WARN("kestrovale_lib::test", "{}", long_message);
  KV_WARN("kestrovale_lib::test", "{}", std::string(kMessageLimit, 'k'));
  const auto records = logs->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, cut(long_message, kMessageLimit));
  EXPECT_LT(records[0].message.size(), kMessageLimit + 32);
  EXPECT_EQ(records[1].message, std::string(kMessageLimit, 'k'));  // at the limit: whole
}

}  // namespace
}  // namespace kv::log
