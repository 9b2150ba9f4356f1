// The AI document commands through the core's dispatcher, with a configured
// provider answering from the fake chat-completions server over SSE.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai_content/ai_content_fixtures.h"
#include "ai_content/organize/organize_texts.h"
#include "ai_content/service/ai_content_service.h"
#include "history/repository.h"
#include "support/fake_chat_server.h"
#include "support/memory_credential_store.h"
#include "support/test_core.h"

namespace kv::ai_content {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeChatServer;
using testing::FakeRequest;
using testing::Reply;
namespace steps = kv::testing;
using fixtures::repeat;

// Drives the AI document commands as JSON calls on a test core while a fake chat server plays the
// provider with scripted replies. A test stores a transcript, saves the server as a provider,
// installs a chat handler, starts a run and polls the state until it fits. The handler must be
// installed before the start, because the run sends its requests while the test goes on. A held
// stream keeps a run in the middle until the holds are released. Scene documents build on an
// organised one, so those tests call organise() before start_scene().
class AiContentCommands : public ::testing::Test {
 protected:
  // Proxy settings in the environment could send the calls for the fake server elsewhere; a
  // no_proxy of * switches proxies off for the whole process, replacing a value that is already
  // set.
  static void SetUpTestSuite() { setenv("no_proxy", "*", 1); }

  // `adjust` changes the core's options further (limits of the chat calls, say).
  explicit AiContentCommands(std::function<void(AppCoreOptions&)> adjust = {})
      : core([this, adjust](AppCoreOptions& o) {
          o.credential_store = store;
          // The default is an empty function, and calling one throws std::bad_function_call. It
          // runs after the store is set, so an adjustment can still replace it.
          if (adjust) adjust(o);
        }) {}

  // Gives the raw outcome, whose dump can be compared as text. Field order counts there, whereas
  // nlohmann::json sorts object keys, so answers from ok() cannot show it.
  InvokeOutcome invoke(const char* command, json args) {
    return core.core->invoke(command, std::move(args), 60s);
  }
  json ok(const char* command, json args) { return fixtures::answer_of(core, command, args); }
  std::string code(const char* command, json args) {
    return fixtures::refusal_of(core, command, args);
  }
  // The core hands out the provider id, so the provider must be saved before a selection can name
  // it. The name Fake comes back later as byok_provider_name in the results.
  json provider_selection() {
    json in = {{"name", "Fake"},
               {"api_base_url", server.base_url()},
               {"api_key", server.api_key()},
               {"models", json::array({{{"id", "fake-model"}, {"name", ""}}})}};
    const std::string id = ok("save_byok_provider", {{"input", in}})["id"];
    return {{"provider_id", id}, {"model_id", "fake-model"}};
  }
  void add_transcript(const std::string& id, const std::vector<std::string>& texts) {
    fixtures::store_transcript(core, id, texts);
  }
  // Goes through ok(), so it suits only starts that must be accepted; tests of refused starts use
  // code().
  json start(const std::string& task, json selection) {
    return ok("start_ai_generation",
              {{"taskId", task}, {"selection", selection}, {"speakerLabel", "说话人"}});
  }
  json state(const std::string& task) { return ok("get_ai_content_state", {{"taskId", task}}); }
  // Polls the state until `done` holds (generous deadline); every state seen
  // goes to `seen`.
  json wait_state(const std::string& task, const std::function<bool(const json&)>& done,
                  std::vector<json>* seen = nullptr) {
    // A steady clock, so a change of the system time can neither shorten nor stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      json s = state(task);
      if (seen) seen->push_back(s);
      // A timeout is not reported: the last state is returned like any other, so the caller must
      // check the field it waited for. The state that ends the wait is also the last entry in
      // `seen`.
      if (done(s) || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(5ms);
    }
  }
  json scene_state(const std::string& task) { return ok("get_ai_scene_state", {{"taskId", task}}); }
  // Follows the rules of wait_state, including the silent timeout. The scene state has no progress
  // field, so a condition on progress does not carry over.
  json wait_scene_state(const std::string& task, const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      json s = scene_state(task);
      if (done(s) || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Organises a short transcript in one round; the classification answers
  // `classification` (a reply of its own when given).
  void organise(const std::string& task, const json& selection, const std::string& scene,
                std::optional<Reply> classification = std::nullopt) {
    using F = FakeChatServer;
    // The server keeps this handler after organise() has returned, so it holds copies of the scene
    // and the reply, not references to parameters that are gone.
    server.on_chat([scene, classification](const FakeRequest& r) {
      const std::string last = json::parse(r.body)["messages"].back()["content"];
      // The rounds are told apart by their last message: the classification ends with its own
      // prompt, and any other request gets the document text.
      if (last == kClassifyPrompt) {
        if (classification) return *classification;
        // The scene is pasted into the JSON text without escaping, so it must be a plain word such
        // as meeting.
        return F::stream({F::content(R"({"reason":"r","scene":")" + scene + R"("})"), F::done()});
      }
      return F::stream({F::content("整理稿"), F::done()});
    });
    start(task, selection);
    const json s = wait_state(task, [](const json& s) { return s["is_generating"] == false; });
    // This holds even when the classification is answered with a 500: the document is kept and
    // only its scene is null. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(s["error"].is_null()) << s.dump();
  }
  json start_scene(const std::string& task, const json& selection) {
    return ok("start_ai_scene_generation", {{"taskId", task}, {"selection", selection}});
  }
  // Counts since the core was built, so tests compare a count from before a step with one from
  // after it. The payload must equal the whole object; an event with a further field would not
  // count.
  std::size_t changed_events(const std::string& task) {
    std::size_t n = 0;
    for (const auto& e : core.core->events().named("ai-content://changed"))
      if (e.payload == json{{"task_id", task}}) ++n;
    return n;
  }

  // Members are built from top to bottom and destroyed in reverse. The options callback of core
  // reads the store, so the store comes first, and core is gone before the server that its runs
  // talk to.
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  FakeChatServer server{"/v1"};
  testing::TestCore core;
};

TEST_F(AiContentCommands, StatesOfMissingAndUntouchedTranscripts) {
  EXPECT_EQ(code("get_ai_content_state", {{"taskId", "nope"}}), "416001");
  EXPECT_EQ(code("start_ai_generation", {{"taskId", "nope"},
                                         {"selection", {{"provider_id", ""}, {"model_id", ""}}},
                                         {"speakerLabel", "S"}}),
            "416001")
      << "the transcript is checked before the selection";
  add_transcript("t1", {"你好"});
  // Compared as text, which fixes the order of the fields and the nulls written out for an
  // untouched transcript.
  EXPECT_EQ(invoke("get_ai_content_state", {{"taskId", "t1"}}).value.dump(),
            R"({"current_result":null,"is_generating":false,"draft":null,"thinking":null,)"
            R"("progress":null,"error":null})");
  EXPECT_EQ(code("start_ai_generation", {{"taskId", "t1"},
                                         {"selection", {{"provider_id", "p"}, {"model_id", ""}}},
                                         {"speakerLabel", "S"}}),
            "416005");
  // Both ids are filled in here and the start is still refused: this test saved no provider, so
  // ids that are merely not empty do not do.
  EXPECT_EQ(code("start_ai_generation",
                 {{"taskId", "t1"},
                  {"selection", {{"provider_id", "kestrovale"}, {"model_id", "gpt"}}},
                  {"speakerLabel", "S"}}),
            "416005");
  EXPECT_FALSE(state("t1")["is_generating"]) << "a refused start creates nothing";
  EXPECT_EQ(changed_events("t1"), 0u);
}

TEST_F(AiContentCommands, OneRunPerTaskAndAFailedRunShowsItsErrorUntilTheNextStart) {
  add_transcript("t1", {"你好", "world"});
  const json selection = provider_selection();
  // One piece arrives and then the stream holds, so the run stays open as long as the test needs.
  // Closing without a done marker is what makes it fail later.
  server.on_chat(FakeChatServer::stream_paced({FakeChatServer::content("部分")}, 0ms,
                                              {steps::hold(), steps::close()}));
  const InvokeOutcome started = invoke(
      "start_ai_generation", {{"taskId", "t1"}, {"selection", selection}, {"speakerLabel", "S"}});
  const json first = json::parse(started.value.dump());
  // The start answers before the run has reported anything: is_generating is already true while
  // draft and progress are still null.
  EXPECT_EQ(started.value.dump(),
            R"({"current_result":null,"is_generating":true,"draft":null,"thinking":null,)"
            R"("progress":null,"error":null})");
  json streaming = wait_state("t1", [](const json& s) { return s["draft"] == "部分"; });
  ASSERT_EQ(streaming["draft"], "部分");
  EXPECT_EQ(streaming["progress"], json({{"stage", "organizing"}}));
  // Counted only once the draft has been seen and the stream is on hold, to keep the run's own
  // events apart from those of the second start.
  const std::size_t events = changed_events("t1");

  json second = ok("start_ai_generation", {{"taskId", "t1"},
                                           {"selection", {{"provider_id", ""}, {"model_id", ""}}},
                                           {"speakerLabel", "S"}});
  // The state already shows the draft 部分, yet this answer has a null draft like the first one: a
  // start returns the bare starting state, not how far the run has come.
  EXPECT_EQ(second, first) << "a run is going: nothing starts, the selection is not read";
  EXPECT_EQ(changed_events("t1"), events) << "and no event";
  EXPECT_EQ(server.chat_requests().size(), 1u);

  server.http().release_holds();  // the stream is cut off: the run fails
  json failed = wait_state("t1", [](const json& s) { return s["is_generating"] == false; });
  ASSERT_FALSE(failed["error"].is_null()) << failed.dump();
  // The partial text goes away with the failed run; it is not kept as a draft.
  EXPECT_TRUE(failed["draft"].is_null());
  EXPECT_TRUE(failed["progress"].is_null());
  EXPECT_EQ(failed["error"].size(), 2u);

  server.on_chat(FakeChatServer::stream_paced({FakeChatServer::content("又")}, 0ms,
                                              {steps::hold(), steps::close()}));
  json again = start("t1", selection);
  EXPECT_TRUE(again["is_generating"]);
  EXPECT_TRUE(again["error"].is_null()) << "the old error goes at once";
  wait_state("t1", [](const json& s) { return s["draft"] == "又"; });
  // Lets the held run finish before the fixture is torn down, so that core and server do not go
  // away with a stream still open.
  server.http().release_holds();
  wait_state("t1", [](const json& s) { return s["is_generating"] == false; });
}

// The chat call's limits at a test's scale: a run may take 1.5 s in all, and
// 400 ms without a byte.
class AiContentCallLimits : public AiContentCommands {
 protected:
  AiContentCallLimits()
      : AiContentCommands([](AppCoreOptions& o) {
          // The idle limit is well below the total one, so a silent provider would be cut by idle
          // first; only one that keeps sending can reach 1.5 s.
          o.byok.chat.total = 1500ms;
          o.byok.chat.idle = 400ms;
        }) {}
};

// A provider that sends one piece, then only a keep-alive comment every
// 100 ms (well inside the idle limit) for minutes: the total limit ends the
// run with the timeout error, and a new start on the transcript sends again.
TEST_F(AiContentCallLimits, AProviderThatTricklesIsCutByTheTotalLimit) {
  add_transcript("t1", {"你好"});
  const json selection = provider_selection();
  Reply trickle = FakeChatServer::stream_paced({FakeChatServer::content("一")}, 0ms);
  // 3000 pauses of 100 ms make 300 s, far more than the 60 s that wait_state allows, so the stream
  // cannot end by itself while the test waits.
  for (int i = 0; i < 3000; ++i) {
    trickle.steps.push_back(steps::pause(100ms));
    // A line that starts with a colon is a comment in SSE: bytes arrive, but no event and no text
    // for the draft.
    trickle.steps.push_back(steps::write(": keep-alive\n\n"));
  }
  server.on_chat(trickle);
  start("t1", selection);
  const json ended = wait_state("t1", [](const json& s) { return s["is_generating"] == false; });
  // Needed because wait_state also returns when its deadline passes; without it a run that never
  // ended would first show up as a missing error code.
  ASSERT_FALSE(ended["is_generating"]) << ended.dump();
  EXPECT_EQ(ended["error"]["code"], "417010") << ended.dump();
  EXPECT_TRUE(server.http().wait_for_peer_close(0)) << "the call's connection was closed";

  // The same reply serves both rounds. As a classification it is not JSON, and the run still ends
  // without an error.
  server.on_chat(
      FakeChatServer::stream({FakeChatServer::content("整理稿"), FakeChatServer::done()}));
  EXPECT_TRUE(start("t1", selection)["is_generating"]);
  const json again = wait_state("t1", [](const json& s) { return s["is_generating"] == false; });
  EXPECT_TRUE(again["error"].is_null()) << again.dump();
  EXPECT_GE(server.chat_requests().size(), 2u) << "the new start sent its request";
  EXPECT_EQ(again["current_result"]["markdown"], "整理稿");
}

TEST_F(AiContentCommands, ALongTranscriptIsOrganisedInOutlineAndSectionRoundsOverSse) {
  // Ten lines of about 2000: five batches of two lines under an outline of two sections.
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) texts.push_back(repeat(i % 2 ? "文" : "字", 1990));
  add_transcript("t1", texts);
  using F = FakeChatServer;
  server.on_chat([](const FakeRequest& r) {
    const json body = json::parse(r.body);
    const std::string last = body["messages"].back()["content"];
    // The outline's JSON is cut in the middle and sent as two pieces, so it can be parsed only
    // after they are joined.
    if (last.find("请通读") != std::string::npos)
      return F::stream_paced(
          {F::reasoning("想想"), F::content(R"({"sections":[{"title":"甲",)"),
           F::content(R"("start":1,"end":4},{"title":"乙","start":5,"end":10}]})"), F::done()},
          20ms);
    if (last.rfind("第 ", 0) == 0) {
      // 第 takes three bytes in UTF-8 and the space one, so the number starts at byte 4. For a
      // message that begins with 第 3 and a space, the next space is at byte 5 and the length is 5
      // - 4 = 1.
      const std::string k = last.substr(4, last.find(' ', 4) - 4);
      // The 20 ms between pieces is longer than the 5 ms between polls, which gives wait_state a
      // chance to catch a draft that is still growing.
      return F::stream_paced({F::content("## 节" + k), F::content("正文" + k), F::done()}, 20ms);
    }
    return F::stream({F::content(R"({"reason":"会议","scene":"meeting"})"), F::done()});
  });
  const json selection = provider_selection();
  start("t1", selection);
  std::vector<json> seen;
  json done = wait_state(
      "t1", [](const json& s) { return s["is_generating"] == false; }, &seen);
  ASSERT_TRUE(done["error"].is_null()) << done.dump();
  std::string expected;
  // Pieces of one section are joined with nothing between them, and sections with a blank line: ##
  // 节1正文1, an empty line, then ## 节2正文2.
  for (int k = 1; k <= 5; ++k)
    expected += (k > 1 ? "\n\n" : "") + std::string("## 节") + std::to_string(k) + "正文" +
                std::to_string(k);
  ASSERT_FALSE(done["current_result"].is_null());
  EXPECT_EQ(done["current_result"]["markdown"], expected);
  EXPECT_EQ(done["current_result"]["provider"], "byok");
  EXPECT_EQ(done["current_result"]["byok_provider_name"], "Fake");
  EXPECT_EQ(done["current_result"]["scene"], "meeting");
  EXPECT_EQ(server.chat_requests().size(), 7u) << "outline, five sections, classification";

  std::size_t growing = 0;
  for (const json& s : seen) {
    EXPECT_NE(s["draft"], "") << "an empty draft reads null";
    if (s["is_generating"] == true && s["draft"].is_string()) ++growing;
    // The outline is working material, so its text must not appear as a draft of the document.
    if (s["progress"] == json({{"stage", "outlining"}})) {
      EXPECT_TRUE(s["draft"].is_null());
    }
  }
  EXPECT_GT(growing, 0u) << "the draft was seen while the run went on";
  // Seven rounds and the end make 8. It is a lower bound because growing drafts may be announced
  // as well.
  EXPECT_GE(changed_events("t1"), 8u) << "at least one per round, and the end";
}

TEST_F(AiContentCommands, ASceneDocumentNeedsAStoredDialogueWithAScene) {
  EXPECT_EQ(invoke("get_ai_scene_state", {{"taskId", "nope"}}).value.dump(),
            R"({"current_result":null,"is_generating":false,"draft":null,"thinking":null,)"
            R"("error":null})")
      << "no transcript is no error here";
  const json selection = provider_selection();
  add_transcript("never", {"你好"});
  add_transcript("other", {"你好"});
  add_transcript("failed", {"你好"});
  organise("other", selection, "other");
  organise("failed", selection, "meeting", Reply::status_only(500));
  EXPECT_TRUE(state("failed")["current_result"]["scene"].is_null());
  const std::size_t requests = server.chat_requests().size();
  // Four ways to lack a usable dialogue: no transcript, never organised, organised with the scene
  // other, and organised with a classification that failed. All four give the same code.
  for (const char* task : {"nope", "never", "other", "failed"}) {
    EXPECT_EQ(code("start_ai_scene_generation", {{"taskId", task}, {"selection", selection}}),
              "416020")
        << task;
    // A bad selection wins over a missing dialogue here, even for a transcript that does not
    // exist. start_ai_generation checks the other way round, transcript first.
    EXPECT_EQ(code("start_ai_scene_generation",
                   {{"taskId", task}, {"selection", {{"provider_id", "p"}, {"model_id", ""}}}}),
              "416005")
        << task;
    EXPECT_FALSE(scene_state(task)["is_generating"]) << task << ": a refused start starts nothing";
  }
  // The other two transcripts are left out because organising them has already announced changes.
  EXPECT_EQ(changed_events("nope") + changed_events("never"), 0u) << "and announces nothing";
  EXPECT_EQ(server.chat_requests().size(), requests);
}

TEST_F(AiContentCommands, ASceneDocumentContinuesTheStoredDialogueAndFollowsTheOrganisedOne) {
  using F = FakeChatServer;
  add_transcript("t1", {"你好", "world"});
  const json selection = provider_selection();
  organise("t1", selection, "meeting");
  // The classification is the last request of organise(). Its messages are the dialogue that the
  // scene request must continue, so they are kept before the server sees more requests.
  const json classify_request = json::parse(server.chat_requests().back().body);

  // Reasoning and a first piece of text arrive before the hold, so thinking and draft can both be
  // checked in mid-run. Steps after the hold write raw bytes, which is why those pieces are framed
  // by hand.
  server.on_chat(F::stream_paced({F::reasoning("想"), F::content("## 概要")}, 0ms,
                                 {steps::hold(), steps::write(F::frame(F::content("\n会议"))),
                                  steps::write(F::frame(F::done()))}));
  const json started = start_scene("t1", selection);
  EXPECT_TRUE(started["is_generating"]);
  EXPECT_TRUE(started["current_result"].is_null());
  const json streaming =
      wait_scene_state("t1", [](const json& s) { return s["draft"] == "## 概要"; });
  ASSERT_EQ(streaming["draft"], "## 概要") << streaming.dump();
  EXPECT_EQ(streaming["thinking"], "想");
  const std::size_t events = changed_events("t1");
  const json again = start_scene("t1", selection);
  EXPECT_TRUE(again["is_generating"]) << "a run is going: nothing more starts";
  EXPECT_GT(changed_events("t1"), events) << "but the change is announced";
  // Organising took two requests and the scene run one; the repeated start added none.
  EXPECT_EQ(server.chat_requests().size(), 3u);
  EXPECT_EQ(code("start_ai_scene_generation",
                 {{"taskId", "t1"}, {"selection", {{"provider_id", ""}, {"model_id", "m"}}}}),
            "416005")
      << "the selection is checked even while a run goes";
  server.http().release_holds();
  const json done = wait_scene_state("t1", [](const json& s) { return !s["is_generating"]; });
  EXPECT_EQ(done["current_result"]["markdown"], "## 概要\n会议") << done.dump();
  EXPECT_EQ(done["current_result"]["scene"], "meeting");
  EXPECT_EQ(done["current_result"]["provider"], "byok");
  EXPECT_EQ(done["current_result"]["byok_provider_name"], "Fake");
  EXPECT_EQ(done["current_result"]["stale"], false);
  EXPECT_TRUE(done["draft"].is_null() && done["thinking"].is_null() && done["error"].is_null());

  // The request: the stored dialogue, then the scene prompt and the layout rules.
  const auto requests = server.chat_requests();
  ASSERT_EQ(requests.size(), 3u) << "organise, classify, one scene run";
  const json scene_request = json::parse(requests.back().body);
  json expected = classify_request["messages"];
  // The assistant turn is the reply exactly as organise() scripted it, reason included, so
  // changing that text there means changing it here.
  expected.push_back({{"role", "assistant"}, {"content", R"({"reason":"r","scene":"meeting"})"}});
  expected.push_back({{"role", "user"}, {"content", *scene_request_text(Scene::Meeting)}});
  EXPECT_EQ(scene_request["messages"], expected);

  // A failed run shows the stored document while it streams and after.
  server.on_chat(F::stream_paced({F::content("新")}, 0ms, {steps::hold(), steps::close()}));
  start_scene("t1", selection);
  const json failing = wait_scene_state("t1", [](const json& s) { return s["draft"] == "新"; });
  // The draft of the new run stands beside the stored document and does not replace it, so there
  // is something to show even if the run fails.
  EXPECT_EQ(failing["current_result"], done["current_result"]);
  server.http().release_holds();
  const json failed = wait_scene_state("t1", [](const json& s) { return !s["is_generating"]; });
  EXPECT_EQ(failed["current_result"], done["current_result"]);
  ASSERT_FALSE(failed["error"].is_null()) << failed.dump();
  EXPECT_EQ(failed["error"].size(), 2u);
  EXPECT_TRUE(failed["draft"].is_null());

  // Organising again stores a new dialogue with the same scene. The scene document is still
  // returned, but marked as stale.
  organise("t1", selection, "meeting");
  EXPECT_EQ(scene_state("t1")["current_result"]["stale"], true) << "made from the older document";
  EXPECT_TRUE(scene_state("t1")["error"] == failed["error"]) << "kept until the next start";
  // The stored scene document was made for meeting; once the dialogue is classified as course it
  // no longer fits and the result reads null.
  organise("t1", selection, "course");
  EXPECT_TRUE(scene_state("t1")["current_result"].is_null()) << "another scene hides it";
}

}  // namespace
}  // namespace kv::ai_content
