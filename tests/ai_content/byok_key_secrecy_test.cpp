// A key goes only to the credential store and the Authorization header: a
// sentinel key used through every provider command and a failing connection
// test shows up nowhere else but in reveal_byok_api_key's answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/log_output.h"
#include "support/fake_chat_server.h"
#include "support/memory_credential_store.h"
#include "support/test_core.h"

namespace kv::byok {
namespace {

using nlohmann::json;
using testing::FakeChatServer;
using testing::MemoryCredentialStore;
using testing::Reply;

TEST(ByokKeySecrecy, ASentinelKeyAppearsOnlyWhereItBelongs) {
  setenv("no_proxy", "*", 1);
  auto store = std::make_shared<MemoryCredentialStore>();
  FakeChatServer server;
  // The fake accepts its own key; the sentinel is what the user typed.
  const std::string sentinel = "sk-SENTINEL-" + server.api_key().substr(0, 12) + "-END";
  testing::TestCore core([&](AppCoreOptions& o) { o.credential_store = store; });
  // Records go to a real log file and to standard output as in the program.
  log::LogOutputOptions out;
  out.dir = core.paths.log_dir;
  auto file_sink = std::make_shared<log::LogOutputSink>(out);
  auto previous = log::current_sink();
  log::set_sink(file_sink);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();

  std::vector<std::string> answers;
  auto call = [&](const char* command, json args) {
    auto r = core.core->invoke(command, std::move(args), std::chrono::seconds(60));
    EXPECT_TRUE(r.answered) << command;
    answers.push_back(std::string(command) + " " + r.value.dump());
    return r;
  };
  json input = {{"name", "Secret holder"},
                {"api_base_url", server.base_url()},
                {"api_key", sentinel},
                {"models", json::array({{{"id", "m"}, {"name", ""}}})}};
  auto saved = call("save_byok_provider", {{"input", input}});
  ASSERT_TRUE(saved.resolved);
  const std::string id = saved.value["id"];
  input["id"] = id;
  call("save_byok_provider", {{"input", input}});
  input["api_key"] = sentinel + "\n";  // refused by validation
  call("save_byok_provider", {{"input", input}});
  call("get_ai_settings", json::object());
  call("set_default_ai_model", {{"selection", {{"provider_id", id}, {"model_id", "m"}}}});
  server.on_chat(FakeChatServer::stream({FakeChatServer::done()}));
  server.on_models(FakeChatServer::models({"m"}));
  // The sentinel is no key of the fake: every call through it fails with 401.
  auto test = call("test_byok_connection", {{"input",
                                             {{"provider_id", id},
                                              {"api_base_url", server.base_url()},
                                              {"model", {{"id", "m"}, {"name", ""}}}}}});
  EXPECT_EQ(test.code(), "417006");
  call("test_byok_connection", {{"input",
                                 {{"api_base_url", server.base_url()},
                                  {"api_key", sentinel},
                                  {"model", {{"id", "m"}, {"name", ""}}}}}});
  call("list_byok_models", {{"input", {{"provider_id", id}, {"api_base_url", server.base_url()}}}});
  call("list_byok_models",
       {{"input", {{"api_base_url", server.base_url()}, {"api_key", sentinel}}}});
  auto revealed = core.core->invoke("reveal_byok_api_key", {{"providerId", id}});
  EXPECT_EQ(revealed.value, sentinel) << "the one answer that holds it";
  call("delete_byok_api_key", {{"providerId", id}});
  call("delete_byok_provider", {{"providerId", id}});

  const std::string stdout_text = ::testing::internal::GetCapturedStdout();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  log::set_sink(previous);
  file_sink.reset();

  // It reached the provider (whose own key it is not: refused there), and the
  // recorded requests hold it nowhere.
  EXPECT_GE(server.http().refused_count(), 4u);
  for (const auto& r : server.http().requests()) {
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(sentinel), std::string::npos);
    EXPECT_EQ(r.body.find(sentinel), std::string::npos);
  }

  for (const auto& a : answers) EXPECT_EQ(a.find(sentinel), std::string::npos) << a;
  EXPECT_EQ(stdout_text.find(sentinel), std::string::npos);
  EXPECT_EQ(stderr_text.find(sentinel), std::string::npos);
  EXPECT_NE(stdout_text.find("[ai][byok] test_failed"), std::string::npos)
      << "the records were written";
  for (const auto& e : core.core->events().events())
    EXPECT_EQ(e.payload.dump().find(sentinel), std::string::npos) << e.name;
  std::size_t files = 0;
  for (const auto& dir : {core.paths.data_dir, core.paths.log_dir}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      EXPECT_EQ(testing::read_file(entry.path()).find(sentinel), std::string::npos) << entry.path();
    }
  }
  EXPECT_GE(files, 2u) << "settings.json and the log file were searched";
}

}  // namespace
}  // namespace kv::byok
