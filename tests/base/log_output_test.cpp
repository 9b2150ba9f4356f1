/*
 * Pins the text of a log line and what the file sink does with it: appending, rotating by size,
 * naming and pruning rotated files, and the set-up done by install_logging. A typical sink test
 * builds a sink over a temporary folder, holds the clock still, writes records and compares the
 * files in the folder. Two zones meet here: the time inside a line is UTC+8 whatever TZ says,
 * while a rotated file's name follows TZ.
 */
#include "base/log_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/clock.h"
#include "test_support.h"

namespace kv::log {
namespace {

namespace fs = std::filesystem;
using kv::testing::file_names;
using kv::testing::read_file;
using kv::testing::ScopedEnv;
using kv::testing::TempDir;
using kv::testing::write_file;

constexpr std::int64_t kT = 1741327509000;  // 2025-03-07 06:05:09 UTC

TEST(LogLine, FormatIsFixedAndAlwaysUtcPlus8) {
  struct Case {
    std::int64_t ms;
    Level level;
    const char* target;
    const char* message;
    const char* line;
  };
  // 1741363199999 is 23:59:59.999 in UTC+8 and must print as :59, cut and not rounded; one
  // millisecond later the date turns. The last value lies eight hours before year 1 in UTC, so
  // adding the offset lands exactly on its first second.
  const Case cases[] = {
      {kT, Level::Info, "kestrovale_lib", "[app][startup] stage=setup_started",
       "[2025-03-07][14:05:09][INFO][kestrovale_lib] [app][startup] stage=setup_started"},
      {kT, Level::Warn, "kestrovale_lib::settings::error", "x",
       "[2025-03-07][14:05:09][WARN][kestrovale_lib::settings::error] x"},
      {kT, Level::Error, "t", "", "[2025-03-07][14:05:09][ERROR][t] "},
      {kT, Level::Debug, "t", "m", "[2025-03-07][14:05:09][DEBUG][t] m"},
      {kT, Level::Trace, "t", "m", "[2025-03-07][14:05:09][TRACE][t] m"},
      {1741363199999, Level::Info, "t", "m", "[2025-03-07][23:59:59][INFO][t] m"},
      {1741363200000, Level::Info, "t", "m", "[2025-03-08][00:00:00][INFO][t] m"},
      {-62135596800000 - 8 * 3600 * 1000, Level::Info, "t", "m",
       "[0001-01-01][00:00:00][INFO][t] m"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line(c.ms, c.level, c.target, c.message), c.line);
}

// The inner block destroys the sink before the file is read, so the result does not depend on when
// the sink flushes.
std::string write_lines_under(const char* tz) {
  ScopedEnv zone("TZ", tz);
  TempDir dir;
  clock::ScopedFixedClock fixed(kT);
  {
    LogOutputSink sink({.dir = dir.path(), .to_stdout = false});
    sink.write(Level::Info, "kestrovale_lib", "[app][startup] stage=setup_started");
    // 14:05:09 plus ten hours is 00:05:09 on the 8th in UTC+8, but still the 7th in UTC and New
    // York, so a line built from the machine's zone would show another date.
    fixed.advance(3600 * 1000 * 10);  // across midnight in UTC+8
    sink.write(Level::Warn, "kestrovale_lib::tray", "[app][tray] late");
  }
  return read_file(dir / "Kestrovale.log");
}

TEST(LogFile, LinesAreIdenticalWhateverTheMachinesZone) {
  std::string utc = write_lines_under("UTC");
  std::string shanghai = write_lines_under("Asia/Shanghai");
  std::string new_york = write_lines_under("America/New_York");
  EXPECT_EQ(utc,
            "[2025-03-07][14:05:09][INFO][kestrovale_lib] [app][startup] stage=setup_started\n"
            "[2025-03-08][00:05:09][WARN][kestrovale_lib::tray] [app][tray] late\n");
  EXPECT_EQ(shanghai, utc);
  EXPECT_EQ(new_york, utc);
}

TEST(LogFile, FrontendRecordsCarryTheWebviewTarget) {
  struct Case {
    std::optional<std::string_view> location;
    const char* target;
  };
  const Case cases[] = {
      {std::nullopt, "webview"},
      {"http://localhost/src/app.tsx:12:3", "webview:http://localhost/src/app.tsx:12:3"}};
  for (const auto& c : cases) {
    ScopedCapture cap;
    write_frontend_record(Level::Warn, "[app][ui] tray_labels_sync_failed", c.location);
    write_frontend_record(Level::Debug, "dropped by the filter", c.location);
    auto records = cap->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, c.target);
    EXPECT_EQ(records[0].level, Level::Warn);
  }
}

const std::string kLine = "[2025-03-07][14:05:09][INFO][t] m\n";  // 34 bytes

TEST(LogFile, RotatesOnlyWhenTheWriteWouldPassTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t existing;  // bytes in the current file before the write
    bool rotates;
  };
  // The sink below names no size_limit, so this must equal its default. With 10485726 bytes
  // present the 34-byte line ends exactly at 10485760 and stays; with 10485727 it would end one
  // byte past, so the file is rotated first.
  const std::uint64_t limit = 10485760;
  const Case cases[] = {
      {"reaching exactly the limit", limit - kLine.size(), false},
      {"one byte past the limit", limit - kLine.size() + 1, true},
      {"an empty file with a record larger than the limit", 0, false},
  };
  for (const auto& c : cases) {
    ScopedEnv zone("TZ", "UTC");
    TempDir dir;
    clock::ScopedFixedClock fixed(kT);
    fs::path current = dir / "Kestrovale.log";
    write_file(current, "");
    // Extends the file with zero bytes before the sink exists, so the sink must count what an
    // earlier run left behind.
    fs::resize_file(current, c.existing);
    LogOutputSink sink({.dir = dir.path(), .to_stdout = false});
    // Zero existing bytes marks the oversized case: the record alone passes the limit, but
    // rotating an empty file would gain nothing, so it is written whole.
    std::string message = c.existing == 0 ? std::string(limit + 10, 'x') : "m";
    sink.write(Level::Info, "t", message);
    std::string line = format_log_line(kT, Level::Info, "t", message) + "\n";
    if (c.rotates) {
      EXPECT_EQ(file_names(dir.path()),
                (std::vector<std::string>{"Kestrovale.log", "Kestrovale_2025-03-07_06-05-09.log"}))
          << c.name;
      EXPECT_EQ(fs::file_size(dir / "Kestrovale_2025-03-07_06-05-09.log"), c.existing) << c.name;
      EXPECT_EQ(read_file(current), line) << c.name;  // the new line opens the new file
    } else {
      EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"Kestrovale.log"}) << c.name;
      EXPECT_EQ(fs::file_size(current), c.existing + line.size()) << c.name;
    }
  }
}

TEST(LogFile, KeepsAtMostFiveRotatedFilesAndLeavesForeignNamesAlone) {
  ScopedEnv zone("Asia/Shanghai", std::nullopt);
  ScopedEnv tz("TZ", "UTC");
  TempDir dir;
  // The last three are near misses of a rotated name: a further suffix, a lower-case first letter,
  // a dash in place of the underscore. Pruning must neither delete them nor count them toward the
  // five.
  const std::vector<std::string> foreign = {"crash.log", "notes.txt", "Kestrovale.log.bak",
                                            "kestrovale_2020-01-01_00-00-00.log",
                                            "Kestrovale-old.log"};
  for (const auto& f : foreign) write_file(dir / f, "keep me");
  clock::ScopedFixedClock fixed(kT);
  LogOutputSink sink({.dir = dir.path(), .size_limit = 100, .to_stdout = false});
  // A line is 32 bytes of prefix, 60 of message and a newline, so two never fit in 100 bytes and
  // each write after the first rotates. Writes 1 to 7 rotate at :10 to :16; the files from :10 and
  // :11, holding messages 0 and 1, are pruned.
  for (int i = 0; i < 8; ++i) {
    sink.write(Level::Info, "t", fmt::format("{:060}", i));  // 90 bytes: one line per file
    fixed.advance(1000);
  }
  std::vector<std::string> want = {
      "Kestrovale-old.log", "Kestrovale.log", "Kestrovale.log.bak",
      // the 7 rotations happened at :10 .. :16; the oldest two went
      "Kestrovale_2025-03-07_06-05-12.log", "Kestrovale_2025-03-07_06-05-13.log",
      "Kestrovale_2025-03-07_06-05-14.log", "Kestrovale_2025-03-07_06-05-15.log",
      "Kestrovale_2025-03-07_06-05-16.log", "crash.log", "kestrovale_2020-01-01_00-00-00.log",
      "notes.txt"};
  EXPECT_EQ(file_names(dir.path()), want);
  for (const auto& f : foreign) EXPECT_EQ(read_file(dir / f), "keep me") << f;
  // Each rotated file holds the line written one second before its rotation.
  EXPECT_NE(read_file(dir / "Kestrovale_2025-03-07_06-05-16.log").find(fmt::format("{:060}", 6)),
            std::string::npos);
  EXPECT_NE(read_file(dir / "Kestrovale.log").find(fmt::format("{:060}", 7)), std::string::npos);
}

TEST(LogFile, TwoRotationsInOneSecondKeepBothFilesInOrder) {
  ScopedEnv tz("TZ", "UTC");
  TempDir dir;
  clock::ScopedFixedClock fixed(kT);
  LogOutputSink sink({.dir = dir.path(), .size_limit = 100, .to_stdout = false});
  for (int i = 0; i < 4; ++i) sink.write(Level::Info, "t", fmt::format("{:060}", i));
  // Three rotations at one instant: message 0 goes to the plain name, 1 to .001 and 2 to .002. The
  // listing puts the plain name last, since '0' sorts before the 'l' of .log, although it is the
  // oldest.
  EXPECT_EQ(file_names(dir.path()),
            (std::vector<std::string>{"Kestrovale.log", "Kestrovale_2025-03-07_06-05-09.001.log",
                                      "Kestrovale_2025-03-07_06-05-09.002.log",
                                      "Kestrovale_2025-03-07_06-05-09.log"}));
  // The sort key of the rotation order puts the plain name first (oldest).
  EXPECT_NE(read_file(dir / "Kestrovale_2025-03-07_06-05-09.log").find(fmt::format("{:060}", 0)),
            std::string::npos);
  EXPECT_NE(
      read_file(dir / "Kestrovale_2025-03-07_06-05-09.002.log").find(fmt::format("{:060}", 2)),
      std::string::npos);
  EXPECT_LT(std::string("2025-03-07_06-05-09"), std::string("2025-03-07_06-05-09.001"));
}

TEST(LogFile, RotatedNamesUseTheLocalZone) {
  struct Case {
    const char* tz;
    const char* name;
  };
  const Case cases[] = {{"UTC", "Kestrovale_2025-03-07_06-05-09.log"},
                        {"Asia/Shanghai", "Kestrovale_2025-03-07_14-05-09.log"},
                        {"America/New_York", "Kestrovale_2025-03-07_01-05-09.log"}};
  TempDir dir;
  // One sink serves the three zones: TZ changes after it was built, so the name must be worked out
  // from the zone at the time of the call.
  LogOutputSink sink({.dir = dir.path(), .to_stdout = false});
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(sink.rotated_name(kT), c.name);
  }
}

TEST(LogFile, InstallLoggingFiltersDebugAndCreatesTheFolder) {
  TempDir dir;
  auto previous = current_sink();
  fs::path logs = dir / "state/com.kestrovale.desktop/logs";
  {
    auto sink = install_logging(logs);
    KV_DEBUG("t", "[test][log] hidden");
    KV_INFO("t", "[test][log] shown value={}", 3);
    // Puts the earlier sink back before the folder goes away; otherwise later tests would go on
    // logging into this one.
    set_sink(previous);
  }
  std::string content = read_file(logs / "Kestrovale.log");
  EXPECT_EQ(content.find("hidden"), std::string::npos);
  // The clock is not fixed here, so the match starts after the time fields.
  EXPECT_NE(content.find("][INFO][t] [test][log] shown value=3\n"), std::string::npos);
}

}  // namespace
}  // namespace kv::log
