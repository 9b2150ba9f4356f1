// The program's one HTTP client driver, over libcurl's multi interface.
//
//   kv::http::Client client({.user_agent = "Kestrovale model-downloader"});
//   kv::http::Request get(url);
//   get.connect_timeout = 15s;
//   auto r = co_await client.send(std::move(get));
//   if (!r) KV_WARN(target, "failed error={}", r.error().text); else use(r->status, r->body);
//
// Threads. Each Client owns one network thread that drives its curl multi
// handle from asio socket and timer callbacks. Transfers, header parsing and
// every BodySink and redirect callback run on that thread, never on an executor
// thread of the runtime and never on the caller's; keep them short (a file
// write is fine, a wait is not). send() resumes the awaiting coroutine on its
// own executor once the network thread is done with the request: after that no
// callback of the request runs again. Any thread may call send().
//
// Cancelling the awaiting operation (asio's `a || b`, a cancellation slot)
// removes the transfer and closes its connection; send() then answers
// Cancelled. Destroying the Client does the same for everything in flight.
//
// Rules that hold for every request: TLS peers and host names are always
// verified (no switch; ClientOptions::ca_file only changes the trusted roots),
// proxies come from the environment (http_proxy, https_proxy, no_proxy),
// libcurl's verbose and debug output stay off, each Client keeps one connection
// cache, nothing is retried, redirects are followed only as the request's
// RedirectPolicy says, "Expect: 100-continue" is never sent, and no User-Agent
// is sent unless ClientOptions::user_agent names one. Header names and values
// are checked before anything is sent: a value with CR, LF, NUL or another
// control byte but tab fails the call (Request) with nothing sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/task.h"

namespace kv::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of `name` (ASCII case-insensitive); none when absent.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The head of the response that ends a request (after the followed redirects).
struct ResponseHead {
  int status = 0;
  Headers headers;  // in arrival order, names as received, values without surrounding blanks
  std::string url;  // the URL this response answers
};

// Takes a response as it arrives, on the client's network thread. Returning
// false from either call stops the transfer: send() answers Stopped.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, when the head is complete (before any body byte).
  virtual bool on_head(const ResponseHead& head) { return true; }
  // Each piece of the body, in order; never empty.
  virtual bool on_body(std::string_view chunk) = 0;
};

// One redirect about to be followed. `headers` are those of the next request:
// the callback may change them. Authorization, Cookie and Proxy-Authorization
// are already gone when the origin (scheme, host, port) changes.
struct Hop {
  int status = 0;
  std::string from;    // the URL that answered with the redirect
  std::string to;      // the absolute target
  std::string method;  // of the next request (303, and POST after 301/302, become GET)
  Headers& headers;
  int number = 1;  // 1 for the first hop
};
enum class HopDecision { Follow, Refuse };
using HopFn = std::function<HopDecision(Hop&)>;

struct RedirectPolicy {
  int max_hops = 0;  // 0: a redirect is an ordinary response; more hops fail the call (Request)
  HopFn on_hop;      // null: follow; Refuse: the redirect response ends the request as it is
};

// Follows up to `max_hops` redirects of 301, 302, 303, 307 and 308 with a
// Location, asking `on_hop` (when given) before each.
RedirectPolicy follow_redirects(int max_hops, HopFn on_hop = {});

// A hop decision that follows only to https, or to plain http on a loopback host.
HopFn secure_hops_only();

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  int port = 0;        // the scheme's default when the URL names none
  bool operator==(const Origin&) const = default;
};
// None when `url` is not an absolute URL.
std::optional<Origin> origin_of(std::string_view url);
// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

// Not an aggregate on purpose: GCC 12 corrupts an aggregate temporary that is
// an argument inside a co_await expression (`co_await send({.url = u})`), so
// Request is built by its constructor. Bind other aggregates to a named local
// before such a co_await.
struct Request {
  Request() = default;
  explicit Request(std::string url_, std::string method_ = "GET")
      : method(std::move(method_)), url(std::move(url_)) {}

  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as is; without a Content-Type header none is sent

  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  // From the start to the end of the body, over every hop; 0: none.
  std::chrono::milliseconds total_timeout{0};
  // The longest wait for the next byte of the response, from the start of each
  // hop (so it also bounds the wait for the head); 0: none. Timeout.
  std::chrono::milliseconds idle_timeout{0};
  // The body may hold at most this many bytes: one more fails the call with
  // TooLarge as soon as it arrives (a sink sees nothing past the limit).
  std::optional<std::size_t> response_limit;
  RedirectPolicy redirects;
  // A new connection, closed after the request (used for nothing else).
  bool fresh_connection = false;
};

enum class ErrorKind {
  Dns,        // the host name did not resolve
  Connect,    // no connection: refused, unreachable, or the connect phase timed out
  Tls,        // TLS handshake or verification, or a proxy tunnel
  Timeout,    // connected, then a time limit passed (total or idle)
  Request,    // the request could not be built or sent, or failed before the head
  Body,       // the body broke off after the head arrived
  TooLarge,   // the body passed response_limit
  Stopped,    // the sink stopped the transfer
  Cancelled,  // the awaiting operation was cancelled or the client closed
};
std::string_view error_kind_name(ErrorKind kind);  // "dns", "connect", ...

struct Error {
  ErrorKind kind = ErrorKind::Request;
  // "dns error: …", "tcp connect error: …", "tls error: …", "operation timed
  // out: …", "request error: …", "body error: …", …
  std::string text;
  bool head_received = false;  // the failure came after the response head
  // A time limit passed, whatever the kind: a connect-phase time-out (ours or
  // the operating system's) is Connect, one after connecting is Timeout.
  bool timed_out = false;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty when a sink took the body
  std::string url;   // the URL that gave this response
  int hops = 0;      // redirects followed
};

using Outcome = Result<Response, Error>;

struct ClientOptions {
  std::string user_agent{};  // empty: no User-Agent header
  std::string ca_file{};     // trusted roots instead of the system's (tests); empty: the system's
  std::string thread_name = "http-client";
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `sink` (borrowed, may be null) takes the response instead of
  // Response::body and must outlive the awaited call.
  Task<Outcome> send(Request request, BodySink* sink = nullptr);
  // The same, waiting on the calling thread (the blocking pool, tools, tests);
  // never from a sink or hop callback.
  Outcome send_blocking(Request request, BodySink* sink = nullptr);

  // Transfers in flight right now (for tests and diagnostics).
  std::size_t active() const;

  // Answers everything in flight Cancelled, waits for the network thread to
  // end, and answers later requests Cancelled at once; idempotent (destroying
  // the Client does it too). An owner whose client is kept alive by the tasks
  // awaiting it (a detached task holding the client) calls it before the
  // runtime those tasks resume on goes away.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::http
