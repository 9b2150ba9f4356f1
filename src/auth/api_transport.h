// The cloud client's side of the HTTP driver: what a profile asks of it, and
// the request, reply and failure as the client sees them. Only api_client.cpp
// and the driver glue include this.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/api_client.h"

namespace kv::auth {

struct TransportOptions {
  ApiProfile profile = ApiProfile::Account;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> overall_timeout;
  bool follow_redirects = false;
  int max_redirects = 0;
  bool retries = false;  // the HTTP layer's own retry of a refused request
};

class Transport;

struct SendFailure {
  TransportCause cause = TransportCause::Request;
  std::string chain_text;  // the error's text, then ": " and each cause's text
};

Result<std::shared_ptr<Transport>, std::string> make_transport(const TransportOptions& options);

// Why a URL may not be used: it does not parse, or it is neither https nor
// http to a loopback host. None when it may.
std::optional<std::string> check_request_url(std::string_view url);

Task<Result<ApiReply, SendFailure>> transport_send(ApiClient::Impl& client, ApiRequest request);
void transport_close(ApiClient::Impl& client);
std::uint16_t reply_status(const ApiReply::Impl& reply);
std::optional<std::string> reply_header(const ApiReply::Impl& reply, std::string_view name);
Task<Result<std::string, std::string>> reply_next_chunk(ApiReply::Impl& reply);

struct ApiClient::Impl {
  ApiProfile profile = ApiProfile::Account;
  std::string base_url;
  std::optional<std::size_t> response_limit;
  std::shared_ptr<Transport> transport;
};

}  // namespace kv::auth
