// The AI document commands through the core's dispatcher, with a configured
// provider answering from the fake chat-completions server over SSE.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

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

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class AiContentCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("no_proxy", "*", 1); }

  AiContentCommands() : core([this](AppCoreOptions& o) { o.credential_store = store; }) {}

  InvokeOutcome invoke(const char* command, json args) {
    return core.core->invoke(command, std::move(args), 60s);
  }
  json ok(const char* command, json args) {
    auto out = invoke(command, std::move(args));
    EXPECT_TRUE(out.answered && out.resolved) << command << ": " << out.value.dump();
    return json::parse(out.value.dump());
  }
  std::string code(const char* command, json args) {
    auto out = invoke(command, std::move(args));
    EXPECT_TRUE(out.rejected()) << command << ": " << out.value.dump();
    if (out.rejected()) {
      EXPECT_EQ(out.value.size(), 2u) << "only code and message";
    }
    return out.code();
  }
  json provider_selection() {
    json in = {{"name", "Fake"},
               {"api_base_url", server.base_url()},
               {"api_key", server.api_key()},
               {"models", json::array({{{"id", "fake-model"}, {"name", ""}}})}};
    const std::string id = ok("save_byok_provider", {{"input", in}})["id"];
    return {{"provider_id", id}, {"model_id", "fake-model"}};
  }
  void add_transcript(const std::string& id, const std::vector<std::string>& texts) {
    history::TranscriptionResult r;
    r.task_id = id;
    r.file_path = "/media/" + id + ".wav";
    r.file_name = id + ".wav";
    r.completed_at_ms = 1000;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      history::TranscriptSegment s;
      s.id = id + "-s" + std::to_string(i);
      s.start_ms = i * 1000;
      s.end_ms = s.start_ms + 1000;
      s.speaker = static_cast<std::uint8_t>(1 + i % 2);
      s.text = texts[i];
      r.segments.push_back(std::move(s));
    }
    ASSERT_TRUE(
        core.core->runtime().block_on(core.core->history()->save_result(std::move(r))).ok());
  }
  json start(const std::string& task, json selection) {
    return ok("start_ai_generation",
              {{"taskId", task}, {"selection", selection}, {"speakerLabel", "说话人"}});
  }
  json state(const std::string& task) { return ok("get_ai_content_state", {{"taskId", task}}); }
  // Polls the state until `done` holds (generous deadline); every state seen
  // goes to `seen`.
  json wait_state(const std::string& task, const std::function<bool(const json&)>& done,
                  std::vector<json>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      json s = state(task);
      if (seen) seen->push_back(s);
      if (done(s) || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::size_t changed_events(const std::string& task) {
    std::size_t n = 0;
    for (const auto& e : core.core->events().named("ai-content://changed"))
      if (e.payload == json{{"task_id", task}}) ++n;
    return n;
  }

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
  EXPECT_EQ(invoke("get_ai_content_state", {{"taskId", "t1"}}).value.dump(),
            R"({"current_result":null,"is_generating":false,"draft":null,"thinking":null,)"
            R"("progress":null,"error":null})");
  EXPECT_EQ(code("start_ai_generation", {{"taskId", "t1"},
                                         {"selection", {{"provider_id", "p"}, {"model_id", ""}}},
                                         {"speakerLabel", "S"}}),
            "416005");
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
  server.on_chat(FakeChatServer::stream_paced({FakeChatServer::content("部分")}, 0ms,
                                              {steps::hold(), steps::close()}));
  const InvokeOutcome started = invoke(
      "start_ai_generation", {{"taskId", "t1"}, {"selection", selection}, {"speakerLabel", "S"}});
  const json first = json::parse(started.value.dump());
  EXPECT_EQ(started.value.dump(),
            R"({"current_result":null,"is_generating":true,"draft":null,"thinking":null,)"
            R"("progress":null,"error":null})");
  json streaming = wait_state("t1", [](const json& s) { return s["draft"] == "部分"; });
  ASSERT_EQ(streaming["draft"], "部分");
  EXPECT_EQ(streaming["progress"], json({{"stage", "organizing"}}));
  const std::size_t events = changed_events("t1");

  json second = ok("start_ai_generation", {{"taskId", "t1"},
                                           {"selection", {{"provider_id", ""}, {"model_id", ""}}},
                                           {"speakerLabel", "S"}});
  EXPECT_EQ(second, first) << "a run is going: nothing starts, the selection is not read";
  EXPECT_EQ(changed_events("t1"), events) << "and no event";
  EXPECT_EQ(server.chat_requests().size(), 1u);

  server.http().release_holds();  // the stream is cut off: the run fails
  json failed = wait_state("t1", [](const json& s) { return s["is_generating"] == false; });
  ASSERT_FALSE(failed["error"].is_null()) << failed.dump();
  EXPECT_TRUE(failed["draft"].is_null());
  EXPECT_TRUE(failed["progress"].is_null());
  EXPECT_EQ(failed["error"].size(), 2u);

  server.on_chat(FakeChatServer::stream_paced({FakeChatServer::content("又")}, 0ms,
                                              {steps::hold(), steps::close()}));
  json again = start("t1", selection);
  EXPECT_TRUE(again["is_generating"]);
  EXPECT_TRUE(again["error"].is_null()) << "the old error goes at once";
  wait_state("t1", [](const json& s) { return s["draft"] == "又"; });
  server.http().release_holds();
  wait_state("t1", [](const json& s) { return s["is_generating"] == false; });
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
    if (last.find("请通读") != std::string::npos)
      return F::stream_paced(
          {F::reasoning("想想"), F::content(R"({"sections":[{"title":"甲",)"),
           F::content(R"("start":1,"end":4},{"title":"乙","start":5,"end":10}]})"), F::done()},
          20ms);
    if (last.rfind("第 ", 0) == 0) {
      const std::string k = last.substr(4, last.find(' ', 4) - 4);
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
    if (s["progress"] == json({{"stage", "outlining"}})) {
      EXPECT_TRUE(s["draft"].is_null());
    }
  }
  EXPECT_GT(growing, 0u) << "the draft was seen while the run went on";
  EXPECT_GE(changed_events("t1"), 8u) << "at least one per round, and the end";
}

}  // namespace
}  // namespace kv::ai_content
