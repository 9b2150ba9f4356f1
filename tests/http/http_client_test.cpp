/*
 * Drives the HTTP client against local fake servers and checks both ends: the Outcome the caller
 * gets, and the requests or closed connections the server saw. A test scripts replies as steps,
 * builds a request through Req and sends it, either blocking or as a coroutine on a Runtime. Body
 * bytes reach a sink on the client's network thread, while coroutine callers resume on a runtime
 * worker. Tests that cancel from outside first wait until the server has the request, so that the
 * cancellation meets a transfer in flight.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace kv::http {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using kv::testing::FakeHttpServer;
using kv::testing::FakeRequest;
using kv::testing::Reply;
namespace steps = kv::testing;

// Requests are built field by field: Request is no aggregate.
struct Req {
  explicit Req(std::string url) : r(std::move(url)) {}
  // Setters change the held request and return *this, so they can be chained on a temporary within
  // one expression.
  Req& method(std::string m) {
    r.method = std::move(m);
    return *this;
  }
  Req& headers(Headers h) {
    r.headers = std::move(h);
    return *this;
  }
  Req& body(std::string b) {
    r.body = std::move(b);
    return *this;
  }
  Req& connect(std::chrono::milliseconds d) {
    r.connect_timeout = d;
    return *this;
  }
  Req& total(std::chrono::milliseconds d) {
    r.total_timeout = d;
    return *this;
  }
  Req& idle(std::chrono::milliseconds d) {
    r.idle_timeout = d;
    return *this;
  }
  Req& limit(std::size_t n) {
    r.response_limit = n;
    return *this;
  }
  Req& redirects(RedirectPolicy p) {
    r.redirects = std::move(p);
    return *this;
  }
  // Implicit, so a chain can be passed straight to send_blocking. It returns a copy, which leaves
  // the builder usable.
  operator Request() { return r; }  // NOLINT
  Request r;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Requests to 127.0.0.1 must never go through a proxy of the environment.
    setenv("no_proxy", "*", 1);
  }
};

// Records what a sink saw and on which thread.
struct RecordingSink : BodySink {
  // Guards the containers below, which the callbacks fill on the network thread. Tests read them
  // without the lock once the request has ended.
  std::mutex mu;
  std::vector<std::string> events;
  std::string body;
  std::set<std::string> threads;
  bool stop_after_first = false;
  // Atomic because a test polls it while the transfer is still running, without taking the lock.
  std::atomic<int> chunks{0};

  bool on_head(const ResponseHead& head) override {
    std::lock_guard lock(mu);
    threads.insert(current_thread_name());
    // Writes "-" when the header is absent, so each head event has the same shape.
    events.push_back("head " + std::to_string(head.status) + " " +
                     std::string(find_header(head.headers, "x-test").value_or("-")));
    return true;
  }
  bool on_body(std::string_view chunk) override {
    std::lock_guard lock(mu);
    threads.insert(current_thread_name());
    // Neighbouring chunks become one event, because how the body is cut up depends on the network.
    // A body of 20 pieces still records a single "body".
    if (events.empty() || events.back() != "body") events.push_back("body");
    body.append(chunk);
    ++chunks;
    // Returning false asks the client to stop; the chunk has been recorded by then.
    return !stop_after_first;
  }
};

TEST_F(HttpClientTest, TheHeadComesFirstThenTheBodyInOrderOnTheNetworkThread) {
  FakeHttpServer server;
  Reply streamed;
  streamed.status = 201;
  streamed.header("X-Test", "yes").header("Content-Type", "text/event-stream");
  for (int i = 0; i < 20; ++i) {
    streamed.steps.push_back(steps::write("piece" + std::to_string(i) + ";"));
    // The pauses spread the pieces over time, so the body is likely to arrive in several chunks
    // and their order is really tested.
    streamed.steps.push_back(steps::pause(2ms));
  }
  server.on("GET", "/stream", streamed);
  std::string want;
  for (int i = 0; i < 20; ++i) want += "piece" + std::to_string(i) + ";";

  Client client;
  RecordingSink sink;
  Outcome r = client.send_blocking(Req(server.url("/stream")), &sink);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(find_header(r->headers, "Content-Type"), "text/event-stream");
  EXPECT_EQ(r->body, "") << "the sink took the body";
  // A head event after any body event would give a third entry and fail. The server sent X-Test
  // and the sink looked up x-test, so header lookup ignores case.
  EXPECT_EQ(sink.events, (std::vector<std::string>{"head 201 yes", "body"}));
  EXPECT_EQ(sink.body, want);
  // A set with one name proves that both callbacks ran on the same named thread.
  EXPECT_EQ(sink.threads, (std::set<std::string>{"http-client"}));

  // Without a sink the body is collected.
  Outcome whole = client.send_blocking(Req(server.url("/stream")));
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  // The reply is the same as before; only the missing sink moves the bytes into the outcome.
  EXPECT_EQ(whole->body, want);
  EXPECT_EQ(whole->url, server.url("/stream"));
}

TEST_F(HttpClientTest, RequestsCarryWhatTheCallerSetAndNothingOfCurlsOwn) {
  FakeHttpServer server;
  server.on("POST", "/echo", Reply::text("ok"));
  server.on("GET", "/get", Reply::text("ok"));
  // 2 << 20 is 2097152 bytes, or 2 MiB.
  const std::string big(2 << 20, 'x');  // large enough for curl to want "Expect: 100-continue"
  {
    Client client;
    Outcome r = client.send_blocking(
        Req(server.url("/echo")).method("POST").headers({{"Authorization", "Bearer k"}}).body(big));
    ASSERT_TRUE(r.ok()) << r.error().text;
    Outcome g = client.send_blocking(Req(server.url("/get")));
    ASSERT_TRUE(g.ok()) << g.error().text;
  }
  {
    // The user agent belongs to the client, not the request, so this case needs a client of its
    // own.
    Client client({.user_agent = "Kestrovale model-downloader"});
    ASSERT_TRUE(client.send_blocking(Req(server.url("/get"))).ok());
  }
  const auto reqs = server.requests();
  // The sends were blocking and one after another, so index 0 is the POST, 1 the plain GET and 2
  // the GET with a user agent.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, big);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k");
  EXPECT_FALSE(reqs[0].has_header("Expect"));
  EXPECT_FALSE(reqs[0].has_header("Content-Type")) << "none unless the caller sets one";
  EXPECT_FALSE(reqs[0].has_header("User-Agent"));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_FALSE(reqs[1].has_header("User-Agent"));
  EXPECT_EQ(reqs[2].header("User-Agent"), "Kestrovale model-downloader");
}

TEST_F(HttpClientTest, HeaderValuesWithControlBytesAreRefusedBeforeAnythingIsSent) {
  FakeHttpServer server;
  server.on("GET", "/x", Reply::text("ok"));
  Client client;
  // The flag tells whether the header must be accepted. A line break would let a value start a
  // header of its own, so CR and LF are refused even alone. Tab is the one control byte allowed,
  // and bytes above 0x7f pass. The NUL case gives its length, 10, since the literal would
  // otherwise end at the NUL.
  const std::pair<Header, bool> cases[] = {
      {{"Authorization", "Bearer a\r\nX-Evil: 1"}, false},
      {{"Authorization", "Bearer a\nb"}, false},
      {{"Authorization", "Bearer a\rb"}, false},
      {{"Authorization", std::string("Bearer a\0b", 10)}, false},
      {{"X-Value", "a\x01"}, false},
      {{"X-Value", "a\x1f"}, false},
      {{"X-Value", "a\x7f"}, false},
      {{"Bad Name", "v"}, false},
      {{"X-Value", "a\tb"}, true},
      {{"X-Value", "中文 ok"}, true},
  };
  // Counts the accepted cases, which are the only ones the server may see.
  std::size_t sent = 0;
  for (const auto& [header, accepted] : cases) {
    SCOPED_TRACE(header.name + "=" + header.value);
    Outcome r = client.send_blocking(Req(server.url("/x")).headers({header}));
    if (accepted) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      ++sent;
      continue;
    }
    ASSERT_FALSE(r.ok());
    // The refusal has the kind of a malformed request, not of a network failure.
    EXPECT_EQ(r.error().kind, ErrorKind::Request);
  }
  ASSERT_TRUE(client.send_blocking(Req(server.url("/x"))).ok());
  // With two accepted cases and the plain request above, the server must have seen exactly 3.
  EXPECT_EQ(server.request_count(), sent + 1) << "a refused request never reaches the server";
}

TEST_F(HttpClientTest, TheResponseLimitAdmitsExactlyItsSize) {
  FakeHttpServer server;
  server.on("GET", "/4096", Reply::text(std::string(4096, 'a')));
  server.on("GET", "/4097", Reply::text(std::string(4097, 'a')));
  Client client;
  // The body is exactly as long as the limit, so the limit is inclusive; one byte more fails
  // below.
  Outcome ok = client.send_blocking(Req(server.url("/4096")).limit(4096));
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok->body.size(), 4096u);
  Outcome big = client.send_blocking(Req(server.url("/4097")).limit(4096));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, ErrorKind::TooLarge);
  // The head had already arrived when the body proved too long, and the error still says so.
  EXPECT_TRUE(big.error().head_received);
  RecordingSink sink;
  Outcome streamed = client.send_blocking(Req(server.url("/4097")).limit(4096), &sink);
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().kind, ErrorKind::TooLarge);
  // An upper bound and not an exact size: the test leaves open how much of the allowed part the
  // sink gets before the failure.
  EXPECT_LE(sink.body.size(), 4096u) << "a sink sees nothing past the limit";
}

TEST_F(HttpClientTest, SilenceLongerThanTheIdleLimitIsATimeout) {
  FakeHttpServer server;
  Reply stalled;
  // Sends part of the body and then goes silent with the connection open, so only the idle limit
  // can end the request.
  stalled.steps = {steps::write("first"), steps::hold()};
  server.on("GET", "/stall", stalled);
  Reply late = Reply::text("late");
  // Here the silence comes before the head, which separates a timeout with head_received false
  // from one with it true.
  late.before_head = {steps::hold()};
  server.on("GET", "/late", late);
  Client client;
  RecordingSink sink;
  // Generous enough for the head and the first piece to come first on a loaded machine.
  Outcome body = client.send_blocking(Req(server.url("/stall")).idle(2s), &sink);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind, ErrorKind::Timeout);
  EXPECT_TRUE(body.error().head_received);
  // What came before the silence was still delivered, though the request failed.
  EXPECT_EQ(sink.body, "first");
  EXPECT_TRUE(server.wait_for_peer_close(0)) << "the stalled connection is closed";

  Outcome head = client.send_blocking(Req(server.url("/late")).idle(300ms));
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().kind, ErrorKind::Timeout) << head.error().text;
  EXPECT_FALSE(head.error().head_received);
  // The total limit likewise, once connected.
  Outcome total = client.send_blocking(Req(server.url("/late")).total(300ms));
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error().kind, ErrorKind::Timeout) << total.error().text;
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this phrase.
  EXPECT_EQ(total.error().text.rfind("operation timed out", 0), 0u) << total.error().text;
  server.release_holds();
}

// The request, raced against the channel: a message on `stop` abandons it.
Task<std::variant<Outcome, std::optional<int>>> send_until(Client& client, Request request,
                                                           BodySink* sink, Receiver<int>& stop) {
  // The || operator waits for whichever side finishes first and cancels the other. The variant's
  // index tells the winner: 0 for the response, 1 for the stop. The client, sink and receiver are
  // references, so they must outlive this coroutine; the request is taken by value and moved on.
  co_return co_await (client.send(std::move(request), sink) || stop.recv());
}

TEST_F(HttpClientTest, AnAbandonedRequestClosesItsConnection) {
  FakeHttpServer server;
  Reply held;
  held.steps = {steps::write("data"), steps::hold()};
  server.on("GET", "/held", held);
  Runtime rt(RuntimeOptions{.workers = 2});
  Client client;
  RecordingSink sink;
  auto [stop_tx, stop_rx] = unbounded_channel<int>();
  auto pending = rt.spawn_future(send_until(client, Req(server.url("/held")), &sink, stop_rx));
  // The server has the request now, but the client may not have read anything yet, hence the wait
  // for the first chunk below.
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls the atomic counter with a deadline of 20 seconds, so a client that never delivers fails
  // the test instead of hanging it.
  while (sink.chunks == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // The server writes "data" and then holds, so no second chunk can follow.
  ASSERT_EQ(sink.chunks, 1);
  stop_tx.send(1);
  auto result = pending.get();
  EXPECT_EQ(result.index(), 1u) << "the stop won";
  EXPECT_TRUE(server.wait_for_peer_close(0)) << "the server saw the connection closed";
  // Abandoning the coroutine must also take the request off the client's books, not merely close
  // the socket.
  EXPECT_EQ(client.active(), 0u);
}

TEST_F(HttpClientTest, ClosingTheClientCancelsWhatIsInFlight) {
  FakeHttpServer server;
  Reply held;
  held.before_head = {steps::hold()};
  server.on("GET", "/held", held);
  // Declared outside the block so that the result can be read after the client has been destroyed.
  std::future<Outcome> pending;
  {
    Client client;
    pending = std::async(std::launch::async,
                         [&] { return client.send_blocking(Req(server.url("/held"))); });
    // Without this wait the client could be destroyed before the request was sent, and the test
    // would not cover a transfer in flight.
    ASSERT_TRUE(server.wait_for_requests(1));
  }
  // The caller blocked in send_blocking gets an answer although the client is gone; it is not left
  // waiting.
  Outcome r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(server.wait_for_peer_close(0));

  // close() does the same before the Client goes, and later requests are
  // answered at once without reaching the server.
  Client kept;
  pending =
      std::async(std::launch::async, [&] { return kept.send_blocking(Req(server.url("/held"))); });
  // The count covers the server's whole life: one request from the first client and one from this
  // one.
  ASSERT_TRUE(server.wait_for_requests(2));
  kept.close();
  r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(server.wait_for_peer_close(1));
  // A second close is allowed and changes nothing.
  kept.close();
  Outcome late = kept.send_blocking(Req(server.url("/held")));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, ErrorKind::Cancelled);
  // Still 2: the request made after close() was answered by the client itself.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(HttpClientTest, ASinkThatStopsEndsTheTransfer) {
  FakeHttpServer server;
  Reply held;
  held.steps = {steps::write("a"), steps::hold()};
  server.on("GET", "/s", held);
  Client client;
  RecordingSink sink;
  // on_body returns false after the first chunk, while the server holds the connection open. The
  // transfer can therefore end only because the sink asked for it.
  sink.stop_after_first = true;
  Outcome r = client.send_blocking(Req(server.url("/s")), &sink);
  ASSERT_FALSE(r.ok());
  // A stop by the sink has its own kind, so callers can tell it from a cancelled client.
  EXPECT_EQ(r.error().kind, ErrorKind::Stopped);
  EXPECT_TRUE(server.wait_for_peer_close(0));
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyAsEachHopIsDecided) {
  // Two servers on different ports count as two origins, since an origin is scheme, host and port.
  FakeHttpServer a;
  FakeHttpServer b;
  a.on("GET", "/start", Reply::redirect(302, a.url("/next")));
  a.on("GET", "/next", Reply::text("same origin"));
  a.on("GET", "/away", Reply::redirect(307, b.url("/there")));
  a.on("POST", "/form", Reply::redirect(303, a.url("/next")));
  a.on("GET", "/loop", Reply::redirect(302, a.url("/loop")));
  a.on("GET", "/plain", Reply::redirect(302, "http://example.invalid/x"));
  a.on("POST", "/moved", Reply::redirect(307, b.url("/there")));
  b.on("GET", "/there", Reply::text("other origin"));
  b.on("POST", "/there", Reply::text("posted elsewhere"));
  Client client;
  const Headers auth = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}};

  // No policy: the redirect is the response and its target is never asked.
  Outcome plain = client.send_blocking(Req(a.url("/away")).headers(auth));
  ASSERT_TRUE(plain.ok());
  // The redirect comes back as a successful outcome with its own status, so a caller without a
  // policy has to check the status.
  EXPECT_EQ(plain->status, 307);
  EXPECT_EQ(find_header(plain->headers, "Location"), b.url("/there"));
  EXPECT_EQ(b.request_count(), 0u);

  // Shared by the requests below, so it collects their hops in the order they are sent.
  std::vector<std::string> hops;
  // Called before a hop is followed, with the headers the next request would carry. The log
  // therefore shows whether the credentials have already been dropped.
  auto record = [&](Hop& hop) {
    hops.push_back(std::to_string(hop.status) + " " + hop.method + " " + hop.to +
                   " auth=" + std::string(find_header(hop.headers, "Authorization").value_or("-")));
    return HopDecision::Follow;
  };
  Outcome same = client.send_blocking(
      Req(a.url("/start")).headers(auth).redirects(follow_redirects(5, record)));
  ASSERT_TRUE(same.ok()) << same.error().text;
  EXPECT_EQ(same->body, "same origin");
  // Counts the redirects followed, not the requests sent: /start and /next make two requests but
  // one hop.
  EXPECT_EQ(same->hops, 1);
  EXPECT_EQ(same->url, a.url("/next"));

  Outcome away = client.send_blocking(
      Req(a.url("/away")).headers(auth).redirects(follow_redirects(5, record)));
  ASSERT_TRUE(away.ok()) << away.error().text;
  EXPECT_EQ(away->body, "other origin");
  ASSERT_EQ(b.request_count(), 1u);
  // Only the credential header is dropped at the new origin; X-Keep, checked next, goes along.
  EXPECT_FALSE(b.requests()[0].has_header("Authorization")) << "never carried to another origin";
  EXPECT_EQ(b.requests()[0].header("X-Keep"), "1");

  // A 303 turns the POST into a GET without a body, so the JSON sent here must not reach /next.
  Outcome form = client.send_blocking(Req(a.url("/form"))
                                          .method("POST")
                                          .headers({{"Content-Type", "application/json"}})
                                          .body("{}")
                                          .redirects(follow_redirects(5, record)));
  ASSERT_TRUE(form.ok()) << form.error().text;
  EXPECT_EQ(form->body, "same origin");
  // The "-" has two causes: the second hop left the origin and lost its header, while the third
  // belongs to a request that never had one.
  EXPECT_EQ(hops, (std::vector<std::string>{
                      "302 GET " + a.url("/next") + " auth=Bearer secret",
                      "307 GET " + b.url("/there") + " auth=-",
                      "303 GET " + a.url("/next") + " auth=-",
                  }));
  const auto last = a.requests().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.body, "");

  // A 307 keeps the method and the body, also on another port.
  Outcome moved = client.send_blocking(Req(a.url("/moved"))
                                           .method("POST")
                                           .headers(auth)
                                           .body(R"({"k":1})")
                                           .redirects(follow_redirects(5, record)));
  ASSERT_TRUE(moved.ok()) << moved.error().text;
  EXPECT_EQ(moved->body, "posted elsewhere");
  EXPECT_EQ(moved->hops, 1);
  EXPECT_EQ(hops.back(), "307 POST " + b.url("/there") + " auth=-");
  // One request came from /away and one from /moved, so index 1 is the redirected POST.
  ASSERT_EQ(b.request_count(), 2u);
  EXPECT_EQ(b.requests()[1].method, "POST");
  EXPECT_EQ(b.requests()[1].body, R"({"k":1})");
  EXPECT_FALSE(b.requests()[1].has_header("Authorization"));

  // A refused hop: the redirect ends the request as it is.
  Outcome refused =
      client.send_blocking(Req(a.url("/plain")).redirects(follow_redirects(5, secure_hops_only())));
  ASSERT_TRUE(refused.ok()) << refused.error().text;
  // The target is plain http on a host that is not loopback, so the policy refuses it. The outcome
  // is ok with status 302, not an error.
  EXPECT_EQ(refused->status, 302);

  // With no decision callback only the count limits the hops, and /loop redirects to itself
  // without end.
  Outcome loop = client.send_blocking(Req(a.url("/loop")).redirects(follow_redirects(3)));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().kind, ErrorKind::Request);
  EXPECT_EQ(loop.error().text, "request error: more than 3 redirects");
}

TEST_F(HttpClientTest, FailuresNameTheirCause) {
  kv::testing::TempDir dir;
  const auto cert = kv::testing::make_self_signed_cert(dir.path());
  FakeHttpServer tls({.token = kv::testing::FakeServerOptions::Token::PathPrefix,
                      .cert_file = cert.cert_file,
                      .key_file = cert.key_file});
  tls.on("GET", "/x", Reply::text("secret"));
  // A port nothing listens on: bound, then closed.
  int closed_port = 0;
  {
    // The address leaves the port at 0, so the system picks a free one, and getsockname then
    // reports which. Closing the socket makes connections to that port fail.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    closed_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  struct Case {
    std::string url;
    ErrorKind kind;
    const char* prefix;
  };
  // Each row fails at a different stage: name lookup, connecting, the TLS handshake, then an
  // unsupported scheme and text that is no URL. The .invalid domain is reserved and does not
  // resolve. The prefix is checked apart from the kind because the rest of the text may vary.
  const Case cases[] = {
      {"http://kestrovale-test.invalid/x", ErrorKind::Dns, "dns error"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", ErrorKind::Connect,
       "tcp connect error"},
      {tls.url("/x"), ErrorKind::Tls, "tls error"},
      {"ftp://127.0.0.1/x", ErrorKind::Request, "request error"},
      {"not a url", ErrorKind::Request, "request error"},
  };
  // Has no CA file, so the self-signed certificate cannot be verified. The same URL succeeds
  // further down with a client that is given it.
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Outcome r = client.send_blocking(Req(c.url).connect(15s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_EQ(r.error().text.rfind(c.prefix, 0), 0u) << r.error().text;
    EXPECT_FALSE(r.error().head_received);
  }
  EXPECT_EQ(tls.request_count(), 0u) << "nothing crossed an unverified connection";
  // The same server, its certificate trusted: verification passes.
  Client trusting({.ca_file = cert.cert_file.string()});
  Outcome ok = trusting.send_blocking(Req(tls.url("/x")));
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok->body, "secret");
}

// The URL is taken by value, so the coroutine keeps its own copy after the caller's temporary
// string is gone. The client is a reference and must outlive the task.
Task<std::pair<std::string, std::string>> fetch(Client& client, std::string url) {
  // A prvalue of a class with a constructor is safe inside co_await.
  Outcome r = co_await client.send(Request(url));
  // The thread name is read after the co_await, so it tells where the coroutine resumed and not
  // where it started.
  co_return std::pair{r ? r->body : "error: " + r.error().text, current_thread_name()};
}

TEST_F(HttpClientTest, ManyConcurrentRequestsResumeOnTheRuntime) {
  // 32 server threads for 64 requests let many of them be open at once, and the 5 ms pause before
  // each head makes them overlap.
  FakeHttpServer server({.threads = 32});
  constexpr int kRequests = 64;
  for (int i = 0; i < kRequests; ++i) {
    Reply r = Reply::text("body " + std::to_string(i));
    r.before_head = {steps::pause(5ms)};
    server.on("GET", "/n" + std::to_string(i), r);
  }
  // Just two workers carry all 64 coroutines, so a send that blocked its worker would hold back
  // the others.
  Runtime rt(RuntimeOptions{.workers = 2});
  Client client;
  std::vector<std::future<std::pair<std::string, std::string>>> futures;
  for (int i = 0; i < kRequests; ++i)
    futures.push_back(rt.spawn_future(fetch(client, server.url("/n" + std::to_string(i)))));
  for (int i = 0; i < kRequests; ++i) {
    auto [body, thread] = futures[i].get();
    // The bodies are numbered, so a response handed to the wrong request would show.
    EXPECT_EQ(body, "body " + std::to_string(i));
    // The response arrives on the client's network thread, but the caller must continue on its
    // runtime.
    EXPECT_EQ(thread, "runtime-worker");
  }
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(client.active(), 0u);
}

TEST(HttpOrigins, OriginsAndLoopbackHosts) {
  // The host is put in lower case and a missing port is filled in from the scheme: 443 for https
  // and 80 for http. The brackets of an IPv6 host are dropped.
  EXPECT_EQ(origin_of("https://Example.COM/a?b"), (Origin{"https", "example.com", 443}));
  EXPECT_EQ(origin_of("http://127.0.0.1:8080/x"), (Origin{"http", "127.0.0.1", 8080}));
  EXPECT_EQ(origin_of("http://[::1]/"), (Origin{"http", "::1", 80}));
  // Text without a scheme and host has no origin, so the result is empty rather than a guess.
  EXPECT_EQ(origin_of("/relative"), std::nullopt);
  // Every address of the form 127.x.y.z counts as loopback, not just 127.0.0.1.
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "::1"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  // The host must be a full address of four numbers: too few, too many or trailing letters are
  // refused, so a name that merely begins like loopback does not pass.
  for (const char* h : {"128.0.0.1", "127.0.0", "127.0.0.1.5", "example.com", "127.0.0.1x"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
  Headers none;
  // Asks the policy about one hop from an https page; only the target differs between the calls.
  auto decide = [](std::string to) {
    Headers h;
    Hop hop{302, "https://a/", std::move(to), "GET", h, 1};
    return secure_hops_only()(hop);
  };
  EXPECT_EQ(decide("https://other.example/"), HopDecision::Follow);
  // Plain http is allowed here because the host is loopback; the next line shows it refused for
  // any ordinary host.
  EXPECT_EQ(decide("http://127.0.0.1:9/"), HopDecision::Follow);
  EXPECT_EQ(decide("http://example.com/"), HopDecision::Refuse);
  EXPECT_EQ(decide("ftp://example.com/"), HopDecision::Refuse);
}

}  // namespace
}  // namespace kv::http
