/*
 * Exercises the error types shared by the program: coded errors with their JSON wire form and log
 * record, Result and Status with early return, and the quoting used for text in messages. The
 * recurring rule is that the wire carries just a code and a fixed message, while the underlying
 * cause goes to the log or the debug text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/debug_quoted.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace kv {
namespace {

TEST(ErrorModel, AppErrorsHaveFixedWireFormsWhateverTheSource) {
  struct Case {
    CodedError (*make)(std::string_view);
    const char* wire;
    const char* log;
  };
  const Case cases[] = {
      {file_error, R"({"code":"400001","message":"文件读写失败"})",
       "[system][error] file source=No such file or directory"},
      {internal_error, R"({"code":"400900","message":"系统内部错误"})",
       "[system][error] internal source=No such file or directory"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the record count at one.
    log::ScopedCapture capture;
    CodedError e = c.make("No such file or directory");
    EXPECT_EQ(serialize_coded_error_text(e), c.wire);
    auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "kestrovale_lib::error");
    EXPECT_EQ(records[0].message, c.log);
    // Serialising again logs nothing more.
    (void)serialize_coded_error_text(e);
    EXPECT_EQ(capture->records().size(), 1u);
  }
}

// The last constructor argument shows up in debug() but must not reach the wire.
TEST(ErrorModel, WireFormHasCodeThenMessageOnly) {
  CodedError e("413002", "启用开机自启动失败", "AutostartEnableFailed",
               "detail: \"启用开机自启动失败: permission denied\"");
  auto j = serialize_coded_error(e);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "code");
  EXPECT_EQ(j.dump(), R"({"code":"413002","message":"启用开机自启动失败"})");
  EXPECT_NE(e.debug().find("permission denied"), std::string::npos);
}

TEST(ErrorModel, InvalidUtf8MessageBecomesACodelessTextRejection) {
  CodedError e("400900", std::string("bad \xff byte"));
  auto text = serialize_coded_error_text(e);
  auto j = nlohmann::json::parse(text);
  // The parse would throw on malformed output, so the bad byte must still end up as valid JSON: a
  // bare string rather than an object with a code.
  EXPECT_TRUE(j.is_string());
}

Result<int> half(int v) {
  if (v % 2) return plain_error("odd");
  return v / 2;
}

Status check_half(int v) {
  // Returns the error from here when half fails, so check_half(5) yields "odd"; on success the
  // halved value is dropped.
  KV_TRY_STATUS(half(v));
  return {};
}

TEST(DebugText, QuotesAndEscapesTheWayMessagesShowText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain 中文", R"("plain 中文")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\models", R"("C:\\models")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(kv::debug_quoted(text), quoted) << quoted;
}

TEST(ResultType, CarriesValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "odd");
  EXPECT_TRUE(check_half(2).ok());
  EXPECT_EQ(check_half(5).error().message(), "odd");
}

}  // namespace
}  // namespace kv
