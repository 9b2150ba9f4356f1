/*
 * Checks the id generators, the random text source and the conversion of epoch milliseconds to
 * calendar time. The version 7 generator keeps state between calls, so tests that depend on its
 * exact course fix the clock and then reset its sequence before drawing ids. Time conversion is
 * tested twice, with a given offset and with the zone named by TZ.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/clock.h"
#include "base/local_time.h"
#include "base/random.h"
#include "base/uuid.h"
#include "test_support.h"

namespace kv {
namespace {

const std::regex kV7(R"([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
const std::regex kV4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

TEST(Uuid, VersionsAndTextForm) {
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(std::regex_match(uuid_v7(), kV7));
    EXPECT_TRUE(std::regex_match(uuid_v4(), kV4));
  }
}

TEST(Uuid, Version7CarriesTheMillisecondsInItsFirst48Bits) {
  clock::ScopedFixedClock fixed(0x0123456789ABLL);
  // Version 7 ids never step back in time, so one made earlier from the real clock would hold the
  // milliseconds above this fixed value, which lies in 2009.
  uuid_v7_reset_sequence();
  EXPECT_EQ(uuid_v7().substr(0, 13), "01234567-89ab");
}

TEST(Uuid, Version7StrictlyIncreasesWithinOneMillisecondAndWhenTheClockStepsBack) {
  struct Case {
    const char* name;
    std::int64_t start;
    std::int64_t step_every_100;  // added to the clock after every 100 ids
  };
  // Each case compares 10000 ids and moves the clock 99 times, so the last one ends 495 ms before
  // its start while the ids must still rise.
  const Case cases[] = {
      {"frozen clock (counter runs out and borrows milliseconds)", 1741327509000, 0},
      {"clock moving on", 1741327509000, 1},
      {"clock stepping back", 1741327509000, -5},
  };
  for (const auto& c : cases) {
    clock::ScopedFixedClock fixed(c.start);
    uuid_v7_reset_sequence();
    std::string prev = uuid_v7();
    for (int i = 1; i < 10000; ++i) {
      if (i % 100 == 0) fixed.advance(c.step_every_100);
      std::string next = uuid_v7();
      // Text order equals id order here, as lower-case hex digits sort by value and the dashes
      // stand at fixed places.
      ASSERT_LT(prev, next) << c.name << " at " << i;
      ASSERT_TRUE(std::regex_match(next, kV7)) << next;
      prev = next;
    }
  }
}

TEST(Uuid, SeededRandomnessAndAFixedClockGiveTheSameIds) {
  std::vector<std::string> runs[2];
  for (auto& run : runs) {
    clock::ScopedFixedClock fixed(1741327509000);
    random::ScopedSeededRandom seeded(7);
    // Without the reset the second run would go on from the first one's state and its ids would
    // differ.
    uuid_v7_reset_sequence();
    run = {uuid_v7(), uuid_v7(), uuid_v4()};
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(std::set<std::string>(runs[0].begin(), runs[0].end()).size(), 3u);
}

TEST(Random, AlphanumericDrawsOnlyLettersAndDigits) {
  std::string s = random::alphanumeric(4000);
  ASSERT_EQ(s.size(), 4000u);
  std::set<char> seen(s.begin(), s.end());
  // Passing a negative char to isalnum is undefined, hence the cast.
  for (char ch : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;
  EXPECT_GT(seen.size(), 55u);  // all 62 are drawn in practice
}

TEST(LocalTime, FixedOffsetConversion) {
  struct Case {
    std::int64_t ms;
    int offset;
    const char* date;
    const char* time;
    int millis;
  };
  // -1 must round down to the last millisecond of the day before, not toward zero; 2000 is a leap
  // year because 400 divides it.
  const Case cases[] = {
      {0, 0, "1970-01-01", "00:00:00", 0},
      {0, 8 * 3600, "1970-01-01", "08:00:00", 0},
      {-1, 0, "1969-12-31", "23:59:59", 999},
      {1741327509123, 0, "2025-03-07", "06:05:09", 123},
      {1741327509123, 8 * 3600, "2025-03-07", "14:05:09", 123},
      {1741363200000, 8 * 3600, "2025-03-08", "00:00:00", 0},  // 16:00 UTC: next day in UTC+8
      {951782400000, 0, "2000-02-29", "00:00:00", 0},          // leap day
      {-62135596800000, 0, "0001-01-01", "00:00:00", 0},
  };
  for (const auto& c : cases) {
    CivilTime t = time_at_offset(c.ms, c.offset);
    EXPECT_EQ(format_date(t), c.date) << c.ms;
    EXPECT_EQ(format_time(t), c.time) << c.ms;
    EXPECT_EQ(t.millisecond, c.millis) << c.ms;
  }
}

TEST(LocalTime, LocalZoneGivesItsOffset) {
  struct Case {
    const char* tz;
    int offset;
    const char* time;
  };
  // New York is still on winter time on this date, so five hours behind UTC and not four.
  const Case cases[] = {
      {"UTC", 0, "06:05:09"},
      {"Asia/Shanghai", 8 * 3600, "14:05:09"},
      {"America/New_York", -5 * 3600, "01:05:09"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv tz("TZ", c.tz);
    CivilTime t = local_time(1741327509000);
    EXPECT_TRUE(t.offset_known);
    EXPECT_EQ(t.offset_seconds, c.offset) << c.tz;
    EXPECT_EQ(format_time(t), c.time) << c.tz;
  }
}

}  // namespace
}  // namespace kv
