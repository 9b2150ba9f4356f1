/*
 * Checks how an ApiError turns into the coded errors of the auth and user modules: the code and
 * message that get serialized, the debug text, and whether a log record is written on the way. A
 * log::ScopedCapture is opened before the conversions in each test, so the records counted
 * afterwards are theirs. The user conversion claims one service code for itself; the other inputs
 * tried here come back with the codes the auth conversion gives.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/auth_error.h"
#include "base/error.h"
#include "base/log.h"
#include "user/user_error.h"

namespace kv::auth {
namespace {

TEST(AuthErrors, ServiceCodesMapWithoutALogRecord) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"200003", "402002"}, {"200004", "402003"}, {"200009", "402004"}, {"200011", "402017"},
      {"200016", "402005"}, {"200017", "402006"}, {"200030", "402007"}, {"200031", "402012"},
      {"200032", "402013"}, {"200033", "402014"}, {"200034", "402015"}, {"200035", "402016"},
      {"200131", "402008"},
  };
  // One capture spans the whole table, so a warning from a single row is enough to fail the empty
  // checks below.
  log::ScopedCapture capture;
  for (const auto& [service, answered] : table) {
    AuthError e = auth_remote_failed(ApiError::server(service, "the service's own words"));
    EXPECT_EQ(e.code(), answered) << service;
  }
  EXPECT_TRUE(capture->records().empty());
  auto wire = serialize_coded_error(auth_remote_failed(ApiError::server("200003", "x")));
  // The service's own text ("x" here) is dropped: the answer carries the fixed message that
  // belongs to 402002.
  EXPECT_EQ(wire.dump(), R"({"code":"402002","message":"验证码发送过于频繁"})");
  EXPECT_EQ(auth_remote_failed(ApiError::unauthorized()).code(), "402001");
  EXPECT_EQ(auth_remote_failed(ApiError::unauthorized()).message(), "用户未登录或登录已过期");
  EXPECT_TRUE(capture->records().empty());
}

TEST(AuthErrors, NearMissCodesBecomeRemoteWithOneWarn) {
  // Codes are compared as whole strings. A missing digit, a leading space, an extra digit or
  // letters O in place of zeros all miss the table, and so does 200130, which only the user
  // conversion knows.
  for (const char* code : {"20003", " 200003", "2000031", "200130", "100000", "2OOOO3"}) {
    log::ScopedCapture capture;
    AuthError e = auth_remote_failed(ApiError::server(code, "m"));
    EXPECT_EQ(e.code(), "401002") << code;
    EXPECT_EQ(e.message(), "服务暂时不可用，请稍后重试");
    auto records = capture->records();
    ASSERT_EQ(records.size(), 1u) << code;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "kestrovale_lib::auth::error");
    // The answer is the general 401002, so the record has to keep the debug form of the ApiError,
    // or the service's code would be lost.
    EXPECT_EQ(records[0].message,
              "[api][remote] failed error=" + ApiError::server(code, "m").debug());
  }
}

TEST(AuthErrors, TransportAndDecodeKeepTheirCodes) {
  log::ScopedCapture capture;
  EXPECT_EQ(auth_remote_failed(ApiError::transport("x", TransportCause::Dns)).code(), "401003");
  EXPECT_EQ(auth_remote_failed(ApiError::decode("x")).code(), "401004");
  // Two conversions leave two records: unlike the mapped service codes, these failures are logged.
  EXPECT_EQ(capture->records().size(), 2u);
}

TEST(AuthErrors, LoggingConstructorsAndDebugForms) {
  log::ScopedCapture capture;
  AuthError e = auth_invalid_token("token 格式无效");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "kestrovale_lib::auth::error");
  EXPECT_EQ(records[0].message, "[auth][service] invalid_token error=token 格式无效");
  // The detail goes to the log and to debug(), while the serialized error shows only the fixed
  // message.
  EXPECT_EQ(serialize_coded_error(e).dump(),
            R"({"code":"402009","message":"登录信息无效，请重新登录"})");
  EXPECT_EQ(e.debug(), R"(InvalidToken { detail: "token 格式无效" })");

  AuthError r = auth_repository_failed("写入 accessToken 失败: x");
  // back() is needed because the capture already holds the invalid_token record from above.
  EXPECT_EQ(capture->records().back().message,
            "[auth][repository] failed error=写入 accessToken 失败: x");
  EXPECT_EQ(r.code(), "402010");
  EXPECT_EQ(AuthError::remote(ApiError::decode("d")).debug(), R"(Remote(Decode { detail: "d" }))");
  EXPECT_EQ(AuthError::login_required().debug(), "LoginRequired");
}

TEST(UserErrors, NotFoundOnlyThroughTheProfileConversion) {
  log::ScopedCapture capture;
  user::UserError u = user::user_remote_failed(ApiError::server("200130", "gone"));
  EXPECT_EQ(u.code(), "403001");
  EXPECT_EQ(u.message(), "用户不存在");
  EXPECT_TRUE(capture->records().empty());
  // The same code that just became 403001 in silence is an unknown one to the auth conversion,
  // which answers 401002 and logs.
  EXPECT_EQ(auth_remote_failed(ApiError::server("200130", "gone")).code(), "401002");
  EXPECT_EQ(capture->records().size(), 1u);

  user::UserError wrapped = user::user_remote_failed(ApiError::decode("bad data"));
  EXPECT_EQ(wrapped.code(), "401004");
  EXPECT_EQ(wrapped.message(), "服务器响应异常，请稍后重试");
  // The nesting shows the path taken: the UserError wraps an AuthError, which wraps the ApiError.
  EXPECT_EQ(wrapped.debug(), R"(Auth(Remote(Decode { detail: "bad data" })))");
  EXPECT_EQ(user::user_remote_failed(ApiError::server("200003", "")).code(), "402002");
  EXPECT_EQ(user::user_remote_failed(ApiError::unauthorized()).code(), "402001");
}

TEST(UserErrors, LoggingConstructors) {
  log::ScopedCapture capture;
  auto r = user::user_repository_failed("读取用户信息失败: x");
  auto o = user::user_operation_failed("格式化用户信息缓存时间失败: y");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "kestrovale_lib::user::error");
  EXPECT_EQ(records[0].message, "[user][repository] failed error=读取用户信息失败: x");
  EXPECT_EQ(records[1].message, "[user][service] failed error=格式化用户信息缓存时间失败: y");
  EXPECT_EQ(r.code(), "403004");
  EXPECT_EQ(o.code(), "403900");
  EXPECT_EQ(serialize_coded_error(o).dump(), R"({"code":"403900","message":"用户信息操作失败"})");
}

}  // namespace
}  // namespace kv::auth
