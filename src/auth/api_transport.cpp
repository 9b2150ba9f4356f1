#include "auth/api_transport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>

#include "auth/api_envelope.h"
#include "base/app_info.h"
#include "http/http_client.h"
#include "runtime/channel.h"
#include "runtime/strand_race.h"

namespace kv::auth {

class Transport {
 public:
  Transport(TransportOptions o, http::ClientOptions c)
      : options(std::move(o)), client(std::move(c)) {}
  TransportOptions options;
  http::Client client;
};

// What the network thread hands to the reader of a streamed reply, in order:
// the head, the body's pieces, then its end or its failure. (Not in an unnamed
// namespace: ApiReply::Impl holds them.)
struct StreamPiece {
  enum class Kind { Head, Chunk, End, Failed };
  Kind kind = Kind::Chunk;
  int status = 0;
  http::Headers headers;
  std::string bytes;
  http::Error error;
  bool too_large = false;
};

// Bytes that arrived and that the reader has not taken yet.
using StreamBacklog = std::atomic<std::size_t>;

struct ApiReply::Impl {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool delivered = false;
  // A body that broke off after the head, or that passed the limit.
  std::optional<std::string> body_error;
  bool too_large = false;

  // A streamed reply: the pieces as they arrive. Dropping `transfer` (with
  // the reply) ends the transfer.
  std::optional<Receiver<StreamPiece>> pieces;
  std::optional<Sender<char>> transfer;
  std::shared_ptr<StreamBacklog> backlog;
  bool ended = false;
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

// Hands a streamed reply to its reader as it arrives, on the client's network
// thread. An envelope (any reply that is not an event stream) may hold the
// profile's limit; an event stream is not limited as a whole, but may run at
// most kStreamBacklogLimit ahead of its reader, so memory stays bounded even
// when nothing reads.
class StreamSink final : public http::BodySink {
 public:
  StreamSink(Sender<StreamPiece> tx, std::shared_ptr<StreamBacklog> backlog,
             std::optional<std::size_t> envelope_limit)
      : tx_(std::move(tx)), backlog_(std::move(backlog)), envelope_limit_(envelope_limit) {}

  bool on_head(const http::ResponseHead& head) override {
    std::optional<std::string> type;
    if (auto v = http::find_header(head.headers, "Content-Type")) type = std::string(*v);
    if (!is_event_stream_reply(static_cast<std::uint16_t>(head.status), type))
      limit_ = envelope_limit_;
    StreamPiece p;
    p.kind = StreamPiece::Kind::Head;
    p.status = head.status;
    p.headers = head.headers;
    return tx_.send(std::move(p));
  }

  bool on_body(std::string_view chunk) override {
    received_ += chunk.size();
    if (limit_ && received_ > *limit_) return refuse();
    if (backlog_->fetch_add(chunk.size()) + chunk.size() > kStreamBacklogLimit) return refuse();
    StreamPiece p;
    p.bytes = std::string(chunk);
    return tx_.send(std::move(p));  // false: the reader is gone, stop
  }

  bool too_large() const { return too_large_; }

 private:
  bool refuse() {
    too_large_ = true;
    return false;
  }

  Sender<StreamPiece> tx_;
  std::shared_ptr<StreamBacklog> backlog_;
  std::optional<std::size_t> envelope_limit_;
  std::optional<std::size_t> limit_;
  std::size_t received_ = 0;
  bool too_large_ = false;
};

Task<void> run_transfer(Transport& t, http::Request request, StreamSink& sink,
                        Sender<StreamPiece> tx) {
  http::Outcome outcome = co_await t.client.send(std::move(request), &sink);
  StreamPiece p;
  if (outcome) {
    p.kind = StreamPiece::Kind::End;
  } else {
    p.kind = StreamPiece::Kind::Failed;
    p.error = std::move(outcome).error();
    p.too_large = sink.too_large();
  }
  tx.send(std::move(p));
}

// The transfer of one streamed reply; it ends early, closing the connection,
// once the reader has dropped the reply (`abandoned` then completes).
Task<void> pump_stream(std::shared_ptr<Transport> t, http::Request request, Sender<StreamPiece> tx,
                       Receiver<char> abandoned, std::shared_ptr<StreamBacklog> backlog,
                       std::optional<std::size_t> envelope_limit) {
  using namespace asio::experimental::awaitable_operators;
  StreamSink sink(tx, std::move(backlog), envelope_limit);
  // The race waits for both sides, so the sink outlives the transfer.
  auto transfer = run_transfer(*t, std::move(request), sink, std::move(tx));
  auto gone = abandoned.ready();
  auto race = std::move(transfer) || std::move(gone);
  (void)co_await on_own_strand(std::move(race));
}

Task<Result<ApiReply, SendFailure>> send_streamed(ApiClient::Impl& client, http::Request r) {
  auto [tx, rx] = unbounded_channel<StreamPiece>();
  auto [keep_tx, keep_rx] = unbounded_channel<char>();
  auto backlog = std::make_shared<StreamBacklog>(0);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 pump_stream(client.transport, std::move(r), std::move(tx), std::move(keep_rx),
                             backlog, client.response_limit),
                 asio::detached);
  auto first = co_await rx.recv();
  if (!first) co_return SendFailure{TransportCause::Request, "the transfer ended without a reply"};
  if (first->kind == StreamPiece::Kind::Failed)
    co_return SendFailure{cause_of(first->error.kind), first->error.text};
  auto impl = std::make_unique<ApiReply::Impl>();
  impl->status = first->status;
  impl->headers = std::move(first->headers);
  impl->pieces.emplace(std::move(rx));
  impl->transfer.emplace(std::move(keep_tx));
  impl->backlog = std::move(backlog);
  co_return ApiReply(std::move(impl));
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
  if (request.stream) co_return co_await send_streamed(client, std::move(r));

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
  if (reply.pieces) {
    if (reply.ended) co_return std::string();
    auto piece = co_await reply.pieces->recv();
    if (!piece) {
      reply.body_error = "the body ended without its end";
    } else if (piece->kind == StreamPiece::Kind::Chunk) {
      reply.backlog->fetch_sub(piece->bytes.size());
      co_return std::move(piece->bytes);
    } else if (piece->kind == StreamPiece::Kind::End) {
      reply.ended = true;
      co_return std::string();
    } else {
      reply.too_large = piece->too_large;
      reply.body_error = std::move(piece->error.text);
    }
    co_return Err(*reply.body_error);
  }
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
