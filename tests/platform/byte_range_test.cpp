/*
 * Runs parse_byte_range over a table of Range header texts, each with a body size and a length
 * cap, and compares acceptance, the inclusive start and end, and the partial flag.
 */
#include "platform/byte_range.h"

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

TEST(ByteRange, HeaderCases) {
  struct Case {
    const char* header;
    std::uint64_t size, max;
    bool ok;
    std::uint64_t start, end;
    bool partial;
  };
  // With no header, partial depends on the cap: size 100 gives 0-99 whole, but max 10 cuts it to
  // 0-9 and sets partial. An accepted range is partial even when it covers 0-99. The cap counts
  // from the start, so "bytes=50-" with max 20 ends at 50 + 20 - 1 = 69.
  const Case cases[] = {
      {"", 100, 1000, true, 0, 99, false},
      {"", 100, 10, true, 0, 9, true},
      {"bytes=0-", 100, 1000, true, 0, 99, true},
      {"bytes=10-19", 100, 1000, true, 10, 19, true},
      {"bytes=10-500", 100, 1000, true, 10, 99, true},
      {"bytes=-10", 100, 1000, true, 90, 99, true},
      {"bytes=-500", 100, 1000, true, 0, 99, true},
      {"bytes=50-", 100, 20, true, 50, 69, true},
      {" bytes=1-1 ", 100, 1000, true, 1, 1, true},
      {"bytes=100-", 100, 1000, false, 0, 0, false},
      {"bytes=20-10", 100, 1000, false, 0, 0, false},
      {"bytes=-0", 100, 1000, false, 0, 0, false},
      {"bytes=0-1,5-6", 100, 1000, false, 0, 0, false},
      {"items=0-1", 100, 1000, false, 0, 0, false},
      {"bytes=a-b", 100, 1000, false, 0, 0, false},
      {"bytes=0-", 0, 1000, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    auto r = parse_byte_range(c.header, c.size, c.max);
    ASSERT_EQ(r.has_value(), c.ok) << c.header;
    // A refused row has no range to read, so its start, end and partial are only fillers.
    if (!r) continue;
    EXPECT_EQ(r->start, c.start) << c.header;
    EXPECT_EQ(r->end, c.end) << c.header;
    EXPECT_EQ(r->partial, c.partial) << c.header;
  }
}

}  // namespace
}  // namespace kv::platform
