// The one client of the vendor's cloud service. It joins paths to the base
// URL, adds the Authorization header when the caller gives a token, sends,
// reads the reply envelope and decodes its `data` into the caller's type.
// Every failure on that road is an ApiError. It knows nothing of accounts or
// endpoints and keeps no state between calls.
//
//   auto client = build_http_client("https://api.kestrovale.app");       // account profile
//   auto token = co_await api_post_json<TokenResponse>(*client, "/v1/auth/email-login", body);
//
// Three profiles, each built once by its owner and shared by reference:
//   account    no time limits, redirects followed (https only, at most 10; the
//              Authorization header never goes to another origin), no body cap
//   analytics  10 s to connect, 10 s overall, no redirects, no retries, 4096 bytes
//   AI         10 s to connect, 230 s overall, no redirects, no retries, caller's cap
// The base URL must be https; plain http is accepted for a loopback host only
// (how tests reach a fake service). TLS verification is always on.
//
// Requests are awaited on the client's network thread: no runtime thread
// waits on the network, and a call that is abandoned (its coroutine dropped)
// abandons its request. Any thread or task may use one client at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/api_envelope.h"
#include "auth/api_error.h"
#include "base/result.h"
#include "runtime/task.h"

namespace kv::auth {

// The service's own address; the core's configuration may replace it.
inline constexpr const char* kDefaultApiBaseUrl = "https://api.kestrovale.app";
// The desktop program's setting for another address (a staging service, a
// local fake); the base-URL rule above still applies to it.
inline constexpr const char* kApiBaseUrlEnv = "KESTROVALE_API_BASE_URL";

enum class ApiProfile { Account, Analytics, Ai };

// Time limits; none means the profile's value. Tests shorten them.
struct ApiClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> overall_timeout;
};

class ApiClient {
 public:
  struct Impl;
  explicit ApiClient(std::shared_ptr<Impl> impl);

  ApiProfile profile() const;
  // The base URL with every trailing "/" removed.
  const std::string& base_url() const;
  const std::optional<std::size_t>& response_limit() const;
  Impl& impl() const { return *impl_; }
  // Ends the requests in flight (Cancelled) and refuses later ones; for the
  // owner's shutdown, before the runtime the awaiting tasks resume on goes.
  void close() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The account profile; failure: Transport, cause Init, "初始化 HTTP 客户端失败: ...".
Result<ApiClient, ApiError> build_http_client(std::string_view base_url,
                                              ApiClientOptions options = {});
// The analytics profile; failure detail "Analytics HTTP initialization failed".
Result<ApiClient, ApiError> new_analytics_http_client(std::string_view base_url,
                                                      ApiClientOptions options = {});
// The AI profile; failure detail "AI HTTP initialization failed".
Result<ApiClient, ApiError> new_api_http_client(std::string_view base_url,
                                                std::size_t response_limit,
                                                ApiClientOptions options = {});

// base URL, one "/", the path without its leading slashes.
std::string join_api_url(std::string_view base_url, std::string_view path);
// "Bearer <token>" when the type is "Bearer" in any letter case, else
// "<type> <token>"; neither text is trimmed or checked here.
std::string auth_header_value(std::string_view token_type, std::string_view token);

// A request being built. A part that cannot be used (a URL that does not
// parse or is not allowed, a header value with a control byte, a body that
// does not serialise) travels with it and api_send reports it (cause Request)
// without sending anything.
struct ApiRequest {
  std::string method;  // "POST" or "GET"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::string> build_error;
  // An event stream: the body reaches the reply's reader as it arrives. The
  // response limit applies only when the reply turns out to be an envelope,
  // so a long stream is not cut; a stream may run at most
  // kStreamBacklogLimit bytes ahead of its reader (beyond: body_too_large).
  bool stream = false;
};

inline constexpr std::size_t kStreamBacklogLimit = std::size_t{64} << 20;

ApiRequest api_request(const ApiClient& client, std::string_view method, std::string_view path);
// Adds Authorization from the token type and token.
void with_auth_header(ApiRequest& request, std::string_view token_type, std::string_view token);
// The body's compact JSON text, with the content type "application/json".
void with_json_body(ApiRequest& request, const nlohmann::ordered_json& body);

// A reply whose headers have arrived and whose body is still unread.
class ApiReply {
 public:
  struct Impl;
  explicit ApiReply(std::unique_ptr<Impl> impl);
  ApiReply(ApiReply&&) noexcept;
  ApiReply& operator=(ApiReply&&) noexcept;
  ~ApiReply();  // abandons what is left of the body

  std::uint16_t status() const;
  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The next piece of the body, or an empty text at its end; the transport's
  // error text when a piece fails to arrive.
  Task<Result<std::string, std::string>> next_chunk();
  // The body passed the client's response limit while it arrived (a stream:
  // ran more than kStreamBacklogLimit ahead of its reader); next_chunk() has
  // then failed.
  bool body_too_large() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends and waits for the reply headers. A reply of any status is a success.
// A failure logs one Warn line under `kestrovale_lib::auth::api_client`
// ("[auth][api_client] transport_error method=.. path=.. cause=.. error=..")
// and gives Transport "请求服务端失败: <chain text>" with its cause.
Task<Result<ApiReply, ApiError>> api_send(const ApiClient& client, std::string method,
                                          std::string path, ApiRequest request);
// Reads the body as the profile says, then the status rules and the envelope:
// the data (null when none) or the error.
Task<Result<nlohmann::json, ApiError>> api_read_envelope(const ApiClient& client, ApiReply reply);

// The JSON methods, giving the envelope's data as a JSON value.
Task<Result<nlohmann::json, ApiError>> api_post_json_value(const ApiClient& client,
                                                           std::string path,
                                                           nlohmann::ordered_json body);
Task<Result<nlohmann::json, ApiError>> api_post_json_with_token_value(const ApiClient& client,
                                                                      std::string path,
                                                                      std::string token_type,
                                                                      std::string token,
                                                                      nlohmann::ordered_json body);
Task<Result<nlohmann::json, ApiError>> api_get_json_with_token_value(const ApiClient& client,
                                                                     std::string path,
                                                                     std::string token_type,
                                                                     std::string token);
// The open reply of an event stream, or the envelope's error ("Expected an
// event stream" for a success envelope).
Task<Result<ApiReply, ApiError>> api_post_event_stream(const ApiClient& client, std::string path,
                                                       std::string token_type, std::string token,
                                                       nlohmann::ordered_json body);

// The same, decoded into T (see decode_envelope_data). Arguments by value:
// the coroutine outlives the caller's temporaries.
template <class T>
Task<Result<T, ApiError>> api_post_json(const ApiClient& client, std::string path,
                                        nlohmann::ordered_json body) {
  auto data = co_await api_post_json_value(client, std::move(path), std::move(body));
  if (!data) co_return std::move(data).error();
  co_return decode_envelope_data<T>(*data);
}

template <class T>
Task<Result<T, ApiError>> api_post_json_with_token(const ApiClient& client, std::string path,
                                                   std::string token_type, std::string token,
                                                   nlohmann::ordered_json body) {
  auto data = co_await api_post_json_with_token_value(
      client, std::move(path), std::move(token_type), std::move(token), std::move(body));
  if (!data) co_return std::move(data).error();
  co_return decode_envelope_data<T>(*data);
}

template <class T>
Task<Result<T, ApiError>> api_get_json_with_token(const ApiClient& client, std::string path,
                                                  std::string token_type, std::string token) {
  auto data = co_await api_get_json_with_token_value(client, std::move(path), std::move(token_type),
                                                     std::move(token));
  if (!data) co_return std::move(data).error();
  co_return decode_envelope_data<T>(*data);
}

}  // namespace kv::auth
