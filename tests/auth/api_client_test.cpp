/*
 * Exercises the HTTP client against local fake servers: how URLs and headers are formed, which
 * redirects are followed, how bodies are limited and decoded, and how event streams are opened,
 * read and dropped. Three client profiles are compared, the account one, the analytics one and the
 * general one with a byte limit, as they treat the same reply differently. Plain calls are run to
 * their end with block_on. Stream tests spawn a coroutine and wait on a future with a deadline,
 * because the server may be holding its answer at that moment.
 */
#include "auth/api_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <vector>

#include "base/log.h"
#include "runtime/runtime.h"
#include "support/fake_vendor.h"
#include "support/temp_dir.h"

namespace kv::auth {
namespace {
using kv::testing::FakeVendor;
using kv::testing::Reply;

struct ClientTest : ::testing::Test {
  Runtime rt{RuntimeOptions{2, 2}};
  FakeVendor vendor;

  // Dereferences the result unchecked, which is fine for the fake's URL: building succeeds even
  // for a bad base, as OnlyHttpsOrLoopbackBaseUrls shows.
  ApiClient account() { return *build_http_client(vendor.base_url()); }
  ApiClient analytics(ApiClientOptions o = {}) {
    return *new_analytics_http_client(vendor.base_url(), o);
  }
  Result<nlohmann::json, ApiError> post(
      const ApiClient& c, std::string path,
      nlohmann::ordered_json body = nlohmann::ordered_json::object()) {
    return rt.block_on(api_post_json<nlohmann::json>(c, std::move(path), std::move(body)));
  }
  Result<nlohmann::json, ApiError> post_token(const ApiClient& c, std::string path,
                                              std::string type, std::string token) {
    return rt.block_on(api_post_json_with_token<nlohmann::json>(
        c, std::move(path), std::move(type), std::move(token), nlohmann::ordered_json::object()));
  }
};

TEST(ApiUrl, JoinAndAuthorizationValue) {
  // All slashes at the end of the base and the start of the path are trimmed, then exactly one is
  // put between them.
  EXPECT_EQ(join_api_url("https://a.example//", "//v1/x"), "https://a.example/v1/x");
  EXPECT_EQ(join_api_url("https://a.example", "v1/x"), "https://a.example/v1/x");
  // A base made only of slashes trims to nothing, so the result is a bare path with no host.
  EXPECT_EQ(join_api_url("///", "/v1/x"), "/v1/x");
  // The query is passed through as it is; %2F is neither decoded nor escaped again.
  EXPECT_EQ(join_api_url("https://a.example/p", "/v1/x?y=%2F"), "https://a.example/p/v1/x?y=%2F");

  // The scheme "Bearer" is recognised in any letter case and written in its usual form. The match
  // is exact otherwise: "Bearer " with its trailing space is taken as given and ends up with two
  // spaces, and an empty type leaves a leading one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bearer", "Bearer t"},   {"bearer", "Bearer t"}, {"bEaReR", "Bearer t"},
      {"Bearer ", "Bearer  t"}, {"Token", "Token t"},   {"", " t"},
  };
  for (const auto& [type, value] : cases) EXPECT_EQ(auth_header_value(type, "t"), value) << type;
}

TEST_F(ClientTest, SendsTheBodyAndHeadersAsGiven) {
  // An ordered_json keeps insertion order, so the body can be compared byte for byte. The spaces
  // around the address must survive, as the client does not trim.
  nlohmann::ordered_json body;
  body["email"] = " a@b.c ";
  body["locale"] = "zh-CN";
  auto r = post(account(), "/v1/auth/send-email-code", body);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  auto seen = vendor.requests("/v1/auth/send-email-code");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"email":" a@b.c ","locale":"zh-CN"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "kestrovale/0.5.1");
  EXPECT_FALSE(seen[0].has_header("Authorization"));

  ASSERT_TRUE(post_token(account(), "/v1/auth/token/refresh", "bearer", "tok").ok());
  EXPECT_EQ(vendor.requests("/v1/auth/token/refresh")[0].header("Authorization"), "Bearer tok");

  // The path has no leading slash here and still reaches the server as /v1/users/info.
  auto g = rt.block_on(
      api_get_json_with_token<nlohmann::json>(account(), "v1/users/info", "Token", "x"));
  ASSERT_TRUE(g.ok());
  auto info = vendor.requests("/v1/users/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].method, "GET");
  EXPECT_EQ(info[0].header("Authorization"), "Token x");
  EXPECT_TRUE(info[0].body.empty());
}

TEST_F(ClientTest, AHeaderValueWithALineBreakIsNeverSent) {
  log::ScopedCapture capture;
  // A line break inside a header value would start a new header on the wire, so the call has to
  // fail before sending, as a Request cause.
  auto r = post_token(account(), "/v1/auth/token/refresh", "Bearer", "abc\r\nX-Injected: 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Transport);
  EXPECT_EQ(r.error().cause(), TransportCause::Request);
  EXPECT_EQ(r.error().detail().rfind("请求服务端失败: ", 0), 0u);
  auto warns = capture->matching("[auth][api_client] transport_error");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].target, "kestrovale_lib::auth::api_client");
  EXPECT_EQ(warns[0].message.rfind("[auth][api_client] transport_error method=POST "
                                   "path=/v1/auth/token/refresh cause=request error=",
                                   0),
            0u);
  // The error text is logged, so it must not quote the rejected header value.
  EXPECT_EQ(warns[0].message.find("X-Injected"), std::string::npos) << "the token stays out";
  EXPECT_EQ(vendor.server().request_count(), 0u);
}

TEST_F(ClientTest, OnlyHttpsOrLoopbackBaseUrls) {
  for (const char* base : {"http://api.example", "///", "ftp://127.0.0.1/x", ""}) {
    auto c = build_http_client(base);
    // Building the client does not judge the base URL. The refusal comes with the first call, as a
    // transport error.
    ASSERT_TRUE(c.ok());
    auto r = post(*c, "/v1/x");
    ASSERT_FALSE(r.ok()) << base;
    // Being on loopback doesn't help a scheme other than http or https, as the ftp case shows.
    EXPECT_EQ(r.error().cause(), TransportCause::Request) << base;
  }
  EXPECT_EQ(vendor.server().request_count(), 0u);
}

TEST_F(ClientTest, AccountRedirectsKeepTheTokenOnItsOrigin) {
  // A second server listens on another port, which makes it a different origin.
  kv::testing::FakeHttpServer other;
  other.on("POST", "/landing", FakeVendor::json(FakeVendor::ok(R"({"moved":true})")));
  // A 307 keeps the method and body, so the landing route is registered for POST.
  vendor.server().on("POST", "/v1/moved", Reply::redirect(307, other.url("/landing")));
  auto r = post_token(account(), "/v1/moved", "Bearer", "secret-token");
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ((*r)["moved"], true);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has_header("Authorization"));

  // A redirect to plain http elsewhere is not followed: the 302 is the answer.
  vendor.server().on("POST", "/v1/insecure",
                     Reply::redirect(302, "http://insecure.example/landing"));
  auto refused = post_token(account(), "/v1/insecure", "Bearer", "secret-token");
  ASSERT_FALSE(refused.ok());
  // The refused redirect is treated like any other unexpected status, so the caller sees 302 and
  // not a connection failure.
  EXPECT_EQ(refused.error().cause(), TransportCause::HttpStatus);
  EXPECT_EQ(refused.error().detail(), "服务端 HTTP 状态异常 status=302");

  // The analytics profile follows nothing.
  auto a = post(analytics(), "/v1/moved");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().cause(), TransportCause::HttpStatus);
  // Still the one request from the account client; the analytics call never reached the landing
  // page.
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(ClientTest, LimitedBodiesAndTheirEncoding) {
  // Builds a valid envelope of exactly n bytes. The fixed parts take 20 and 2 bytes, so 4096
  // leaves 4074 for the filler; an n below 22 would wrap around.
  auto sized = [](std::size_t n) {
    std::string head = R"({"code":"0","data":")", tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  // The limit is inclusive: 4096 bytes pass, and 4097 fail in the loop below.
  vendor.server().on("POST", "/v1/analytics/events", FakeVendor::json(sized(4096)));
  EXPECT_TRUE(post(analytics(), "/v1/analytics/events").ok());
  // The size is judged before the status: even a 401 with an oversized body is a Decode error and
  // not an unauthorized one.
  for (int status : {200, 401, 500}) {
    vendor.server().on("POST", "/v1/analytics/events", FakeVendor::json(sized(4097), status));
    auto big = post(analytics(), "/v1/analytics/events");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind(), ApiError::Kind::Decode) << status;
    EXPECT_EQ(big.error().detail(), "AI response too large");
  }

  // The byte E9 on its own is not valid UTF-8. The account client replaces it with U+FFFD (EF BF
  // BD), while the other two profiles reject the whole reply.
  const std::string bad = "{\"code\":\"0\",\"data\":\"caf\xe9\"}";
  vendor.server().on("POST", "/v1/bad", FakeVendor::json(bad));
  auto lossy = post(account(), "/v1/bad");
  ASSERT_TRUE(lossy.ok());
  EXPECT_EQ(*lossy, "caf\xEF\xBF\xBD");
  auto strict = post(analytics(), "/v1/bad");
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().detail(), "Invalid AI response encoding");
  auto ai = rt.block_on(api_post_json<nlohmann::json>(
      *new_api_http_client(vendor.base_url(), 65536), "/v1/bad", nlohmann::ordered_json::object()));
  ASSERT_FALSE(ai.ok());
  EXPECT_EQ(ai.error().detail(), "Invalid AI response encoding");
}

TEST_F(ClientTest, EventStreamDecision) {
  auto ai = *new_api_http_client(vendor.base_url(), 65536);
  // Replaces the route's reply and opens the stream again, so each case below runs against the
  // same path and client.
  auto stream = [&](Reply reply) {
    vendor.server().on("POST", "/v1/ai/chat/stream", std::move(reply));
    return rt.block_on(api_post_event_stream(ai, "/v1/ai/chat/stream", "Bearer", "t",
                                             nlohmann::ordered_json::object()));
  };
  // Parameters after the media type, such as the charset, are accepted.
  auto open = stream(Reply::text("data: a\n\n", "text/event-stream; charset=utf-8"));
  ASSERT_TRUE(open.ok()) << open.error().debug();
  EXPECT_EQ(open->status(), 200);
  // The media type is matched with its letter case, so this one is refused, even though the body
  // is a valid success envelope.
  auto wrong_case = stream(Reply::text(FakeVendor::ok(), "Text/Event-Stream"));
  ASSERT_FALSE(wrong_case.ok());
  EXPECT_EQ(wrong_case.error().detail(), "Expected an event stream");
  auto as_json = stream(FakeVendor::json(FakeVendor::ok()));
  ASSERT_FALSE(as_json.ok());
  EXPECT_EQ(as_json.error().detail(), "Expected an event stream");
  // The content type is right this time, so the 401 must be what decides.
  Reply unauthorized = Reply::text("data: x\n\n", "text/event-stream");
  unauthorized.status = 401;
  auto refused = stream(unauthorized);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_unauthorized());
}

// An event stream opened and, when `read_first`, its first piece read.
struct OpenedStream {
  // Either reply or error is set, never both; tests check reply before they use error for the
  // message.
  std::optional<ApiReply> reply;
  std::optional<ApiError> error;
  std::string first;
};
// The client is taken by reference and used after the first suspension, so the caller must keep it
// alive until the future is ready.
Task<OpenedStream> open_stream(const ApiClient& c, bool read_first) {
  OpenedStream out;
  auto r = co_await api_post_event_stream(c, "/v1/ai/chat/stream", "Bearer", "t",
                                          nlohmann::ordered_json::object());
  if (!r) {
    out.error = r.error();
    co_return out;
  }
  if (read_first) {
    auto chunk = co_await r->next_chunk();
    // A failed read is put into the text itself, so the comparison in the test prints the reason.
    out.first = chunk ? *chunk : "failed: " + chunk.error();
  }
  // The reply moves out with the result, so the test can go on reading after this coroutine has
  // ended.
  out.reply.emplace(std::move(*r));
  co_return out;
}

TEST_F(ClientTest, AStreamReachesItsReaderWhileTheServiceIsStillWriting) {
  auto ai = *new_api_http_client(vendor.base_url(), 65536);
  Reply held = Reply::text("", "text/event-stream");
  // The second piece is written only after the hold is released. A client that waited for the
  // complete body would hand over nothing until then.
  held.steps = {kv::testing::write("data: a\n\n"), kv::testing::hold(),
                kv::testing::write("data: b\n\n")};
  vendor.server().on("POST", "/v1/ai/chat/stream", held);
  std::future<OpenedStream> opening =
      asio::co_spawn(rt.executor(), open_stream(ai, true), asio::use_future);
  // The verdict is taken before the hold is released. After that even a client that buffers
  // everything would deliver, and without the release get() could block for good.
  const bool arrived = opening.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  vendor.server().release_holds();
  OpenedStream opened = opening.get();  // released, it ends either way
  ASSERT_TRUE(arrived) << "the first piece did not arrive while the rest was held";
  ASSERT_TRUE(opened.reply) << opened.error->debug();
  EXPECT_EQ(opened.first, "data: a\n\n");
  std::string rest;
  for (;;) {
    auto chunk = rt.block_on(opened.reply->next_chunk());
    ASSERT_TRUE(chunk.ok()) << chunk.error();
    // An empty piece marks the regular end of the stream.
    if (chunk->empty()) break;
    rest += *chunk;
  }
  EXPECT_EQ(rest, "data: b\n\n");

  // A stream request answered with an envelope still has the profile's limit.
  vendor.server().on("POST", "/v1/ai/chat/stream",
                     FakeVendor::json(FakeVendor::ok("\"" + std::string(70000, 'x') + "\"")));
  // The reply is JSON of over 70000 bytes, above the 65536 this client allows, so the size error
  // comes before the complaint about the content type.
  auto big = rt.block_on(api_post_event_stream(ai, "/v1/ai/chat/stream", "Bearer", "t",
                                               nlohmann::ordered_json::object()));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().detail(), "AI response too large");
}

TEST_F(ClientTest, AStreamMayNotRunFarAheadOfItsReader) {
  auto ai = *new_api_http_client(vendor.base_url(), 65536);
  Reply flood = Reply::text("", "text/event-stream");
  const std::string mib(std::size_t{1} << 20, 'x');
  // The shift turns the limit into MiB and <= adds one more piece: for a limit of n MiB, n + 1 are
  // written, which is certain to pass it.
  for (std::size_t i = 0; i <= kStreamBacklogLimit >> 20; ++i)
    flood.steps.push_back(kv::testing::write(mib));
  // Keeps the response from ending by itself, so a closed connection can only be the client's
  // doing.
  flood.steps.push_back(kv::testing::hold());
  vendor.server().on("POST", "/v1/ai/chat/stream", flood);
  // Requests are numbered from zero, so the count taken before opening is the index of the one
  // about to be made.
  const std::size_t index = vendor.server().request_count();
  std::future<OpenedStream> opening =
      asio::co_spawn(rt.executor(), open_stream(ai, false), asio::use_future);
  const bool opened_in_time =
      opening.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released only on failure, so that get() can return. In the good case the hold must stay, or
  // the close checked below would prove nothing.
  if (!opened_in_time) vendor.server().release_holds();
  OpenedStream opened = opening.get();
  ASSERT_TRUE(opened_in_time) << "the stream was not handed over while it was written";
  ASSERT_TRUE(opened.reply) << opened.error->debug();
  // Nothing reads: the client stops the transfer once the unread bytes pass the limit.
  EXPECT_TRUE(vendor.server().wait_for_peer_close(index));
  std::size_t read = 0;
  for (;;) {
    auto chunk = rt.block_on(opened.reply->next_chunk());
    // Bytes buffered before the stop may still be delivered, but then an error has to follow. A
    // regular end would pass a cut stream off as a complete one.
    if (!chunk.ok()) break;
    ASSERT_FALSE(chunk->empty()) << "the stream cannot end normally";
    read += chunk->size();
  }
  // The flag tells a reader that the limit was the reason, and not a broken connection.
  EXPECT_TRUE(opened.reply->body_too_large());
  EXPECT_LE(read, kStreamBacklogLimit);
}

// A reader that drops its stream as soon as it has read the first piece, as a
// reader does that cannot use it: the transfer is then cancelled just as it ends.
Task<bool> read_first_and_drop(const ApiClient& c) {
  // The reply lives in this coroutine's frame, so returning straight after the first piece
  // destroys it and cancels the transfer.
  auto r = co_await api_post_event_stream(c, "/v1/ai/chat/stream", "Bearer", "t",
                                          nlohmann::ordered_json::object());
  if (!r) co_return false;
  auto chunk = co_await r->next_chunk();
  co_return chunk.ok() && *chunk == "data: a\n\n";
}

// Many readers at once on several workers, each dropping its stream right after its
// only piece: the cancellation of each transfer meets its completion on another
// worker, which once in a few dozen streams crashed in asio's cancellation state.
TEST_F(ClientTest, StreamsDroppedAsTheyEndNeverRaceTheirTransfer) {
  Runtime wide{RuntimeOptions{4, 2}};
  auto ai = *new_api_http_client(vendor.base_url(), 65536);
  vendor.server().on("POST", "/v1/ai/chat/stream", Reply::text("data: a\n\n", "text/event-stream"));
  constexpr int kStreams = 300;
  std::vector<std::future<bool>> readers;
  // The client is shared by all readers by reference; it stays valid because each future is
  // collected before the test ends.
  for (int i = 0; i < kStreams; ++i)
    readers.push_back(asio::co_spawn(wide.executor(), read_first_and_drop(ai), asio::use_future));
  int read = 0;
  // get() also rethrows an exception from its reader. A reader that missed its piece adds 0, so
  // the sum falls short of 300.
  for (auto& f : readers) read += f.get() ? 1 : 0;
  EXPECT_EQ(read, kStreams);
}

// Finds a port on which nothing listens: binding with port 0 lets the system pick a free one,
// getsockname reads it back, and closing the socket without listening leaves connections to it
// refused.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(ClientTest, TransportCauses) {
  struct Case {
    std::string base;
    ApiClientOptions options;
    TransportCause cause;
    std::string name;
  };
  kv::testing::TempDir certs;
  auto cert = kv::testing::make_self_signed_cert(certs.path());
  kv::testing::FakeServerOptions tls_options;
  tls_options.cert_file = cert.cert_file;
  tls_options.key_file = cert.key_file;
  // Uses a self-signed certificate that the client has no reason to trust, so the handshake fails
  // with the Tls cause.
  FakeVendor https(tls_options);
  Reply slow = FakeVendor::json(FakeVendor::ok());
  // No response head is sent while this holds, so the 300 ms limit below is sure to run out first.
  slow.before_head = {kv::testing::hold()};
  vendor.server().on("POST", "/v1/slow", slow);
  ApiClientOptions short_wait;
  short_wait.overall_timeout = std::chrono::milliseconds(300);

  // One base URL for each stage at which a call can fail. Names under .invalid are reserved and
  // never resolve, which makes the dns case independent of the network.
  const std::vector<Case> cases = {
      {"https://no-such-host.invalid", {}, TransportCause::Dns, "dns"},
      {"http://127.0.0.1:" + std::to_string(closed_port()), {}, TransportCause::Connect, "connect"},
      {https.base_url(), {}, TransportCause::Tls, "tls"},
      {vendor.base_url(), short_wait, TransportCause::Timeout, "timeout"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    auto client = new_analytics_http_client(c.base, c.options);
    ASSERT_TRUE(client.ok());
    auto r = post(*client, c.name == "timeout" ? "/v1/slow" : "/v1/x");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ApiError::Kind::Transport) << c.name;
    EXPECT_EQ(r.error().cause(), c.cause) << c.name << " " << r.error().detail();
    auto warns = capture->matching("[auth][api_client] transport_error");
    ASSERT_EQ(warns.size(), 1u) << c.name;
    // The spaces around the cause make sure that the whole word is matched and not a part of a
    // longer one.
    EXPECT_NE(warns[0].message.find(" cause=" + c.name + " "), std::string::npos)
        << warns[0].message;
    if (c.name == "dns") {
      EXPECT_EQ(r.error().detail().rfind("请求服务端失败: dns error", 0), 0u);
    }
    if (c.name == "connect") {
      EXPECT_EQ(r.error().detail().rfind("请求服务端失败: tcp connect error", 0), 0u);
    }
  }
  // The timed-out request is still held at the server, so it is let go before the fixture is torn
  // down.
  vendor.server().release_holds();
}

}  // namespace
}  // namespace kv::auth
