/*
 * Checks how a server reply turns into a data value or an ApiError. read_envelope takes the HTTP
 * status and the body, and its rules are checked row by row from a table. Its result then feeds
 * decode_envelope_data, which turns the value into a typed record, plain JSON or a unit. The
 * remaining tests call the helpers for error envelopes, body text, stream detection and error
 * formatting directly. Apart from one describe helper, the tests share no state and can run in any
 * order.
 */
#include "auth/api_envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/types.h"

namespace kv::auth {
namespace {

// One row of the read_envelope table. The detail is compared as a prefix, so an empty one matches
// any text and the 401001 rows check nothing beyond the code.
struct EnvelopeCase {
  std::uint16_t status;
  std::string body;
  // The expected error's code and its Server code, Transport cause or detail
  // prefix; an empty code means success.
  std::string code;
  std::string detail;
};

// Flattens an error to one string so that a single comparison serves each kind. A server error
// with code 200003 and message m becomes "200003|m", and an unauthorized error has no text to
// compare.
std::string describe(const ApiError& e) {
  switch (e.kind()) {
    case ApiError::Kind::Unauthorized:
      return "";
    case ApiError::Kind::Server:
      return e.server_code() + "|" + e.server_message();
    case ApiError::Kind::Transport:
      return e.detail();
    case ApiError::Kind::Decode:
      return e.detail();
  }
  return {};
}

TEST(Envelope, StatusAndCodeRules) {
  // 6 + 400 + 7 = 413 characters, longer than the 300 kept in the detail. The expected text is
  // therefore "<html>" followed by 294 of the x characters.
  const std::string long_page = "<html>" + std::string(400, 'x') + "</html>";
  // The order of precedence shows in the rows. Status 401 wins over a success code in the body,
  // and a failure code in the body wins over status 500, while a success code does not rescue a
  // 500. After trimming, the code is matched as text and not as a number: "0" and "000000"
  // succeed, but "00" and "0000000" are server errors. An array body is read by position as code,
  // message and data, and two items are too few.
  const std::vector<EnvelopeCase> cases = {
      {401, R"({"code":"000000","data":1})", "401001", ""},
      {200, R"({"code":"110003"})", "401001", ""},
      {500, R"({"code":"120003","message":"expired"})", "401001", ""},
      {200, R"({"code":0})", "", ""},
      {200, R"({"code":" 0 "})", "", ""},
      {200, R"({"code":"000000"})", "", ""},
      {200, R"({"code":"\u30000\u3000"})", "", ""},  // ideographic spaces are white space
      {200, R"({"code":"00"})", "401002", "00|"},
      {200, R"({"code":"0000000","message":"m"})", "401002", "0000000|m"},
      {200, R"({"code":" 200003 ","message":"m"})", "401002", "200003|m"},
      {200, R"({"code":true})", "401004", "解析服务端响应失败: 服务端响应 code 类型无效"},
      {200, R"({"code":null})", "401004", "解析服务端响应失败: 服务端响应 code 类型无效"},
      {200, R"({"code":{}})", "401004", "解析服务端响应失败: 服务端响应 code 类型无效"},
      {200, R"({"message":"no code"})", "401004", "解析服务端响应失败: missing field `code`"},
      {200, R"({"code":"0","code":"0"})", "401004", "解析服务端响应失败: duplicate field `code`"},
      {200, R"({"code":"0","message":5})", "401004", "解析服务端响应失败: invalid type"},
      {200, "", "401004", "解析服务端响应失败: "},
      {200, "not json", "401004", "解析服务端响应失败: "},
      {200, R"(["0", null, {"a":1}])", "", ""},
      {200, R"(["0", null])", "401004", "解析服务端响应失败: invalid length 2"},
      {500, R"({"code":"000000","message":"boom"})", "401003",
       "服务端 HTTP 状态异常 status=500 message=boom"},
      {404, R"({"error":"  not here  "})", "401003",
       "服务端 HTTP 状态异常 status=404 message=not here"},
      {404, R"({"message":"  ","title":"t"})", "401003",
       "服务端 HTTP 状态异常 status=404 message=t"},
      {503, "", "401003", "服务端 HTTP 状态异常 status=503"},
      {503, "  \n ", "401003", "服务端 HTTP 状态异常 status=503"},
      {502, long_page, "401003",
       "服务端 HTTP 状态异常 status=502 message=" + long_page.substr(0, 300)},
      {302, "", "401003", "服务端 HTTP 状态异常 status=302"},
      {500, R"({"code":"200003","message":"slow down"})", "401002", "200003|slow down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
    auto r = read_envelope(c.status, c.body);
    if (c.code.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().debug();
      continue;
    }
    // Fatal on purpose, since the lines below read the error of a result that must hold one.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    // Cutting the actual text to the expected length makes this a prefix test, so the JSON
    // parser's own wording after the prefix is not pinned. A shorter actual text still fails.
    EXPECT_EQ(describe(r.error()).substr(0, c.detail.size()), c.detail);
    if (c.code == "401003") {
      EXPECT_EQ(r.error().cause(), TransportCause::HttpStatus);
      // A prefix test would pass even if the page text ran on past its 300 characters, so here the
      // full string is compared.
      EXPECT_EQ(describe(r.error()), c.detail) << "the whole detail";
    }
  }
}

// The input is 320 characters or 960 bytes, and 300 characters or 900 bytes must survive. A cut at
// 300 bytes would keep 100 characters. The blanks are trimmed before counting, otherwise the two
// leading ones would use up two of the 300 places.
TEST(Envelope, StatusDetailCutsCharactersNotBytes) {
  std::string cjk;
  for (int i = 0; i < 320; ++i) cjk += "错";  // three bytes each
  std::string detail = http_status_detail(502, "  " + cjk + "  ");
  std::string expected_text;
  for (int i = 0; i < 300; ++i) expected_text += "错";
  EXPECT_EQ(detail, "服务端 HTTP 状态异常 status=502 message=" + expected_text);
}

TEST(Envelope, DataIsNullWhenAbsentAndKeepsTheLastDuplicate) {
  auto none = read_envelope(200, R"({"code":"0"})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
  auto dup = read_envelope(200, R"({"code":"0","data":{"id":"a","id":"b"}})");
  ASSERT_TRUE(dup.ok());
  // Repeated keys inside data are accepted and the later one wins, unlike a repeated top-level
  // code, which the table above expects to be refused.
  EXPECT_EQ((*dup)["id"], "b");

  // A null value is no record, so a reply without data fails here with a decode error. Plain JSON
  // and the unit type accept the same null.
  auto as_record = decode_envelope_data<TokenResponse>(*none);
  ASSERT_FALSE(as_record.ok());
  EXPECT_EQ(as_record.error().code(), "401004");
  EXPECT_EQ(as_record.error().detail().rfind("解析服务端响应 data 失败: ", 0), 0u);
  EXPECT_TRUE(decode_envelope_data<nlohmann::json>(*none).ok());
  EXPECT_TRUE(decode_envelope_data<ApiUnit>(*none).ok());
  // The unit type takes null but not an empty object.
  auto unit = decode_envelope_data<ApiUnit>(nlohmann::json::object());
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error().detail(), "解析服务端响应 data 失败: invalid type: map, expected unit");
}

// An empty result covers two situations, a body that is not JSON and an envelope whose code means
// success. A numeric code is turned into text, and a missing message becomes an empty string.
TEST(Envelope, ErrorEnvelopeOnlyForFailureCodes) {
  EXPECT_FALSE(parse_error_envelope("<html>").has_value());
  EXPECT_FALSE(parse_error_envelope(R"({"code":"0"})").has_value());
  auto e = parse_error_envelope(R"({"code":200131})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->server_code(), "200131");
  EXPECT_EQ(e->server_message(), "");
  // The code is trimmed before it is matched, so the trailing newline does not hide the
  // unauthorized code.
  EXPECT_TRUE(server_error_from_envelope(" 110003\n", std::nullopt).is_unauthorized());
}

TEST(Envelope, BodyTextPerProfile) {
  // The byte 0xFF cannot occur in valid UTF-8, which makes the whole body malformed.
  const std::string bad = "{\"code\":\"0\",\"message\":\"\xff\"}";
  auto lossy = envelope_body_text(bad, std::nullopt);
  ASSERT_TRUE(lossy.ok());
  // These three bytes are U+FFFD, the replacement character put in place of the bad byte when no
  // limit is passed. With the limit of 4096 the same body is refused instead.
  EXPECT_NE(lossy->find("\xEF\xBF\xBD"), std::string::npos);
  auto strict = envelope_body_text(bad, 4096);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().detail(), "Invalid AI response encoding");
  // The limit is inclusive: 4096 bytes pass and 4097 do not.
  EXPECT_TRUE(envelope_body_text(std::string(4096, ' '), 4096).ok());
  auto big = envelope_body_text(std::string(4097, ' '), 4096);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().detail(), "AI response too large");
}

TEST(Envelope, EventStreamDecision) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> type;
    bool stream;
  };
  // The type must match in lower case. Leading blanks and a parameter after a semicolon are
  // allowed, a trailing control character is not, and the 401 and 500 rows are no stream whatever
  // the type says.
  const std::vector<Case> cases = {
      {200, "text/event-stream", true},      {200, "text/event-stream; charset=utf-8", true},
      {200, " \ttext/event-stream", true},   {200, "Text/Event-Stream", false},
      {200, "application/json", false},      {200, std::nullopt, false},
      {200, "text/event-stream\x01", false}, {401, "text/event-stream", false},
      {500, "text/event-stream", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_event_stream_reply(c.status, c.type), c.stream) << c.type.value_or("none");
}

// The debug forms escape quotes and newlines, so an error stays on one log line. The user-facing
// message of a decode error is a fixed text that leaves the detail out.
TEST(ApiErrorForms, CodesMessagesAndDebug) {
  EXPECT_EQ(ApiError::unauthorized().debug(), "Unauthorized");
  EXPECT_EQ(ApiError::server("200130", "no \"user\"").debug(),
            R"(Server { code: "200130", message: "no \"user\"" })");
  EXPECT_EQ(ApiError::transport("d", TransportCause::HttpStatus).debug(),
            R"(Transport { detail: "d", cause: HttpStatus })");
  EXPECT_EQ(ApiError::decode("x\ny").debug(), R"(Decode { detail: "x\ny" })");
  EXPECT_EQ(ApiError::decode("x").message(), "服务器响应异常，请稍后重试");
  // Paired by index with the names below. A new cause needs an entry in both arrays and a higher
  // loop bound.
  const TransportCause all[] = {TransportCause::Dns,        TransportCause::Connect,
                                TransportCause::Tls,        TransportCause::Request,
                                TransportCause::Timeout,    TransportCause::Body,
                                TransportCause::HttpStatus, TransportCause::Init};
  const char* names[] = {"dns",     "connect", "tls",         "request",
                         "timeout", "body",    "http_status", "init"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(transport_cause_name(all[i]), names[i]);
}

}  // namespace
}  // namespace kv::auth
