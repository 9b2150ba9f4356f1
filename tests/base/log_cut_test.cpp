// Outside text in log records: its control characters escaped, cut to a
// bounded length, at a character boundary, with the whole length noted; and
// no record longer than the message limit, or holding a line break, reaches a
// sink, whatever its call site did.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "base/log_output.h"
#include "base/path_text.h"
#include "test_support.h"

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

// A media file name holding a line break and a forged record: it stays
// inside its own record, escaped byte by byte as escaped_path() writes it.
TEST(LogValueCut, ControlCharactersAreEscapedInThePathForm) {
  using namespace std::string_literals;
  const std::string forged = "[2025-03-07][14:05:09][ERROR][kestrovale_lib] [app][startup] forged";
  const std::string name = "talk.wav\n" + forged + ".wav";
  const std::string ellipsis = "\u2026";
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"a line feed", name, kValueLimit, "talk.wav\\x0a" + forged + ".wav"},
      {"CR LF, tab, NUL, escape and DEL", "a\r\nb\tc\0d\x1b[31me\x7f"s, kValueLimit,
       "a\\x0d\\x0ab\\x09c\\x00d\\x1b[31me\\x7f"},
      {"a C1 next-line character", "a\u0085b", kValueLimit, "a\\xc2\\x85b"},
      {"other non-ASCII text is kept", "会议\u00e9\u2028", kValueLimit, "会议\u00e9\u2028"},
      {"a backslash is kept", "C:\\x0a", kValueLimit, "C:\\x0a"},
      // Escaping counts toward the limit; an escape is never cut through.
      {"an escape across the limit", "abcd\n", 6, "abcd" + ellipsis + "[5 bytes]"},
      {"an escape just inside the limit", "ab\ncdef", 6, "ab\\x0a" + ellipsis + "[7 bytes]"},
      {"escaped, then too long", std::string(kValueLimit, '\n'), kValueLimit,
       [&] {
         std::string e;
         for (std::size_t i = 0; i < kValueLimit / 4; ++i) e += "\\x0a";
         return e + ellipsis + "[" + std::to_string(kValueLimit) + " bytes]";
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(cut(c.text, c.limit), c.expected) << c.what;
  // One form with the paths' escaping: an escaped path goes through unchanged.
  const std::string path = "/m/a\nb\t\xb2.wav";
  EXPECT_EQ(cut(escaped_path(path)), escaped_path(path));
  EXPECT_EQ(cut(path), "/m/a\\x0ab\\x09\xb2.wav");
}

// Whatever a call site forgot, a record is one line in the log file: a line
// break in the message (a page's record, a value not passed through cut())
// or in the target is written escaped.
TEST(LogValueCut, EveryRecordIsOneLineInTheLogFile) {
  testing::TempDir dir;
  auto sink =
      std::make_shared<LogOutputSink>(LogOutputOptions{.dir = dir.path(), .to_stdout = false});
  ScopedCapture restore;  // puts the previous sink back afterwards
  set_sink(sink);
  const std::string forged = "\n[2025-03-07][14:05:09][ERROR][kestrovale_lib] forged";
  KV_INFO("kestrovale_lib::task", "[task][service] create task id=1 file_name=a.wav{}", forged);
  KV_WARN("kestrovale_lib::task", "[task][worker] failed error={}", cut("x" + forged));
  write_frontend_record(Level::Error, "[app][ui] failed" + forged, "App.tsx\nforged");
  KV_INFO("kestrovale_lib::t\r\nforged", "[app][ui] plain");
  set_sink(nullptr);
  const std::string text = testing::read_file(dir / "Kestrovale.log");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 4u) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find("\n[2025-03-07][14:05:09][ERROR]"), std::string::npos) << text;
  EXPECT_NE(text.find("file_name=a.wav\\x0a[2025-03-07]"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR][webview:App.tsx\\x0aforged] [app][ui] failed\\x0a"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[INFO][kestrovale_lib::t\\x0d\\x0aforged] [app][ui] plain"),
            std::string::npos)
      << text;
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
