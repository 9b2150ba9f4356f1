// A scripted HTTP server on 127.0.0.1 for tests of the program's HTTP clients
// (fake model hubs, AI providers, the vendor service, an analytics collector).
// Port 0, no SO_REUSEPORT, an accept queue of SOMAXCONN, a random token, the
// Host header checked; ready once its accept loop runs; every request recorded.
//
//   kv::testing::FakeHttpServer hub;                           // token as a path prefix
//   hub.on("GET", "/file.bin", kv::testing::Reply::text("hello"));
//   auto r = client.send_blocking({.url = hub.url("/file.bin")});
//   EXPECT_EQ(hub.requests()[0].header("Range"), "");
//
// Replies may stream their body as scripted steps (writes, pauses, paced
// writes, holding the connection open, closing it mid-body). Pauses and holds
// watch the client's side of the connection: when the client goes away the
// step ends and the request is marked peer_closed; so is it when a write fails
// because the client has gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string path;    // without the token prefix and the query
  std::string target;  // as received, with the prefix and the query
  HeaderList headers;  // as received
  std::string body;
  std::chrono::steady_clock::time_point at;  // when its head arrived
  int remote_port = 0;
  bool peer_closed = false;  // the client closed the connection during the reply's steps

  // The first value of `name` (case-insensitive); "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct BodyStep {
  enum class Kind { Write, Pause, Paced, Hold, Close };
  Kind kind = Kind::Write;
  std::string bytes;                     // Write, Paced
  std::chrono::milliseconds duration{};  // Pause
  std::size_t bytes_per_second = 0;      // Paced
};
BodyStep write(std::string bytes);
BodyStep pause(std::chrono::milliseconds duration);
// Writes `bytes` at `bytes_per_second` by a budget kept from the step's start:
// a twentieth of a second's worth at once, then every 50 ms all that has
// fallen due. A server thread the scheduler kept waiting catches up on its next
// turn, so any stretch of the body carries the rate however busy the machine
// is. Nothing is polled between writes: a client that left shows as a failed
// write (and peer_closed).
BodyStep paced(std::string bytes, std::size_t bytes_per_second);
BodyStep hold();   // until release_holds(), the client leaves, or the server stops
BodyStep close();  // drops the connection without ending the body

struct Reply {
  int status = 200;
  HeaderList headers;  // Content-Type among them sets the type
  std::string body;    // sent whole when there are no steps
  std::vector<BodyStep> steps;
  // With steps: the Content-Length to announce (none: chunked). Announcing more
  // than the steps write and ending is a body cut short.
  std::optional<std::size_t> content_length;
  // Pauses and holds before the head is sent (a server slow to answer).
  std::vector<BodyStep> before_head;

  static Reply text(std::string body, std::string content_type = "text/plain");
  static Reply status_only(int status);
  static Reply redirect(int status, std::string location);
  Reply& header(std::string name, std::string value);
};

using ReplyFn = std::function<Reply(const FakeRequest&)>;

struct FakeServerOptions {
  enum class Token { PathPrefix, Bearer, None };
  // PathPrefix: every path starts with "/<token>" (base_url() includes it);
  // Bearer: "Authorization: Bearer <token>" is required (401 otherwise).
  Token token = Token::PathPrefix;
  // TLS with this certificate and key (see make_self_signed_cert); empty: plain HTTP.
  std::filesystem::path cert_file{}, key_file{};
  int threads = 16;  // connections served at once
};

class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeServerOptions options = {});
  ~FakeHttpServer();  // stop()
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  const std::string& token() const;
  std::string host() const;                      // "127.0.0.1:<port>", what Host must say
  std::string origin() const;                    // "http://127.0.0.1:<port>" (https with TLS)
  std::string base_url() const;                  // origin() plus "/<token>" with a path prefix
  std::string url(std::string_view path) const;  // base_url() + path

  // The reply for `method` and `path` (exact, without the prefix); later calls replace it.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, ReplyFn reply);
  // The k-th request gets the k-th reply; the last one repeats.
  void on_sequence(std::string method, std::string path, std::vector<Reply> replies);

  // Requests that passed the Host and token checks, in arrival order.
  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  std::size_t refused_count() const;  // failed the Host or token check
  bool wait_for_requests(std::size_t n,
                         std::chrono::seconds limit = std::chrono::seconds(20)) const;
  // Waits until the client closed the connection of request `index` (0-based)
  // while its reply's steps ran (a pause, a hold or a failed write).
  bool wait_for_peer_close(std::size_t index,
                           std::chrono::seconds limit = std::chrono::seconds(20)) const;
  // Replies in a hold step go on.
  void release_holds();

  void stop();  // releases holds, ends the accept loop, joins; idempotent

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct SelfSignedCert {
  std::filesystem::path cert_file{}, key_file{};
};
// A fresh certificate for 127.0.0.1 made by `openssl` in `dir` (trusted by
// nothing unless a client is told to).
SelfSignedCert make_self_signed_cert(const std::filesystem::path& dir);

}  // namespace kv::testing
