// The vendor's AI service through its client, against the fake vendor on
// loopback: the request, the named events, the answer limit, the checks of
// "done", the replies that are not a stream, and the error table.
#include "ai_content/official_client/official_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai_content/ai_content_error.h"
#include "ai_content/ai_content_fixtures.h"
#include "ai_content/organize/organize_texts.h"
#include "auth/access_token_store.h"
#include "platform/data_protection.h"
#include "support/fake_vendor.h"
#include "support/jwt_fixture.h"
#include "support/test_core.h"

namespace kv::ai_content {
namespace {

using json = nlohmann::json;
using testing::FakeRequest;
using testing::Reply;

constexpr std::string_view kPath = "/v1/ai/chat/stream";
constexpr std::int64_t kFarExpiry = 4102444800;  // 2100-01-01: no refresh

// One named event ("" for none).
std::string ev(std::string_view name, std::string_view data) {
  // The blank line ends the event. Without a name no "event:" line is written, which gives a
  // data-only event.
  std::string out;
  if (!name.empty()) out += "event: " + std::string(name) + "\n";
  return out + "data: " + std::string(data) + "\n\n";
}
// Going through `json` escapes quotes and line breaks in the text, so the data stays on one line
// and cannot end the event early.
std::string delta(std::string_view text) { return ev("delta", json{{"text", text}}.dump()); }
std::string thinking(std::string_view text) { return ev("thinking", json{{"text", text}}.dump()); }
// The defaults match the record id that `call` sends and a model that is accepted, so a plain
// `done()` closes a stream successfully.
std::string done(std::string_view model = "deepseek-v3", std::string_view record = "task-1") {
  return ev("done", json{{"recordId", record}, {"model", model}}.dump());
}
// Type and status can be changed separately from the body, so a test can send a valid stream under
// a header or status that must be refused.
Reply sse(std::string body, std::string type = "text/event-stream", int status = 200) {
  Reply r = Reply::text(std::move(body), std::move(type));
  r.status = status;
  return r;
}

// Holds its own copy of a delta's text, so the pieces can be compared after the sink call has
// returned. Equality covers both kind and text, and comparing vectors of pieces checks their order
// too.
struct Piece {
  DeltaKind kind;
  std::string text;
  bool operator==(const Piece&) const = default;
};

// Joins a fake vendor, a core signed in with token "t1" and a client that points at that vendor. A
// test normally passes a reply to `chat` or `code_of`, then looks at the result, at `pieces` for
// what the sink received and at `requests` for what was sent.
class OfficialClient : public ::testing::Test {
 protected:
  OfficialClient()
      : core([this](AppCoreOptions& o) {
          // The core and the client below get the same base URL, so both talk to the loopback
          // vendor.
          o.api_base_url = vendor.base_url();
          o.protection_keys = keys;
        }) {
    token = store_token("t1");
    auto c = OfficialChatClient::create(core.core->auth(), vendor.base_url());
    EXPECT_TRUE(c.ok());
    client = std::move(*c);
  }

  // The tag goes into the minted JWT, so tokens made with "t1" and "t2" differ and a test can tell
  // which one is stored. The record carries the same expiry as the JWT.
  auth::StoredAccessToken store_token(std::string_view tag) {
    auth::StoredAccessToken t{testing::mint_jwt(kFarExpiry, tag), "Bearer", kFarExpiry, {}};
    EXPECT_TRUE(auth::write_access_token(core.core->auth().token_store(), t).ok());
    return t;
  }
  // Gives nullopt both when no token is stored and when reading the store fails.
  std::optional<auth::StoredAccessToken> stored() {
    auto r = auth::read_access_token(core.core->auth().token_store());
    return r.ok() ? *r : std::nullopt;
  }

  // One request with `reply`; the pieces the sink saw go to `pieces`.
  Result<ChatOutput> chat(Reply reply, bool pro = false, std::uint8_t purpose = 1) {
    // Replaces the handler of the path, so each call of `chat` is answered by its own reply. A
    // test that installs a handler itself must use `call`, or its handler would be lost here.
    vendor.server().on("POST", std::string(kPath), std::move(reply));
    return call(pro, purpose);
  }
  // Sends through whatever handler is in place. The two messages are fixed, which lets a test
  // compare the whole request body.
  Result<ChatOutput> call(bool pro = false, std::uint8_t purpose = 1) {
    // `pieces` thus describes the latest call only, including one made through `code_of`.
    pieces.clear();
    ChatSink sink = [this](const ChatDelta& d) { pieces.push_back({d.kind, std::string(d.text)}); };
    std::vector<ChatMessage> messages = {{ChatRole::User, "整理"}, {ChatRole::Assistant, "好"}};
    // Blocks until the request has finished, so the local sink stays alive for as long as pieces
    // can arrive.
    return core.core->runtime().block_on(
        client->official_stream_chat("task-1", pro, purpose, std::move(messages), sink));
  }
  // For replies that must fail. An unexpected success is reported by the expectation and again by
  // the returned "ok", which matches no error code.
  std::string code_of(Reply reply) {
    auto r = chat(std::move(reply));
    EXPECT_FALSE(r.ok());
    return r.ok() ? "ok" : std::string(r.error().code());
  }
  std::vector<FakeRequest> requests() { return vendor.requests(std::string(kPath)); }

  // The order of these members matters: the initialiser of `core` reads `vendor` and `keys`, so
  // both come first. Destruction runs the other way, so the client goes before the core, and the
  // core before the vendor.
  testing::FakeVendor vendor;
  std::shared_ptr<platform::MemoryKeySource> keys = std::make_shared<platform::MemoryKeySource>();
  testing::TestCore core;
  auth::StoredAccessToken token;
  std::shared_ptr<OfficialChatClient> client;
  std::vector<Piece> pieces;
};

TEST_F(OfficialClient, SendsFourKeysWithTheTokenAndReadsNamedEvents) {
  // The comment, the event without a name and the unknown "usage" event are passed over without
  // failing the call. The text after "done" reaches neither the answer nor the sink.
  auto out = chat(sse(": comment\n\n" + thinking("想") + delta("你好") + ev("", R"({"text":"x"})") +
                      ev("usage", R"({"n":1})") + delta("，世界") + done() + delta("后")));
  ASSERT_TRUE(out.ok()) << out.error().code();
  EXPECT_EQ(out->text, "你好，世界") << "thinking is not part of the answer; nothing after done";
  EXPECT_EQ(out->model, "deepseek-v3");
  EXPECT_FALSE(out->byok_provider_id || out->byok_provider_name);
  EXPECT_EQ(pieces, (std::vector<Piece>{{DeltaKind::Thinking, "想"},
                                        {DeltaKind::Text, "你好"},
                                        {DeltaKind::Text, "，世界"}}));
  const std::vector<FakeRequest> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const FakeRequest& r = sent[0];
  EXPECT_EQ(r.header("Authorization"), "Bearer " + token.token);
  // The body is compared as a whole string, so an extra key or another key order fails the test.
  // Here `pro` is false and the purpose is 1, which give "deepseek-flash" and "low".
  EXPECT_EQ(r.body,
            R"({"messages":[{"role":"user","content":"整理"},{"role":"assistant","content":"好"}],)"
            R"("model":"deepseek-flash","reasoningEffort":"low","recordId":"task-1"})");

  // `pro` selects the model and the purpose selects the effort, independently of each other:
  // purpose 2 gives "none", 1 gave "low" above, and 0 gives "high" below.
  ASSERT_TRUE(chat(sse(delta("a") + done()), true, 2).ok());
  const json body = json::parse(requests().back().body);
  EXPECT_EQ(body["model"], "deepseek-pro");
  EXPECT_EQ(body["reasoningEffort"], "none");
  EXPECT_EQ(official_reasoning_effort(0), "high");
  EXPECT_EQ(OfficialChatProvider("t", client, true).fingerprint(), "");
  EXPECT_EQ(OfficialChatProvider("t", client, false).fingerprint(), "");
}

TEST_F(OfficialClient, TheAnswerMayHoldTwoMebibytesAndNoMore) {
  const std::string mib(std::size_t{1} << 20, 'a');
  // 3 MiB arrive, but only the two text pieces count: 2 × 1,048,576 = 2,097,152 bytes, exactly the
  // limit.
  auto full = chat(sse(delta(mib) + thinking(mib) + delta(mib) + done()));
  ASSERT_TRUE(full.ok()) << full.error().code();
  EXPECT_EQ(full->text.size(), 2097152u) << "reasoning text is not counted";
  // The last piece would bring the answer to 2,097,153 bytes. One byte too many fails the whole
  // call instead of cutting the text short.
  EXPECT_EQ(code_of(sse(delta(mib) + delta(mib) + delta("b") + done())), "416007");
  ASSERT_EQ(pieces.size(), 2u) << "the piece over the limit is not delivered";
}

TEST_F(OfficialClient, DoneMustMatchTheRequestAndCarryAnAnswerAndAModel) {
  const std::string model128(128, 'm');
  // White space around the text does not matter as long as something else is there, and 128 bytes
  // is the longest model name accepted; the table below tries 129.
  auto ok = chat(sse(delta(" 文 ") + done(model128)));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->text, " 文 ") << "kept as it came";
  EXPECT_EQ(ok->model, model128);
  struct Case {
    const char* what;
    std::string stream;
    std::string code;
  };
  // Two codes share most of the table. 416007 stands for a stream that was read but whose content
  // does not hold up: a wrong record, a blank answer, a bad model or an unreadable event. 416014
  // stands for a stream that ended without "done" or an error event that maps to nothing more
  // exact. The service's code may be a string or a number, as the 200811 and 200805 rows show.
  // Unreadable reasoning fails the call too, although reasoning is no part of the answer.
  const std::vector<Case> cases = {
      {"another record", delta("a") + done("m", "task-2"), "416007"},
      {"white space only", delta(" \u3000\n") + done(), "416007"},
      {"blank model", delta("a") + done(" "), "416007"},
      {"129-byte model", delta("a") + done(std::string(129, 'm')), "416007"},
      {"unreadable done", delta("a") + ev("done", R"({"recordId":"task-1"})"), "416007"},
      {"unreadable delta", ev("delta", "not json") + done(), "416007"},
      {"delta without text", ev("delta", R"({"t":"a"})") + done(), "416007"},
      {"delta nested 100,000 levels deep",
       ev("delta",
          R"({"text":"a","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}") +
           done(),
       "416007"},
      {"unreadable thinking", ev("thinking", R"({"text":1})") + done(), "416007"},
      {"no done", delta("a") + delta("b"), "416014"},
      {"error 200811", ev("error", R"({"code":"200811","message":"m"})"), "416019"},
      {"error 200805", ev("error", R"({"code":200805})"), "416013"},
      {"error with success code", ev("error", R"({"code":"000000"})"), "416014"},
      {"error not json", ev("error", "oops"), "416014"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(sse(c.stream)), c.code) << c.what;
  // Called only to fill `pieces` again, since the loop left those of its last case; the code
  // itself was checked in the table.
  code_of(sse(delta("a") + delta("b")));
  EXPECT_EQ(pieces.size(), 2u) << "pieces sent before the stream broke stay delivered";
}

TEST_F(OfficialClient, RepliesThatAreNotAStreamAreReadAsEnvelopes) {
  using testing::FakeVendor;
  // A parameter after the media type and a space before it are both accepted. Capital letters are
  // not, as the table shows.
  EXPECT_TRUE(chat(sse(delta("a") + done(), "text/event-stream; charset=utf-8")).ok());
  EXPECT_TRUE(chat(sse(delta("a") + done(), " text/event-stream")).ok());
  struct Case {
    const char* what;
    Reply reply;
    std::string code;
  };
  // The "capital letters" and "a failed status" rows carry a complete, valid stream, so only the
  // header or the status can be what turns it down. A success envelope is an error as well,
  // because it brings no answer.
  const std::vector<Case> cases = {
      {"busy envelope", FakeVendor::json(FakeVendor::fail("200805")), "416013"},
      {"success envelope", FakeVendor::json(FakeVendor::ok()), "416014"},
      {"capital letters", sse(delta("a") + done(), "TEXT/EVENT-STREAM"), "416014"},
      {"a failed status", sse(delta("a") + done(), "text/event-stream", 500), "416014"},
      {"code 100000", FakeVendor::json(FakeVendor::fail("100000")), "401002"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.reply), c.code) << c.what;
  EXPECT_EQ(stored(), token) << "none of these touch the token";
}

TEST_F(OfficialClient, ARefusedTokenIsClearedOnlyWhileItIsStillTheStoredOne) {
  // The same code as for an HTTP 401, but only the 401 status removes the token.
  EXPECT_EQ(code_of(sse(ev("error", R"({"code":"110003"})"))), "402001");
  EXPECT_EQ(stored(), token) << "an unauthorised error event leaves the token alone";

  auth::StoredAccessToken newer;
  // The request leaves with "t1" and "t2" is stored before the 401 comes back. The refusal
  // concerns "t1", so removing whatever is stored at that moment would sign the user out of the
  // new session.
  vendor.server().on("POST", std::string(kPath), [&](const FakeRequest&) {
    newer = store_token("t2");  // a sign-in finished while the request was out
    return Reply::status_only(401);
  });
  // `call` and not `chat`, which would replace the handler just installed.
  auto refused = call();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "402001");
  EXPECT_EQ(stored(), newer);

  // This time "t2" is both the token sent and the one still stored, so the refusal clears it.
  EXPECT_EQ(code_of(Reply::status_only(401)), "402001");
  EXPECT_FALSE(stored()) << "the token that was sent is removed";
  // Counted first, so the last check can show that a call without a token fails before any request
  // goes out.
  const std::size_t sent = requests().size();
  EXPECT_EQ(code_of(sse(delta("a") + done())), "402001") << "nobody signed in";
  EXPECT_EQ(requests().size(), sent) << "nothing is sent";
}

TEST_F(OfficialClient, ASilentServiceEndsAsABrokenStreamAtTheClientsTimeLimit) {
  // The AI profile bounds a whole request; here shortened from its 230 s.
  auto limited = OfficialChatClient::create(core.core->auth(), vendor.base_url(),
                                            {std::nullopt, std::chrono::milliseconds(300)});
  ASSERT_TRUE(limited.ok());
  // `call` uses the member, so the shortened client has to take its place there.
  client = std::move(*limited);
  Reply silent = sse("");
  // One piece arrives and then the reply is held, with nothing in this test to release it. Only
  // the client's 300 ms can end the call.
  silent.steps = {testing::write(delta("半")), testing::hold()};
  EXPECT_EQ(code_of(std::move(silent)), "416014") << "the run ends instead of waiting forever";
}

TEST_F(OfficialClient, ANetworkFailureIsOfficialFailed) {
  // Stopped after the fixture has built the client, so the failure comes from the request itself.
  // It gives the same code as a stream that breaks off.
  vendor.server().stop();
  auto r = call();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "416014");
}

TEST_F(OfficialClient, DocumentsAreWrittenByTheServiceUnderTheTaskId) {
  fixtures::store_transcript(core, "task-1", {"你好", "world"});
  // One handler serves all three rounds and tells them apart by the last message: the classify
  // prompt is matched whole, the scene request by the start of the layout rules appended to it,
  // and the rest is the organise round. The model names differ, so the stored result shows which
  // round it came from.
  vendor.server().on("POST", std::string(kPath), [](const FakeRequest& r) {
    const std::string last = json::parse(r.body)["messages"].back()["content"];
    if (last == kClassifyPrompt) return sse(delta(R"({"reason":"r","scene":"meeting"})") + done());
    if (last.find("排版：") != std::string::npos) return sse(delta("## 概要") + done("scene-m"));
    return sse(thinking("想") + delta("整理稿") + done("organise-m"));
  });
  const json selection = {{"provider_id", "kestrovale"}, {"model_id", "deepseek-pro"}};
  // Polls until the run is over, at most 12,000 times with 5 ms between, so about a minute of
  // waiting. On a timeout it returns the last state and leaves the checks after it to fail.
  auto wait_idle = [&](const char* command) {
    json s;
    for (int i = 0; i < 12000; ++i) {
      s = fixtures::answer_of(core, command, {{"taskId", "task-1"}});
      if (s["is_generating"] == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return s;
  };
  fixtures::answer_of(core, "start_ai_generation",
                      {{"taskId", "task-1"}, {"selection", selection}, {"speakerLabel", "S"}});
  const json organised = wait_idle("get_ai_content_state");
  ASSERT_TRUE(organised["error"].is_null()) << organised.dump();
  EXPECT_EQ(organised["current_result"]["markdown"], "整理稿");
  EXPECT_EQ(organised["current_result"]["provider"], "official");
  // The classify round answers later and names another model, yet the document keeps the model of
  // the round that wrote it.
  EXPECT_EQ(organised["current_result"]["model"], "organise-m");
  EXPECT_TRUE(organised["current_result"]["byok_provider_name"].is_null());
  EXPECT_EQ(organised["current_result"]["scene"], "meeting");

  // Started only once the first run is idle, which keeps the order of the requests fixed for the
  // list of efforts below.
  fixtures::answer_of(core, "start_ai_scene_generation",
                      {{"taskId", "task-1"}, {"selection", selection}});
  const json scene = wait_idle("get_ai_scene_state");
  ASSERT_TRUE(scene["error"].is_null()) << scene.dump();
  EXPECT_EQ(scene["current_result"]["markdown"], "## 概要");
  EXPECT_EQ(scene["current_result"]["provider"], "official");

  // Collected in the order the requests came in, so the final comparison checks both the number of
  // rounds and the effort of each.
  std::vector<std::string> efforts;
  for (const FakeRequest& r : requests()) {
    const json body = json::parse(r.body);
    EXPECT_EQ(body.size(), 4u);
    EXPECT_EQ(body["recordId"], "task-1");
    EXPECT_EQ(body["model"], "deepseek-pro");
    EXPECT_NE(body["messages"][0]["role"], "system") << "no system message";
    efforts.push_back(body["reasoningEffort"]);
  }
  EXPECT_EQ(efforts, (std::vector<std::string>{"low", "none", "low"}))
      << "organise, classify, scene";
}

// The organise round of "task-1" through the service, read as the page reads
// it: after each change event.
class OfficialRound : public OfficialClient {
 protected:
  // The service answers the organise round with `round` and classifies as a meeting.
  void serve(Reply round) {
    // `round` is captured by value because the handler lives on after `serve` returns. Every
    // request other than the classify prompt receives it.
    vendor.server().on("POST", std::string(kPath), [round](const FakeRequest& r) {
      const std::string last = json::parse(r.body)["messages"].back()["content"];
      if (last == kClassifyPrompt) return sse(delta(R"({"reason":"r","scene":"meeting"})") + done());
      return round;
    });
  }
  // Returns as soon as the command is answered, while the run goes on. `serve` has to come first
  // so that the handler is in place for the first request.
  void start() {
    fixtures::store_transcript(core, "task-1", {"你好", "world"});
    const json selection = {{"provider_id", "kestrovale"}, {"model_id", "deepseek-flash"}};
    fixtures::answer_of(core, "start_ai_generation",
                        {{"taskId", "task-1"}, {"selection", selection}, {"speakerLabel", "S"}});
  }
  // The state once `reached` holds for it; else the last one read after 30 s.
  // Read again at each change event and at least every 100 ms: pieces that
  // arrive inside the notification throttle change the state without an event
  // of their own (the next one, or the run's last, carries them).
  json state_when(const std::function<bool(const json&)>& reached) {
    const auto& events = core.core->events();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // Taken before the state is read. An event that arrives between the read and the wait then
      // has an index of at least `from` and ends the wait at once instead of being missed.
      const std::size_t from = events.size();
      json s = fixtures::answer_of(core, "get_ai_content_state", {{"taskId", "task-1"}});
      if (reached(s) || std::chrono::steady_clock::now() >= until) return s;
      events.wait_for("ai-content://changed", std::chrono::milliseconds(100), {}, from);
    }
  }
  // Keeps the status and content type of a normal stream while the body is written step by step,
  // so a test can stop it midway.
  static Reply held_stream(std::vector<testing::BodyStep> steps) {
    Reply r = sse("");
    r.steps = std::move(steps);
    return r;
  }
};

TEST_F(OfficialRound, TheFirstPiecesShowWhileTheServiceIsStillWriting) {
  // The hold splits the answer, so the first half can be observed for as long as the test needs
  // and not just for a moment.
  serve(held_stream({testing::write(thinking("先看议程") + delta("## 会议")), testing::hold(),
                     testing::write(delta("\n\n预算先行") + done("organise-m"))}));
  start();
  // Reasoning and text leave in one write with the reasoning first, so once the draft shows the
  // text, the reasoning is there as well.
  const json live = state_when([](const json& s) { return s["draft"] == "## 会议"; });
  EXPECT_EQ(live["draft"], "## 会议") << "nothing of the held stream reached the run: " << live.dump();
  EXPECT_EQ(live["thinking"], "先看议程");
  EXPECT_EQ(live["is_generating"], true);

  // Lets the reply go on to its second write; without this the run could not finish normally.
  vendor.server().release_holds();
  const json done = state_when([](const json& s) { return s["is_generating"] == false; });
  ASSERT_TRUE(done["error"].is_null()) << done.dump();
  EXPECT_EQ(done["current_result"]["markdown"], "## 会议\n\n预算先行");
  EXPECT_EQ(done["current_result"]["model"], "organise-m");
}

TEST_F(OfficialRound, AStreamCutAfterThreeDeltasShowsThemThenReportsTheFailure) {
  // The hold before the close leaves time to see the three pieces; otherwise the failure could
  // replace them before the state is read.
  serve(held_stream(
      {testing::write(delta("一") + delta("二") + delta("三")), testing::hold(), testing::close()}));
  start();
  const json live = state_when([](const json& s) { return s["draft"] == "一二三"; });
  EXPECT_EQ(live["draft"], "一二三") << live.dump();

  vendor.server().release_holds();
  const json failed = state_when([](const json& s) { return s["is_generating"] == false; });
  // The message is copied from the answer itself, so this fixes the code and the exact two keys of
  // the error, not the wording.
  EXPECT_EQ(failed["error"], json({{"code", "416014"}, {"message", failed["error"]["message"]}}))
      << failed.dump();
  EXPECT_TRUE(failed["current_result"].is_null()) << "nothing is stored";
}

TEST_F(OfficialClient, PiecesOfACutStreamStayDeliveredAndTheCallFails) {
  Reply cut = sse("");
  // The connection closes without a "done". Both kinds of piece reach the sink in the order they
  // were sent, and the call still fails.
  cut.steps = {testing::write(delta("一") + thinking("想") + delta("二")), testing::close()};
  auto out = chat(std::move(cut));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code(), "416014");
  EXPECT_EQ(pieces, (std::vector<Piece>{{DeltaKind::Text, "一"},
                                        {DeltaKind::Thinking, "想"},
                                        {DeltaKind::Text, "二"}}));
}

TEST(OfficialErrors, ServiceCodesMapToTheirErrors) {
  // "20081" is the start of two known codes and "2008100" begins with a known one; both fall to
  // the general 416014, so codes are matched whole and not by prefix. 200808 and 200801 are
  // unknown and end there too.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"200800", "416006"}, {"200803", "416003"}, {"200804", "416004"}, {"200805", "416013"},
      {"200806", "416014"}, {"200807", "416007"}, {"200809", "416016"}, {"200810", "416017"},
      {"200811", "416019"}, {"100000", "401002"}, {"20081", "416014"},  {"2008100", "416014"},
      {"200808", "416014"}, {"200801", "416014"},
  };
  for (const auto& [service, shown] : table)
    EXPECT_EQ(official_error_from_api(auth::ApiError::server(service, "m")).code(), shown)
        << service;
  // This has a code and message of its own, outside the table of service codes.
  const CodedError login = official_error_from_api(auth::ApiError::unauthorized());
  EXPECT_EQ(login.code(), "402001");
  EXPECT_EQ(login.message(), "用户未登录或登录已过期");
  EXPECT_EQ(
      official_error_from_api(auth::ApiError::transport("x", auth::TransportCause::Connect)).code(),
      "416014");
  EXPECT_EQ(official_error_from_api(auth::ApiError::decode("x")).code(), "416014");
  // The service sent no message here, so the text shown comes from the error table.
  EXPECT_EQ(official_error_from_api(auth::ApiError::server("200810", "")).message(),
            ai_content_error_message(AiContentError::OutputTruncated));
}

}  // namespace
}  // namespace kv::ai_content
