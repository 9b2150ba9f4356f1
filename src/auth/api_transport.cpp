#include "auth/api_transport.h"

#include "auth/api_url.h"

namespace kv::auth {

class Transport {};
struct ApiReply::Impl {
  std::uint16_t status = 0;
};

std::optional<std::string> check_request_url(std::string_view url) {
  auto origin = url_origin(url);
  if (!origin) return std::move(origin).error();
  if (!is_allowed_origin(*origin))
    return "plain http is refused for a host that is not loopback: use https";
  return std::nullopt;
}

// Until the shared HTTP driver lands, the client cannot send.
Result<std::shared_ptr<Transport>, std::string> make_transport(const TransportOptions&) {
  return std::make_shared<Transport>();
}

Task<Result<ApiReply, SendFailure>> transport_send(ApiClient::Impl&, ApiRequest) {
  co_return SendFailure{TransportCause::Request, "no HTTP driver in this build"};
}

std::uint16_t reply_status(const ApiReply::Impl& reply) { return reply.status; }
std::optional<std::string> reply_header(const ApiReply::Impl&, std::string_view) {
  return std::nullopt;
}
Task<Result<std::string, std::string>> reply_next_chunk(ApiReply::Impl&) {
  co_return std::string();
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

}  // namespace kv::auth
