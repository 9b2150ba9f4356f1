// An agent's whole run against the real core: two spoken files submitted
// over MCP, transcribed by the worker on the generated models, read back with
// get_transcript once the worker has stored them, and saved.
#include <gtest/gtest.h>

#include <filesystem>

#include "history/repository.h"
#include "mcp/transcript_output.h"
#include "mcp_test_support.h"
#include "support/model_layout.h"
#include "task/media_fixtures.h"
#include "test_models/test_models.h"

namespace kv::mcp::testing {
namespace {

namespace fs = std::filesystem;

// Fixture that runs a core with its worker and MCP server for each test, and talks to it over HTTP
// as an outside client would.
class AgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a proxy configured in the environment from being used for requests to the local
    // server.
    setenv("no_proxy", "*", 1);
    kv::testing::install_test_onnx_runtime();
    layout.add_standard();
    // The core is built here and not as a plain member because its options need the catalogue
    // after the standard models were added.
    t.emplace([&](AppCoreOptions& o) { o.model_catalogue = layout.catalogue(); });
    kv::testing::set_model_settings(*t->core, layout.root(), "sensevoice-small");
    ASSERT_TRUE(t->core->start_transcription_worker());
    // Switched on the way the frontend does it.
    auto on = t->core->invoke("set_mcp_enabled", {{"enabled", true}});
    ASSERT_TRUE(on.resolved) << on.value.dump();
    url = *t->core->invoke("get_mcp_server_info").value["url"].get_ptr<const std::string*>();
  }

  // Sends one JSON-RPC tools/call and returns its `result` member. A failing tool still answers
  // with status 200 and says so in `isError`, which callers check themselves. EXPECT is used since
  // ASSERT can't return from a non-void function.
  json call_tool(const std::string& name, const json& arguments) {
    http::Request req(url, "POST");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json{{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", arguments}}}}
                   .dump();
    auto r = client.send_blocking(std::move(req));
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body, nullptr, false)["result"] : json();
  }

  // Synthesizes the text to speech, then has ffmpeg convert it to mono at 16 kHz; the converted
  // file's path is returned.
  fs::path spoken(const std::string& name, const std::string& text) {
    const auto raw = kv::testing::speak(media.path() / (name + ".raw.wav"), text);
    const auto wav = media.path() / (name + ".wav");
    EXPECT_TRUE(kv::testing::ffmpeg_cli("-i " + kv::testing::quoted(raw) +
                                        " -ac 1 -af aresample=16000 " + kv::testing::quoted(wav)));
    return wav;
  }

  // Order matters: the layout lives inside `media`, and members are destroyed in reverse, so the
  // core goes before the model files and the directory it uses.
  kv::testing::TempDir media{"kv-mcp-agent"};
  kv::testing::ModelLayout layout{media.path() / "models"};
  std::optional<kv::testing::TestCore> t;
  http::Client client;
  std::string url;
};

TEST_F(AgentRun, SubmitsWaitsReadsAndSaves) {
  const auto a = spoken("first", "hello there, this is the first file");
  const auto b = spoken("second", "and this is the second one");
  auto submitted = call_tool("transcribe_files", {{"file_paths", {a.string(), b.string()}}});
  ASSERT_FALSE(submitted["isError"].get<bool>()) << submitted.dump();
  // The tool's answer is JSON packed as text inside the JSON reply, hence the second parse.
  auto items = json::parse(submitted["content"][0]["text"].get<std::string>());
  ASSERT_EQ(items.size(), 2u);

  for (const auto& item : items) {
    const std::string id = item["task_id"];
    json reply;
    // Each call waits up to 50 s; a slow machine may need more than one.
    for (int i = 0; i < 6; ++i) {
      reply = call_tool("get_transcript", {{"task_id", id}});
      // rfind with position 0 tests for a prefix, so any other answer, an error included, ends the
      // loop.
      if (reply["content"][0]["text"].get<std::string>().rfind("Task is not completed yet", 0) != 0)
        break;
    }
    ASSERT_FALSE(reply["isError"].get<bool>()) << reply.dump();
    // Reads the stored result past the MCP layer, to compare the tool's text with what the worker
    // saved.
    auto stored = t->core->runtime().block_on(t->core->history()->get_result(id));
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_FALSE((*stored)->segments.empty());
    EXPECT_EQ(reply["content"][0]["text"], format_transcript_text(**stored));
    EXPECT_EQ((*stored)->file_path, item["file_path"]);
  }

  const auto out = media.path() / "first.srt";
  auto saved = call_tool("save_transcript",
                         {{"task_id", items[0]["task_id"]}, {"output_path", out.string()}});
  ASSERT_FALSE(saved["isError"].get<bool>()) << saved.dump();
  // The file must open with the UTF-8 byte order mark and the first cue number. The literal is
  // split because "\xBF1" would be read as one longer hex escape.
  EXPECT_EQ(kv::testing::read_file(out).rfind("\xEF\xBB\xBF"
                                              "1\r\n",
                                              0),
            0u);
  auto listed =
      json::parse(call_tool("list_transcripts", {{"query", "second"}})["content"][0]["text"]
                      .get<std::string>());
  // Only the second recording has the queried word in its file name or spoken text, so one of the
  // two transcripts must match.
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["items"][0]["task_id"], items[1]["task_id"]);
}

}  // namespace
}  // namespace kv::mcp::testing
