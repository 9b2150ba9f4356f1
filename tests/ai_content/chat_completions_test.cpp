// The chat-completions client against a fake provider on 127.0.0.1.
#include "ai_content/byok/chat_completions.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "ai_content/byok/models.h"
#include "base/log.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support/fake_chat_server.h"

namespace kv::byok {
namespace {

using namespace std::chrono_literals;
using ai_content::ChatDelta;
using ai_content::DeltaKind;
using testing::FakeChatServer;
using testing::Reply;
namespace steps = kv::testing;

// Drives the streaming chat client against a scripted local HTTP server and checks three views of
// a call: its result, the pieces its sink received and the requests the server recorded. A test
// sets the reply with on_chat, then runs the call through chat(), which blocks until it ends.
// Tests that must act during a call spawn it as a future, wait for a piece in RecordingSink, then
// release a held reply or stop the call. The recorder is filled by the call while the test thread
// polls it, so a mutex guards the pieces.
struct Piece {
  DeltaKind kind;
  std::string text;
  bool operator==(const Piece&) const = default;
};
// Lets a failed comparison of pieces print readable text. It has to stay in the namespace of
// Piece, because gtest finds it through argument-dependent lookup. A kind other than Text prints
// as thinking.
std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << (p.kind == DeltaKind::Text ? "text:" : "thinking:") << p.text;
}

// What a sink saw, readable from the test thread while a call runs.
class RecordingSink {
 public:
  // The returned callable captures `this`, so the recorder must outlive the sink and the call that
  // uses it. The text is copied into an owned string, so a recorded piece does not depend on the
  // delta once the callback has returned.
  ai_content::ChatSink sink() {
    return [this](const ChatDelta& d) {
      std::lock_guard lock(mu_);
      pieces_.push_back({d.kind, std::string(d.text)});
    };
  }
  // Returns a copy made under the lock, not a reference, so a caller can walk the result while the
  // call is still adding pieces.
  std::vector<Piece> pieces() const {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  // Works on the snapshot from pieces(); the lock is already released while the texts are
  // collected. The mutex is not recursive, so taking it here as well as in pieces() would break.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& p : pieces()) out.push_back(p.text);
    return out;
  }
  // Waits until `n` pieces arrived (a generous deadline, polled).
  bool wait_for(std::size_t n) const {
    // The steady clock keeps the deadline independent of changes to the system time. On expiry the
    // result is false, so a delta that does not come fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pieces().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  // Guarded by mu_, which is mutable so that the const readers can lock it.
  std::vector<Piece> pieces_;
};

class ChatCompletionsTest : public ::testing::Test {
 protected:
  // Clients that honour no_proxy then bypass a proxy set in the environment, which could not reach
  // this machine's loopback address. It runs before the first fixture, and so before the fixture's
  // Runtime exists, because setenv must not race with threads reading the environment.
  static void SetUpTestSuite() { setenv("no_proxy", "*", 1); }

  // Builds a provider with the key the fake expects. An empty base_url selects the fixture's own
  // server; a test passes another one to aim at a refused or dead address.
  ByokChatProvider provider(ChatCallLimits limits = {}, std::string base_url = "") {
    ProviderConfig p;
    p.id = "provider-1";
    p.name = "Fake provider";
    p.api_base_url = base_url.empty() ? server.base_url() : base_url;
    p.models = {{"fake-model", "Fake model"}};
    return ByokChatProvider(p, "fake-model", "Fake model", server.api_key(), limits);
  }

  // Runs one call to its end on the calling thread. The sink is a named local, and block_on
  // returns after the call is done, so the sink, the provider and the recorder stay alive for as
  // long as the coroutine can use them.
  Result<ChatCompletion, ByokError> chat(const ByokChatProvider& p, RecordingSink& rec) {
    const ai_content::ChatSink sink = rec.sink();
    std::vector<ChatMessage> messages = {{ChatRole::User, "你好"}};
    return rt.block_on(stream_chat_completions("system prompt", std::move(messages), p, sink));
  }
  // The temporary provider lives until the end of the full expression, which is after the inner
  // chat() has returned.
  Result<ChatCompletion, ByokError> chat(RecordingSink& rec) { return chat(provider(), rec); }

  // Members are destroyed in reverse order, so the server goes away before the runtime does.
  Runtime rt{RuntimeOptions{.workers = 2}};
  FakeChatServer server{"/v1"};
};

TEST_F(ChatCompletionsTest, ThreeDeltasAndDoneGiveTheirConcatenationAndTheExactRequest) {
  // The third event names a model, and that name replaces the configured "fake-model" in the
  // result. The earlier two use the helper without a model argument.
  server.on_chat(FakeChatServer::stream(
      {FakeChatServer::content("Hel"), FakeChatServer::content("lo, "),
       FakeChatServer::content("世界", "served-model"), FakeChatServer::done()}));
  RecordingSink rec;
  auto r = chat(rec);
  ASSERT_TRUE(r) << byok_error_code(r.error());
  EXPECT_EQ(r->text, "Hello, 世界");
  EXPECT_EQ(r->model, "served-model");
  EXPECT_EQ(r->provider_id, "provider-1");
  EXPECT_EQ(r->provider_name, "Fake provider");
  // The sink gets one piece per content event, with no merging, while the result holds their
  // concatenation.
  EXPECT_EQ(rec.pieces(),
            (std::vector<Piece>{
                {DeltaKind::Text, "Hel"}, {DeltaKind::Text, "lo, "}, {DeltaKind::Text, "世界"}}));

  auto reqs = server.chat_requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  // The body is compared as text, so key order, the absence of extra fields and the unescaped
  // UTF-8 of the user message are part of the check. A field added to the request breaks this
  // line.
  EXPECT_EQ(
      req.body,
      R"({"messages":[{"content":"system prompt","role":"system"},{"content":"你好","role":"user"}],"model":"fake-model","stream":true})");
  // Header names are case-insensitive and their order carries no meaning, so they are lower-cased
  // and sorted before comparing. The cast to unsigned char is needed because std::tolower is
  // undefined for negative char values.
  std::vector<std::string> names;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The server library's own notes of the connection, not request headers.
    if (lower == "local_addr" || lower == "local_port" || lower == "remote_addr" ||
        lower == "remote_port")
      continue;
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  // Host, Accept and Content-Length are the HTTP layer's own; nothing else is sent.
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "authorization", "content-length",
                                             "content-type", "host"}));
  EXPECT_EQ(req.header("Authorization"), "Bearer " + server.api_key());
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST_F(ChatCompletionsTest, StreamEndings) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<ByokError> error;  // none: success
    // Compared on success; the failing rows leave it empty because an error carries no text.
    std::string text;
  };
  using F = FakeChatServer;
  // A stream counts as complete through a DONE event or a finish reason of "stop". If the
  // connection closes with neither, the call is a Network error even though "a" and "b" had
  // arrived. The mere presence of an error key fails the call, null included. Valid JSON of an
  // unexpected shape, such as [1,2], is skipped, while data that is not JSON is a Protocol error.
  // A finish of "length" fails even after text, so a cut answer is not passed off as a full one.
  Case cases[] = {
      {"finish stop, then closed without DONE",
       F::stream({F::content("a"), F::content("b"), F::finish("stop")}), std::nullopt, "ab"},
      {"closed with neither", F::stream({F::content("a"), F::content("b")}), ByokError::Network,
       ""},
      {"closed mid-event",
       Reply::text(F::frame(F::content("a")) + "data: {\"choi", "text/event-stream"),
       ByokError::Network, ""},
      {"an error event after text",
       F::stream({F::content("a"), R"({"error":{"message":"overloaded"}})"}), ByokError::Network,
       ""},
      {"an error key of null", F::stream({R"({"error":null})"}), ByokError::Network, ""},
      {"data that is not JSON", F::stream({F::content("a"), "not json"}), ByokError::Protocol, ""},
      {"finish length after text", F::stream({F::content("a"), F::finish("length")}),
       ByokError::OutputTruncated, ""},
      {"finish content_filter", F::stream({F::content("a"), F::finish("content_filter")}),
       ByokError::InvalidOutput, ""},
      {"finish aborted", F::stream({F::finish("aborted")}), ByokError::Network, ""},
      {"an empty answer is no failure", F::stream({F::done()}), std::nullopt, ""},
      {"other events ignored",
       F::stream(
           {"[1,2]", R"({"choices":[]})", R"({"object":"ping"})", F::content("x"), F::done()}),
       std::nullopt, "x"},
      {"bytes that are not UTF-8",
       Reply::text("data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}\n\n",
                   "text/event-stream"),
       ByokError::Protocol, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on_chat(c.reply);
    // The server keeps its request history across the loop, so the check compares with the count
    // before this call rather than with 1.
    const std::size_t before = server.chat_requests().size();
    RecordingSink rec;
    auto r = chat(rec);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << byok_error_code(r.error());
      EXPECT_EQ(r->text, c.text);
    }
    EXPECT_EQ(server.chat_requests().size(), before + 1) << "one request per call, no retry";
  }
}

TEST_F(ChatCompletionsTest, DeltaKinds) {
  using F = FakeChatServer;
  // The events show the order of choice within a delta. Non-empty content wins, so "hidden" is
  // dropped; empty content falls through to reasoning_content; "reasoning" is read the same way;
  // null content falls through to refusal, which counts as Text. With two choices the first is
  // used, and a delta with just a role gives no piece.
  server.on_chat(F::stream({
      R"({"choices":[{"delta":{"content":"answer","reasoning_content":"hidden"}}]})",
      R"({"choices":[{"delta":{"content":"","reasoning_content":"think"}}]})",
      R"({"choices":[{"delta":{"reasoning":"more"}}]})",
      R"({"choices":[{"delta":{"content":null,"refusal":"no"}}]})",
      R"({"choices":[{"delta":{"content":"1"}},{"delta":{"content":"second choice"}}]})",
      R"({"choices":[{"delta":{"role":"assistant"}}]})",
      F::done(),
  }));
  RecordingSink rec;
  auto r = chat(rec);
  ASSERT_TRUE(r);
  // Thinking pieces reach the sink but stay out of the answer: "answer" + "no" + "1".
  EXPECT_EQ(r->text, "answerno1");
  EXPECT_EQ(rec.pieces(), (std::vector<Piece>{{DeltaKind::Text, "answer"},
                                              {DeltaKind::Thinking, "think"},
                                              {DeltaKind::Thinking, "more"},
                                              {DeltaKind::Text, "no"},
                                              {DeltaKind::Text, "1"}}));
}

TEST_F(ChatCompletionsTest, ModelsNamedByTheReply) {
  using F = FakeChatServer;
  server.on_chat(
      F::stream({F::content("a", "first"), F::content("b", "  "), F::content("c"), F::done()}));
  RecordingSink rec;
  auto r = chat(rec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model, "first") << "a blank model changes nothing";
  // A name made of whitespace counts as no name, so the result falls back to the configured model.
  // Here no other event supplies one.
  server.on_chat(F::stream({R"({"model":" \t","choices":[]})", F::done()}));
  r = chat(rec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model, "fake-model");
}

TEST_F(ChatCompletionsTest, ContentTypesChooseStreamOrWholeReply) {
  using F = FakeChatServer;
  // One body serves the three event-stream rows, so a difference in their outcome comes from the
  // header alone.
  const std::string events = F::frame(F::content("s")) + F::frame(F::done());
  struct Case {
    std::string type;
    std::string body;
    std::optional<std::string> text;  // none: Protocol
  };
  // Parameters and a leading space do not stop a type from being read as a stream, but the match
  // is case-sensitive: the upper-case row is taken as a whole reply, and its "data:" text is not a
  // JSON document. A whole reply needs choices, yet an empty content is a valid, empty answer. As
  // in a delta, null content gives way to refusal.
  const Case cases[] = {
      {"text/event-stream; charset=utf-8", events, "s"},
      {" text/event-stream", events, "s"},
      {"TEXT/EVENT-STREAM", events, std::nullopt},
      {"application/json", R"({"choices":[{"message":{"content":"whole"}}]})", "whole"},
      {"application/json", R"({"choices":[{"message":{"content":null,"refusal":"r"}}]})", "r"},
      {"application/json", R"({"choices":[{"message":{"content":""}}]})", ""},
      {"application/json", R"({"model":"m"})", std::nullopt},
      {"text/plain", R"({"choices":[{"message":{"content":"plain"}}]})", "plain"},
  };
  for (const auto& c : cases) {
    server.on_chat(Reply::text(c.body, c.type));
    RecordingSink rec;
    auto r = chat(rec);
    if (!c.text) {
      ASSERT_FALSE(r) << c.type;
      EXPECT_EQ(r.error(), ByokError::Protocol) << c.type;
    } else {
      ASSERT_TRUE(r) << c.type;
      EXPECT_EQ(r->text, *c.text) << c.type;
      if (c.type == "application/json") {
        EXPECT_TRUE(rec.pieces().empty()) << "no sink for a whole reply";
      }
    }
  }
}

TEST_F(ChatCompletionsTest, RepliesNestedTooDeepAreRefusedAsIncompatible) {
  using F = FakeChatServer;
  // A member no reader looks at, holding `levels` nested arrays.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The nested value sits beside a usable answer and the JSON stays well formed, so depth alone
  // decides the outcome. For a depth of 3 the value is [[[]]].
  auto whole = [](const std::string& extra) {
    return R"({"choices":[{"message":{"content":"whole","extra":)" + extra + "}}]}";
  };
  // Here the nested value is at the top level of the event, next to choices, and the delta still
  // carries the text "s".
  auto event = [](const std::string& extra) {
    return R"({"choices":[{"delta":{"content":"s"}}],"extra":)" + extra + "}";
  };
  // Shallow nesting is read as any other member; 100,000 levels end the call
  // with the provider's reply refused, not a crash.
  const struct {
    const char* what;
    Reply reply;
    std::optional<std::string> text;  // none: Protocol
  } cases[] = {
      {"whole, 100 levels", Reply::text(whole(nested(100)), "application/json"), "whole"},
      {"whole, 100,000 levels", Reply::text(whole(nested(100000)), "application/json"),
       std::nullopt},
      {"event, 100 levels", F::stream({event(nested(100)), F::done()}), "s"},
      {"event, 100,000 levels", F::stream({F::content("a"), event(nested(100000)), F::done()}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    server.on_chat(c.reply);
    RecordingSink rec;
    auto r = chat(rec);
    if (!c.text) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), ByokError::Protocol) << c.what;
      // Pins the code as well as the enum value, since the code is what callers outside this
      // client can compare.
      EXPECT_EQ(byok_error_code(r.error()), "417011") << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << byok_error_code(r.error());
      EXPECT_EQ(r->text, *c.text) << c.what;
    }
  }
  // The model list is read by the strict reader, whose own limit is lower.
  auto models = parse_model_list(R"({"data":[{"id":"m","extra":)" + nested(100000) + "}]}");
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error(), ByokError::Protocol);
}

TEST_F(ChatCompletionsTest, StatusesAreMappedAndNeverRetried) {
  // 401, 403 and 429 have errors of their own. The other 4xx rows are Protocol except 402 and 408,
  // which join the 5xx rows as Network, so a mapping by status class alone would fail here.
  const std::pair<int, ByokError> statuses[] = {
      {401, ByokError::Authentication}, {403, ByokError::Permission}, {429, ByokError::RateLimit},
      {301, ByokError::Protocol},       {400, ByokError::Protocol},   {404, ByokError::Protocol},
      {405, ByokError::Protocol},       {422, ByokError::Protocol},   {402, ByokError::Network},
      {408, ByokError::Network},        {500, ByokError::Network},    {502, ByokError::Network},
      {503, ByokError::Network},
  };
  for (auto [status, error] : statuses) {
    // The same body goes with each status, so the status decides the error and the message inside
    // the body has no part in it.
    Reply reply = Reply::text(R"({"error":{"message":"secret detail"}})", "application/json");
    reply.status = status;
    server.on_chat(reply);
    const std::size_t before = server.chat_requests().size();
    RecordingSink rec;
    auto r = chat(rec);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error(), error) << status;
    EXPECT_EQ(server.chat_requests().size(), before + 1) << status;
  }
  // A wrong key is the provider's 401.
  RecordingSink rec;
  ProviderConfig p = provider().provider();
  // The reply still set from the loop is a 503, which would map to Network. Authentication can
  // therefore come just from the fake's own check of the key.
  ByokChatProvider wrong_key(p, "fake-model", "Fake model", "not-the-key");
  auto r = chat(wrong_key, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ByokError::Authentication);
}

TEST_F(ChatCompletionsTest, ARedirectIsProtocolAndItsTargetIsNeverAsked) {
  // The target would answer with a successful stream, so a client that followed the redirect would
  // return success and leave a second request behind.
  server.http().on("POST", "/elsewhere/chat/completions",
                   FakeChatServer::stream({FakeChatServer::done()}));
  server.on_chat(Reply::redirect(302, server.http().url("/elsewhere/chat/completions")));
  RecordingSink rec;
  auto r = chat(rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ByokError::Protocol);
  // Taken from the underlying HTTP server, so that a request to the /elsewhere path would be
  // counted too.
  auto reqs = server.http().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
}

TEST_F(ChatCompletionsTest, AStoredBaseUrlThatNoLongerPassesFailsBeforeAnyConnection) {
  RecordingSink rec;
  // The address leads to the live fake, so a call that skipped the URL check would show up in the
  // counters below. A base URL that already ends in /chat/completions is refused as InvalidConfig.
  auto r = chat(provider({}, server.base_url() + "/chat/completions"), rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ByokError::InvalidConfig);
  EXPECT_EQ(server.http().request_count(), 0u);
  EXPECT_EQ(server.http().refused_count(), 0u);
}

TEST_F(ChatCompletionsTest, NothingIsReadAfterDoneEvenOnAHeldConnection) {
  using F = FakeChatServer;
  // The hold after "late" keeps the server from ending the response. The call can finish just
  // because DONE ends it, and the close seen at the end must come from the client.
  Reply reply =
      F::stream_paced({F::content("a"), F::done(), F::content("late")}, 0ms, {steps::hold()});
  server.on_chat(reply);
  RecordingSink rec;
  auto r = chat(rec);  // returns without the hold being released
  ASSERT_TRUE(r) << byok_error_code(r.error());
  EXPECT_EQ(r->text, "a");
  EXPECT_EQ(rec.texts(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(server.http().wait_for_peer_close(0)) << "the connection was closed";
}

TEST_F(ChatCompletionsTest, DeltasPacedByTheProviderArriveCompleteAndInOrder) {
  using F = FakeChatServer;
  // Both lists grow from the same string, so the expected order is the order sent. Seven events
  // with 200 ms between them spread the stream over at least 1.2 seconds, which makes separate
  // arrivals likely; the timing itself is not asserted.
  std::vector<std::string> events, expected;
  for (int i = 0; i < 6; ++i) {
    expected.push_back("piece " + std::to_string(i) + " ");
    events.push_back(F::content(expected.back()));
  }
  events.push_back(F::done());
  server.on_chat(F::stream_paced(events, 200ms));
  RecordingSink rec;
  auto r = chat(rec);
  ASSERT_TRUE(r);
  EXPECT_EQ(rec.texts(), expected);
}

TEST_F(ChatCompletionsTest, DeltasReachTheSinkWhileTheStreamIsStillOpen) {
  using F = FakeChatServer;
  // DONE is written after the hold is released. A client that collected the stream before calling
  // its sink would deliver nothing until then, and wait_for below would run into its deadline.
  server.on_chat(F::stream_paced({F::content("first")}, 0ms,
                                 {steps::hold(), steps::write(F::frame(F::done()))}));
  RecordingSink rec;
  const ai_content::ChatSink sink = rec.sink();
  const auto p = provider();
  std::vector<ChatMessage> messages = {{ChatRole::User, "x"}};
  // The call runs on the runtime while this thread polls the recorder. The provider and the sink
  // are named locals, and pending.get() returns before they go out of scope.
  auto pending = rt.spawn_future(stream_chat_completions("s", std::move(messages), p, sink));
  ASSERT_TRUE(rec.wait_for(1)) << "the first delta came before the stream ended";
  server.http().release_holds();
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "first");
}

using namespace asio::experimental::awaitable_operators;

// Races a call against a stop message. The operator || completes with the side that finishes first
// and cancels the other, and the variant's index tells which one won: 0 for the chat, 1 for the
// stop. The parameters are references held by a coroutine, so the caller must keep them alive
// until the returned task is done.
Task<std::variant<Result<ChatCompletion, ByokError>, std::optional<int>>> chat_until(
    const ByokChatProvider& p, const ai_content::ChatSink& sink, Receiver<int>& stop) {
  std::vector<ChatMessage> messages = {{ChatRole::User, "x"}};
  co_return co_await (stream_chat_completions("s", std::move(messages), p, sink) || stop.recv());
}

TEST_F(ChatCompletionsTest, ADroppedCallClosesTheConnection) {
  using F = FakeChatServer;
  // The hold keeps the stream open after "one", so the chat cannot win the race by reaching a
  // normal end.
  server.on_chat(F::stream_paced({F::content("one")}, 0ms, {steps::hold()}));
  RecordingSink rec;
  const ai_content::ChatSink sink = rec.sink();
  const auto p = provider();
  auto [stop_tx, stop_rx] = unbounded_channel<int>();
  auto pending = rt.spawn_future(chat_until(p, sink, stop_rx));
  // Waiting for the piece puts the stop in the middle of an open stream, so there is a connection
  // to close when the call is cancelled.
  ASSERT_TRUE(rec.wait_for(1));
  stop_tx.send(1);
  auto outcome = pending.get();
  EXPECT_EQ(outcome.index(), 1u) << "the stop won";
  EXPECT_TRUE(server.http().wait_for_peer_close(0)) << "the fake saw the connection closed";
  EXPECT_EQ(rec.texts(), (std::vector<std::string>{"one"})) << "delivered pieces stay delivered";
}

TEST_F(ChatCompletionsTest, SilenceIsATimeout) {
  using F = FakeChatServer;
  ChatCallLimits limits;
  // Short enough to keep the test quick. The limit covers the wait for the response head as well
  // as the gap between two pieces.
  limits.idle = 300ms;
  // Before the head, and in the middle of the stream.
  Reply quiet = F::stream({F::done()});
  // The hold comes before the status line, so the client has a connection but no response yet.
  quiet.before_head = {steps::hold()};
  server.on_chat(quiet);
  RecordingSink rec;
  auto r = chat(provider(limits), rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ByokError::Timeout);

  server.on_chat(F::stream_paced({F::content("a")}, 0ms, {steps::hold()}));
  // A fresh recorder, so the check below sees the second call alone: the piece delivered before
  // the silence stays delivered although the call fails.
  RecordingSink rec2;
  r = chat(provider(limits), rec2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ByokError::Timeout);
  EXPECT_EQ(rec2.texts(), (std::vector<std::string>{"a"}));
  server.http().release_holds();
}

TEST_F(ChatCompletionsTest, LimitsOnEventsAndAnswers) {
  using F = FakeChatServer;
  ChatCallLimits limits;
  limits.max_event_bytes = 64;
  limits.max_answer_bytes = 10;
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  };
  // Two pieces of 5 bytes make exactly 10 and pass; 5 + 6 makes 11 and fails. The last row holds
  // one byte of content, but its JSON body is 41 bytes: under the event limit of 64 and over the
  // answer limit of 10, so a whole reply is measured by its body.
  Case cases[] = {
      {"answer at the limit", F::stream({F::content("12345"), F::content("67890"), F::done()}),
       true},
      {"answer past the limit", F::stream({F::content("12345"), F::content("678901"), F::done()}),
       false},
      {"an event past the limit", F::stream({F::content(std::string(60, 'x')), F::done()}), false},
      {"a whole reply past the limit",
       Reply::text(R"({"choices":[{"message":{"content":"x"}}]})", "application/json"), false},
  };
  for (auto& c : cases) {
    server.on_chat(c.reply);
    RecordingSink rec;
    auto r = chat(provider(limits), rec);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), ByokError::Protocol) << c.name;
    }
  }
}

TEST_F(ChatCompletionsTest, AFinishReasonDecidesWhateverBreaksTheStreamAfterIt) {
  using F = FakeChatServer;
  ChatCallLimits limits;
  // The idle limit bounds the row that ends in silence, and the event limit of 256 is what the row
  // with 300 bytes exceeds.
  limits.idle = 300ms;
  limits.max_event_bytes = 256;
  const std::string answered = F::frame(F::content("答")) + F::frame(F::finish("stop"));
  // Starts from an empty event-stream reply and replaces its steps: first the answer with its
  // finish reason, then what the row adds. Writing raw steps allows bytes that the stream helpers
  // would not frame.
  auto written = [&](std::vector<steps::BodyStep> after) {
    Reply r = Reply::text("", "text/event-stream");
    r.steps = {steps::write(answered)};
    for (auto& s : after) r.steps.push_back(std::move(s));
    return r;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string logged;  // what the warning names; empty: no warning
  };
  // DONE or a plain end after the finish reason is normal and logs nothing. The other four rows
  // keep the answer too, but leave a warning. For the cut and the silence just "error=" is
  // required, so the wording of those errors is not pinned.
  Case cases[] = {
      {"then [DONE]", written({steps::write(F::frame(F::done()))}), ""},
      {"then the end", written({}), ""},
      {"then bytes that are not UTF-8", written({steps::write("data: \xFF\n\n")}),
       "error=bytes that are not UTF-8"},
      {"then an event over the size limit",
       written({steps::write(F::frame(std::string(300, 'x')))}),
       "error=an event over the size limit"},
      {"then a cut mid-event", written({steps::write("data: {\"cho"), steps::close()}), "error="},
      {"then silence", written({steps::hold()}), "error="},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on_chat(c.reply);
    // Opened before the call and closed with the iteration, so a warning from an earlier row is
    // not counted for this one.
    log::ScopedCapture capture;
    RecordingSink rec;
    auto r = chat(provider(limits), rec);
    // Comes before the assertions because a failed ASSERT leaves the test at once and would skip
    // the release.
    server.http().release_holds();
    ASSERT_TRUE(r) << byok_error_code(r.error());
    EXPECT_EQ(r->text, "答");
    const auto lines =
        capture->matching("[ai][byok] stream_broken_after_finish provider_id=provider-1 ");
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].message.find(c.logged), std::string::npos) << lines[0].message;
      EXPECT_EQ(lines[0].level, log::Level::Warn);
    }
  }
}

TEST_F(ChatCompletionsTest, AnUnreachableProviderIsANetworkFailure) {
  // A port that was just free: nothing listens there.
  std::string base;
  {
    // The inner scope ends the server and frees its port, while the copied URL stays usable.
    FakeChatServer gone;
    base = gone.base_url();
  }
  RecordingSink rec;
  auto r = chat(provider({}, base), rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ByokError::Network);
}

TEST_F(ChatCompletionsTest, TheConfiguredProviderAnswersChatOutput) {
  using F = FakeChatServer;
  server.on_chat(F::stream({F::reasoning("hm"), F::content("ok"), F::done()}));
  RecordingSink rec;
  const ai_content::ChatSink sink = rec.sink();
  auto p = provider();
  std::vector<ChatMessage> messages = {{ChatRole::User, "u"}, {ChatRole::Assistant, "a"}};
  // This goes through the provider's own stream_chat, which supplies the system prompt itself,
  // rather than through the free function that takes it as an argument.
  auto out = rt.block_on(p.stream_chat(std::move(messages), 2, sink));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "ok");
  EXPECT_EQ(out->model, "fake-model");
  EXPECT_EQ(out->byok_provider_id, "provider-1");
  EXPECT_EQ(out->byok_provider_name, "Fake provider");
  auto body = nlohmann::json::parse(server.chat_requests().at(0).body);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kByokSystemPrompt));
  // The system prompt comes first, followed by the two messages passed in.
  EXPECT_EQ(body["messages"].size(), 3u);

  server.on_chat(Reply::status_only(429));
  auto failed = rt.block_on(p.stream_chat({}, 1, sink));
  ASSERT_FALSE(failed);
  // On this path the error is a code with a message for the user, not a ByokError; a 429 must
  // arrive as the rate-limit pair.
  EXPECT_EQ(failed.error().code(), "417008");
  EXPECT_EQ(failed.error().message(), "服务商限流或额度不足，请稍后重试");
}

}  // namespace
}  // namespace kv::byok
