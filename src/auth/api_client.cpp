/*
 * Builds HTTP clients for three profiles and sends JSON requests through them. A request is
 * assembled step by step, and a problem found on the way is stored in build_error instead of being
 * returned; api_send then refuses to send it and reports it like a transport failure. Replies are
 * read chunk by chunk, within the client's size limit if it has one, and decoded as an envelope.
 * The event-stream call instead hands the unread reply to its caller. Tasks keep a reference to
 * the client, which must live until they finish.
 */
#include "auth/api_client.h"

#include <fmt/core.h>

#include "auth/api_transport.h"
#include "base/log.h"

namespace kv::auth {
namespace {

constexpr const char* kTarget = "kestrovale_lib::auth::api_client";

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Refuses control characters except tab; a line break in a token would otherwise start a new
// header. Reading bytes as unsigned lets those from 0x80 up pass, where a signed char would be
// negative and fall below 0x20.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Result<ApiClient, ApiError> make_client(ApiProfile profile, std::string_view base_url,
                                        std::optional<std::size_t> limit, ApiClientOptions o,
                                        const char* failure_detail) {
  TransportOptions t;
  t.profile = profile;
  switch (profile) {
    // This is the one profile that turns on redirects and retries here; the other two keep the
    // defaults of TransportOptions for both.
    case ApiProfile::Account:
      t.follow_redirects = true;
      t.max_redirects = 10;
      t.retries = true;
      break;
    case ApiProfile::Analytics:
      t.connect_timeout = std::chrono::seconds(10);
      t.overall_timeout = std::chrono::seconds(10);
      break;
    case ApiProfile::Ai:
      t.connect_timeout = std::chrono::seconds(10);
      t.overall_timeout = std::chrono::seconds(230);
      break;
  }
  // Applied after the switch so that the caller's values win. An Ai client given an overall
  // timeout of 5 seconds still keeps its 10-second connect timeout.
  if (o.connect_timeout) t.connect_timeout = o.connect_timeout;
  if (o.overall_timeout) t.overall_timeout = o.overall_timeout;
  auto transport = make_transport(t);
  if (!transport) {
    // The account text ends in a colon and takes the transport's own message; the other profiles
    // report their fixed text without the detail.
    std::string detail = profile == ApiProfile::Account
                             ? std::string(failure_detail) + transport.error()
                             : std::string(failure_detail);
    return ApiError::transport(std::move(detail), TransportCause::Init);
  }
  // Copies of the client share this object, and with it one transport.
  auto impl = std::make_shared<ApiClient::Impl>();
  impl->profile = profile;
  impl->base_url = trim_trailing_slashes(base_url);
  impl->response_limit = limit;
  impl->transport = std::move(*transport);
  return ApiClient(std::move(impl));
}

}  // namespace

ApiClient::ApiClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiProfile ApiClient::profile() const { return impl_->profile; }
// Acts on the shared object, so closing one copy closes the transport for the others too.
void ApiClient::close() const { transport_close(*impl_); }
const std::string& ApiClient::base_url() const { return impl_->base_url; }
const std::optional<std::size_t>& ApiClient::response_limit() const {
  return impl_->response_limit;
}

Result<ApiClient, ApiError> build_http_client(std::string_view base_url, ApiClientOptions options) {
  // No size limit: account replies are read whole, and their read errors keep the transport's
  // detail.
  return make_client(ApiProfile::Account, base_url, std::nullopt, options,
                     "初始化 HTTP 客户端失败: ");
}

Result<ApiClient, ApiError> new_analytics_http_client(std::string_view base_url,
                                                      ApiClientOptions options) {
  // Replies over 4096 bytes are refused.
  return make_client(ApiProfile::Analytics, base_url, 4096, options,
                     "Analytics HTTP initialization failed");
}

Result<ApiClient, ApiError> new_api_http_client(std::string_view base_url,
                                                std::size_t response_limit,
                                                ApiClientOptions options) {
  return make_client(ApiProfile::Ai, base_url, response_limit, options,
                     "AI HTTP initialization failed");
}

// Leaves exactly one slash at the joint: "base/" and "//v1/x" give "base/v1/x". An empty path
// gives "base/".
std::string join_api_url(std::string_view base_url, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return trim_trailing_slashes(base_url) + "/" + std::string(path);
}

std::string auth_header_value(std::string_view token_type, std::string_view token) {
  // The length is tested first because the loop indexes six characters. Case is ignored for ASCII
  // letters, so "BEARER" is sent as "Bearer"; another type is passed on as it stands.
  bool bearer = token_type.size() == 6;
  for (std::size_t i = 0; bearer && i < 6; ++i) {
    char c = token_type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bearer = c == "bearer"[i];
  }
  if (bearer) return "Bearer " + std::string(token);
  return std::string(token_type) + " " + std::string(token);
}

ApiRequest api_request(const ApiClient& client, std::string_view method, std::string_view path) {
  ApiRequest r;
  r.method = std::string(method);
  r.url = join_api_url(client.base_url(), path);
  // A bad address does not stop the building; the caller finishes the request and api_send reports
  // the error.
  if (auto bad = check_request_url(r.url)) r.build_error = std::move(*bad);
  return r;
}

void with_auth_header(ApiRequest& request, std::string_view token_type, std::string_view token) {
  std::string value = auth_header_value(token_type, token);
  // The first error is kept, so a bad address is not hidden by a later header problem. The header
  // is still added below, which does no harm because a request with build_error is not sent.
  if (!valid_header_value(value) && !request.build_error)
    request.build_error = "failed to parse header value";
  request.headers.emplace_back("Authorization", std::move(value));
}

void with_json_body(ApiRequest& request, const nlohmann::ordered_json& body) {
  try {
    // dump() throws on a string that is not valid UTF-8. The exception becomes a build error and
    // does not escape into the coroutine that called.
    request.body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    if (!request.build_error) request.build_error = e.what();
  }
  request.headers.emplace_back("Content-Type", "application/json");
}

// Method and path come separately from the request because the log line needs them after the
// request has been moved away.
Task<Result<ApiReply, ApiError>> api_send(const ApiClient& client, std::string method,
                                          std::string path, ApiRequest request) {
  SendFailure f;
  if (request.build_error) {
    // Nothing is sent: libcurl would send what we refuse here.
    f = {TransportCause::Request, "builder error: " + *request.build_error};
  } else {
    auto sent = co_await transport_send(client.impl(), std::move(request));
    // The status is not examined here; api_read_envelope passes it on to read_envelope.
    if (sent) co_return std::move(*sent);
    f = std::move(sent).error();
  }
  // The log line has path and error text cut, while the returned error keeps the full text.
  KV_WARN(kTarget, "[auth][api_client] transport_error method={} path={} cause={} error={}", method,
          log::cut(path), transport_cause_name(f.cause), log::cut(f.chain_text));
  co_return ApiError::transport("请求服务端失败: " + f.chain_text, f.cause);
}

Task<Result<nlohmann::json, ApiError>> api_read_envelope(const ApiClient& client, ApiReply reply) {
  const std::uint16_t status = reply.status();
  const auto& limit = client.response_limit();
  std::string body;
  // The transport may already have flagged the size before any chunk is read.
  if (reply.body_too_large()) co_return response_too_large();
  for (;;) {
    auto chunk = co_await reply.next_chunk();
    if (!chunk) {
      // Size comes first, so an oversized body is not reported as a broken read. After that, a
      // client with a limit gets a fixed error, and one without gets the transport's text.
      if (reply.body_too_large()) co_return response_too_large();
      if (limit) co_return limited_body_read_failed();
      co_return ApiError::transport("读取服务端响应失败: " + chunk.error(), TransportCause::Body);
    }
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    // Tested before appending, so the buffer never grows past the limit: with 4096 allowed and
    // 4000 held, a chunk of 96 fits and one of 97 is refused.
    if (limit && body.size() + chunk->size() > *limit) co_return response_too_large();
    body += *chunk;
  }
  auto text = envelope_body_text(std::move(body), limit);
  if (!text) co_return std::move(text).error();
  co_return read_envelope(status, *text);
}

namespace {
Task<Result<nlohmann::json, ApiError>> send_json(const ApiClient& client, std::string method,
                                                 std::string path, ApiRequest request) {
  auto reply = co_await api_send(client, std::move(method), std::move(path), std::move(request));
  if (!reply) co_return std::move(reply).error();
  co_return co_await api_read_envelope(client, std::move(*reply));
}
}  // namespace

Task<Result<nlohmann::json, ApiError>> api_post_json_value(const ApiClient& client,
                                                           std::string path,
                                                           nlohmann::ordered_json body) {
  // Built before the path is moved into send_json, which wants it for the log.
  ApiRequest r = api_request(client, "POST", path);
  with_json_body(r, body);
  co_return co_await send_json(client, "POST", std::move(path), std::move(r));
}

Task<Result<nlohmann::json, ApiError>> api_post_json_with_token_value(const ApiClient& client,
                                                                      std::string path,
                                                                      std::string token_type,
                                                                      std::string token,
                                                                      nlohmann::ordered_json body) {
  ApiRequest r = api_request(client, "POST", path);
  with_auth_header(r, token_type, token);
  with_json_body(r, body);
  co_return co_await send_json(client, "POST", std::move(path), std::move(r));
}

Task<Result<nlohmann::json, ApiError>> api_get_json_with_token_value(const ApiClient& client,
                                                                     std::string path,
                                                                     std::string token_type,
                                                                     std::string token) {
  // A GET carries no body, so no Content-Type is set.
  ApiRequest r = api_request(client, "GET", path);
  with_auth_header(r, token_type, token);
  co_return co_await send_json(client, "GET", std::move(path), std::move(r));
}

Task<Result<ApiReply, ApiError>> api_post_event_stream(const ApiClient& client, std::string path,
                                                       std::string token_type, std::string token,
                                                       nlohmann::ordered_json body) {
  ApiRequest r = api_request(client, "POST", path);
  r.stream = true;
  with_auth_header(r, token_type, token);
  with_json_body(r, body);
  auto reply = co_await api_send(client, "POST", std::move(path), std::move(r));
  if (!reply) co_return std::move(reply).error();
  // The caller pulls the chunks itself, so the size check in api_read_envelope does not apply to a
  // stream.
  if (is_event_stream_reply(reply->status(), reply->header("Content-Type")))
    co_return std::move(*reply);
  // A reply of another type is read as an envelope, so that the service's own error reaches the
  // caller.
  auto data = co_await api_read_envelope(client, std::move(*reply));
  if (!data) co_return std::move(data).error();
  // Even a successful envelope is a failure here, because the caller needs a stream to read from.
  co_return ApiError::decode("Expected an event stream");
}

}  // namespace kv::auth
