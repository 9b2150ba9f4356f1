#include "auth/api_transport.h"

#include <exception>

#include "app_info.h"
#include "http/http_client.h"

namespace kv::auth {

class Transport {
 public:
  Transport(TransportOptions o, http::ClientOptions c)
      : options(std::move(o)), client(std::move(c)) {}
  TransportOptions options;
  http::Client client;
};

struct ApiReply::Impl {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool delivered = false;
  // A body that broke off after the head, or that passed the limit.
  std::optional<std::string> body_error;
  bool too_large = false;
};

Result<std::shared_ptr<Transport>, std::string> make_transport(const TransportOptions& options) {
  try {
    http::ClientOptions c;
    c.user_agent = app_info::kUserAgent;
    c.thread_name = "api-client";
    return std::make_shared<Transport>(options, std::move(c));
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

std::optional<std::string> check_request_url(std::string_view url) {
  auto origin = http::origin_of(url);
  if (!origin) return std::string("relative URL without a base");
  if (origin->scheme == "https") return std::nullopt;
  if (origin->scheme == "http" && http::is_loopback_host(origin->host)) return std::nullopt;
  return "only https URLs are allowed (plain http only to a loopback host): " + origin->scheme;
}

namespace {
TransportCause cause_of(http::ErrorKind k) {
  switch (k) {
    case http::ErrorKind::Dns:
      return TransportCause::Dns;
    case http::ErrorKind::Connect:
      return TransportCause::Connect;
    case http::ErrorKind::Tls:
      return TransportCause::Tls;
    case http::ErrorKind::Timeout:
      return TransportCause::Timeout;
    default:
      return TransportCause::Request;
  }
}
}  // namespace

void transport_close(ApiClient::Impl& client) {
  if (client.transport) client.transport->client.close();
}

Task<Result<ApiReply, SendFailure>> transport_send(ApiClient::Impl& client, ApiRequest request) {
  Transport& t = *client.transport;
  http::Request r;
  r.method = std::move(request.method);
  r.url = std::move(request.url);
  for (auto& [name, value] : request.headers)
    r.headers.push_back({std::move(name), std::move(value)});
  r.body = std::move(request.body);
  if (t.options.connect_timeout) r.connect_timeout = *t.options.connect_timeout;
  if (t.options.overall_timeout) r.total_timeout = *t.options.overall_timeout;
  if (!request.stream) r.response_limit = client.response_limit;
  // Redirects go only to https (or loopback http); the driver drops the
  // Authorization header whenever the origin changes.
  if (t.options.follow_redirects)
    r.redirects = http::follow_redirects(t.options.max_redirects, http::secure_hops_only());

  auto outcome = co_await t.client.send(std::move(r));
  auto impl = std::make_unique<ApiReply::Impl>();
  if (outcome) {
    impl->status = outcome->status;
    impl->headers = std::move(outcome->headers);
    impl->body = std::move(outcome->body);
    co_return ApiReply(std::move(impl));
  }
  const http::Error& e = outcome.error();
  if (e.kind == http::ErrorKind::TooLarge) {
    impl->too_large = true;
    co_return ApiReply(std::move(impl));
  }
  if (e.head_received) {
    // The head arrived: the failure belongs to reading the body.
    impl->body_error = e.text;
    co_return ApiReply(std::move(impl));
  }
  co_return SendFailure{cause_of(e.kind), e.text};
}

std::uint16_t reply_status(const ApiReply::Impl& reply) {
  return static_cast<std::uint16_t>(reply.status);
}

std::optional<std::string> reply_header(const ApiReply::Impl& reply, std::string_view name) {
  auto v = http::find_header(reply.headers, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

Task<Result<std::string, std::string>> reply_next_chunk(ApiReply::Impl& reply) {
  if (reply.body_error) co_return Err(*reply.body_error);
  if (reply.delivered) co_return std::string();
  reply.delivered = true;
  co_return std::move(reply.body);
}

ApiReply::ApiReply(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiReply::ApiReply(ApiReply&&) noexcept = default;
ApiReply& ApiReply::operator=(ApiReply&&) noexcept = default;
ApiReply::~ApiReply() = default;

std::uint16_t ApiReply::status() const { return reply_status(*impl_); }
std::optional<std::string> ApiReply::header(std::string_view name) const {
  return reply_header(*impl_, name);
}
Task<Result<std::string, std::string>> ApiReply::next_chunk() { return reply_next_chunk(*impl_); }
bool ApiReply::body_too_large() const { return impl_->too_large; }

}  // namespace kv::auth
