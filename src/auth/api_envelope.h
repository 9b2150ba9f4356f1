// Reading the service's replies: the envelope {code, message, data} that wraps
// every answer, the status rules, the error envelope of a failed status, and
// the decoding of `data` into the caller's type. Pure functions over a status
// and a body text; the client (api_client.h) feeds them what it received.
//
//   auto data = read_envelope(200, R"({"code":"000000","data":{"token":"a.b"}})");
//   auto token = decode_envelope_data<TokenResponse>(*data);
//
// The envelope's top level is read strictly (a key given twice fails, the
// array form [code, message, data] is accepted); inside `data` the last of a
// duplicated key wins, as any generic JSON value keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/api_error.h"
#include "base/result.h"
#include "base/strict_json.h"
#include "dispatcher/arg_decode.h"

namespace kv::auth {

struct ServerEnvelope {
  std::string code;                    // a number's decimal text, or the string as sent
  std::optional<std::string> message;  // absent or null: none
  nlohmann::json data;                 // absent or null: null
};

// The reader's error text on failure ("missing field `code` at line 1 column 2").
Result<ServerEnvelope, std::string> parse_server_envelope(std::string_view body);

// A strictly parsed value as a generic JSON value (a duplicated key keeps its
// last value; integers stay integers).
nlohmann::json json_from_node(const JsonNode& node);

// The code, trimmed of Unicode white space, is "000000" or "0".
bool is_success_code(std::string_view code);
// "110003"/"120003" (trimmed): Unauthorized; otherwise Server.
ApiError server_error_from_envelope(std::string_view code,
                                    const std::optional<std::string>& message);
// None when the body is not an envelope or holds a success code.
std::optional<ApiError> parse_error_envelope(std::string_view body);
// "服务端 HTTP 状态异常 status=500 message=..." from a failed status and its body.
std::string http_status_detail(std::uint16_t status, std::string_view body);

// The body bytes as the profile reads them: without a limit, lossy UTF-8;
// with one, refused when longer than the limit or not valid UTF-8.
Result<std::string, ApiError> envelope_body_text(std::string bytes,
                                                 std::optional<std::size_t> response_limit);
// The error of a body that crossed the limit while it was read.
ApiError response_too_large();
// The error of a limited body whose chunk failed to arrive.
ApiError limited_body_read_failed();

// The status rules and the envelope on a body text already read: the data
// (null when none) or the error.
Result<nlohmann::json, ApiError> read_envelope(std::uint16_t status, std::string_view body_text);

// A reply with a JSON `data` that must be absent or null.
struct ApiUnit {};

template <class T>
Result<T, ApiError> decode_envelope_data(const nlohmann::json& data) {
  auto r = ipc::ArgDecoder<T>::decode(data);
  if (!r) return ApiError::decode("解析服务端响应 data 失败: " + r.error());
  return std::move(*r);
}

// True when the reply may be handed back as an event stream unread: a 2xx
// status and a Content-Type of visible ASCII that starts with
// "text/event-stream" after leading white space.
bool is_event_stream_reply(std::uint16_t status, const std::optional<std::string>& content_type);

}  // namespace kv::auth

namespace kv::ipc {
template <>
struct ArgDecoder<kv::auth::ApiUnit> {
  static Result<kv::auth::ApiUnit, std::string> decode(const Json& v);
};
}  // namespace kv::ipc
