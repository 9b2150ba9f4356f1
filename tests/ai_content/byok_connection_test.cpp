// test_byok_connection and list_byok_models against a fake provider, on a
// real settings.json with an in-memory credential store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai_content/byok/key_store.h"
#include "base/log.h"
#include "support/fake_chat_server.h"
#include "support/memory_credential_store.h"
#include "support/test_core.h"

namespace kv::byok {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeChatServer;
using testing::MemoryCredentialStore;
using testing::Reply;
namespace steps = kv::testing;

// Each test gets its own fake provider, credential store, log capture and core. Commands go
// through the core's dispatcher, so input parsing, key lookup, the HTTP request and logging are
// tested together. The assertions then compare the answer with what the fake received and what was
// logged.
class ByokConnection : public ::testing::Test {
 protected:
  // libcurl reads no_proxy, and "*" turns proxies off for all hosts, so a proxy set in the
  // environment cannot swallow the requests meant for the local fake. The final 1 overwrites a
  // value that is already set.
  static void SetUpTestSuite() { setenv("no_proxy", "*", 1); }

  ByokConnection() : core([this](AppCoreOptions& o) { o.credential_store = store; }) {}

  // The 90 s wait must stay longer than the 30 s provider limit. Otherwise the timeout test would
  // see this wait run out instead of the command's own error.
  InvokeOutcome invoke(const char* command, json args) {
    return core.core->invoke(command, std::move(args), 90s);
  }
  // Dumping and parsing again yields a plain nlohmann::json, whose object keys are sorted. That
  // makes the exact dump comparisons in the tests independent of the order in which the core wrote
  // its fields.
  json ok(const char* command, json args) {
    auto out = invoke(command, std::move(args));
    EXPECT_TRUE(out.answered && out.resolved) << command << ": " << out.value.dump();
    return json::parse(out.value.dump());
  }
  // The expectation is not fatal: if the command resolves, the failure is recorded and the caller
  // still compares whatever code() returns.
  std::string code(const char* command, json args) {
    auto out = invoke(command, std::move(args));
    EXPECT_TRUE(out.rejected()) << command << ": " << out.value.dump();
    return out.code();
  }
  // A saved provider with the fake's key (at the fake's address unless told); its id.
  std::string saved_provider(const std::string& key, std::string base = "") {
    // Saving through the real command puts the key in the store under the reference that ref_of
    // later finds in the settings.
    json in = {{"name", "Saved"},
               {"api_base_url", base.empty() ? server.base_url() : base},
               {"api_key", key},
               {"models", json::array({{{"id", "stored-model"}, {"name", ""}}})}};
    return ok("save_byok_provider", {{"input", in}})["id"];
  }
  // Gives the name under which the store holds a provider's key, so a test can overwrite that key
  // without passing the save command's validation. The result is empty if the id is unknown or the
  // provider has no stored key.
  std::string ref_of(const std::string& id) {
    const AppSettings settings = core.core->settings()->settings_snapshot_blocking();
    for (const auto& p : settings.ai.byok.providers)
      if (p.id == id && p.credential_ref) return *p.credential_ref;
    return {};
  }
  // nullopt leaves api_key out altogether, which is not the same as a blank key: a missing key
  // leads to the stored one or to 417003, while a blank one is refused with 417001.
  json test_input(std::optional<std::string> key, std::string model = "fake-model") {
    json in = {{"api_base_url", server.base_url()}, {"model", {{"id", model}, {"name", ""}}}};
    if (key) in["api_key"] = *key;
    return in;
  }
  // Unlike test_input it carries no model, because list_byok_models rejects that field as unknown.
  json list_input(std::optional<std::string> key, std::string base = "") {
    json in = {{"api_base_url", base.empty() ? server.base_url() : base}};
    if (key) in["api_key"] = *key;
    return in;
  }

  // Declaration order matters here. The constructor's lambda reads store while core is being
  // built, so store must come before core. Destruction runs in reverse, so the core goes away
  // before the server, the log capture and this handle to the store.
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  log::ScopedCapture logs;
  FakeChatServer server{"/v1"};
  testing::TestCore core;
};

TEST_F(ByokConnection, ListingModels) {
  // Six entries become three: " beta " is trimmed and merges with "beta", the empty and blank ids
  // are dropped, and "Alpha" and "alpha" stay apart because case counts. The result is sorted,
  // although beta arrives first, and each name is filled from its id.
  server.on_models(Reply::text(
      R"({"object":"list","data":[{"id":" beta "},{"id":"beta"},{"id":""},{"id":"  "},{"id":"Alpha"},{"id":"alpha"}]})",
      "application/json"));
  auto models =
      ok("list_byok_models", {{"input", list_input(server.api_key(), server.base_url() + "//")}});
  EXPECT_EQ(
      models.dump(),
      R"([{"id":"Alpha","name":"Alpha"},{"id":"alpha","name":"alpha"},{"id":"beta","name":"beta"}])");
  auto reqs = server.http().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/models") << "one slash before models";
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + server.api_key());
  EXPECT_TRUE(reqs[0].body.empty());
  EXPECT_FALSE(reqs[0].has_header("User-Agent"));
  EXPECT_FALSE(reqs[0].has_header("Content-Type"));

  // An empty data array is a valid answer with no models, whereas a missing or null data is an
  // error in ListingFailures.
  server.on_models(Reply::text(R"({"data":[]})", "application/json"));
  EXPECT_EQ(ok("list_byok_models", {{"input", list_input(server.api_key())}}), json::array());
  EXPECT_TRUE(logs->matching("[ai][byok]").empty()) << "the listing logs nothing";
}

TEST_F(ByokConnection, ListingFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string code;
  };
  // The redirect target serves a valid listing on purpose. A client that followed the 302 would
  // resolve with an empty list and fail the case, rather than hit some other error that might look
  // right.
  Reply moved = Reply::redirect(302, server.http().url("/elsewhere/models"));
  server.http().on("GET", "/elsewhere/models", Reply::text(R"({"data":[]})", "application/json"));
  // A reply that cannot be read as a listing and an unfollowed redirect share 417011. 401 and 403
  // have codes of their own, while 402, 408 and 500 fall together under 417009.
  const Case cases[] = {
      {"no data", Reply::text(R"({"models":[]})", "application/json"), "417011"},
      {"data null", Reply::text(R"({"data":null})", "application/json"), "417011"},
      {"entry without id", Reply::text(R"({"data":[{"name":"x"}]})", "application/json"), "417011"},
      {"id a number", Reply::text(R"({"data":[{"id":1}]})", "application/json"), "417011"},
      {"text after the value", Reply::text(R"({"data":[]}{})", "application/json"), "417011"},
      {"302", moved, "417011"},
      {"401", Reply::status_only(401), "417006"},
      {"403", Reply::status_only(403), "417007"},
      {"408", Reply::status_only(408), "417009"},
      {"402", Reply::status_only(402), "417009"},
      {"500", Reply::status_only(500), "417009"},
  };
  for (const auto& c : cases) {
    server.on_models(c.reply);
    EXPECT_EQ(code("list_byok_models", {{"input", list_input(server.api_key())}}), c.code)
        << c.name;
  }
  for (const auto& r : server.http().requests()) EXPECT_NE(r.path, "/elsewhere/models");
  // Eleven cases must make eleven requests. A retry after 408 or 500, or a followed redirect,
  // would raise the count.
  EXPECT_EQ(server.http().request_count(), std::size(cases)) << "no retries";
}

TEST_F(ByokConnection, ListingKeysAndLookups) {
  server.on_models(Reply::text(R"({"data":[{"id":"m"}]})", "application/json"));
  const std::string id = saved_provider(server.api_key());

  // The stored key of a named provider, with the typed base URL of its origin.
  auto models = ok("list_byok_models",
                   {{"input", {{"provider_id", id}, {"api_base_url", server.base_url()}}}});
  EXPECT_EQ(models.size(), 1u);
  // Neither provider nor key: MissingKey and no request.
  const std::size_t before = server.http().request_count();
  EXPECT_EQ(code("list_byok_models", {{"input", list_input(std::nullopt)}}), "417003");
  // A typed key of spaces never falls back to the stored one.
  json spaces = list_input("   ");
  // The provider named here has a usable stored key, so a fallback would succeed and show up as a
  // resolved answer.
  spaces["provider_id"] = id;
  EXPECT_EQ(code("list_byok_models", {{"input", spaces}}), "417001");
  EXPECT_EQ(code("list_byok_models", {{"input", list_input("a\nb")}}), "417001");
  // An invalid base URL is refused before the provider lookup.
  json both = list_input(server.api_key(), "ftp://x");
  both["provider_id"] = "nope";
  EXPECT_EQ(code("list_byok_models", {{"input", both}}), "417001");
  EXPECT_EQ(
      code("list_byok_models",
           {{"input", list_input(server.api_key(), server.base_url() + "/chat/completions/")}}),
      "417001");
  // An empty id is not treated as absent. It is looked up and not found, even though the typed key
  // would have been enough without a provider.
  json empty_id = list_input(server.api_key());
  empty_id["provider_id"] = "";
  EXPECT_EQ(code("list_byok_models", {{"input", empty_id}}), "417002");
  // A stored key that could break the header (written by another program).
  json stored_only = {{"provider_id", id}, {"api_base_url", server.base_url()}};
  // The explicit length 4 keeps the NUL and the x after it; without it the string would end at
  // "sk". The last value holds an ideographic space, so blankness must be judged beyond ASCII.
  for (const std::string& unsafe : std::vector<std::string>{"sk\r\nX-Injected: 1", "sk\n",
                                                            std::string("sk\0x", 4), " \u3000 "}) {
    ASSERT_TRUE(store->set(byok_credential_service(), ref_of(id), unsafe));
    EXPECT_EQ(code("list_byok_models", {{"input", stored_only}}), "417003");
  }
  // A store that cannot be read gets 417004, distinct from the 417003 of a key that was read but
  // cannot be used.
  store->fail(MemoryCredentialStore::Op::Get, {platform::CredentialError::Kind::Failed, "locked"});
  EXPECT_EQ(code("list_byok_models", {{"input", stored_only}}), "417004");
  // Everything refused since the count was taken, whether for its key, URL, provider or store, was
  // stopped before the network.
  EXPECT_EQ(server.http().request_count(), before);
  // An unknown key in the input is refused by the dispatcher.
  json extra = list_input(server.api_key());
  extra["model"] = "x";
  auto out = invoke("list_byok_models", {{"input", extra}});
  EXPECT_TRUE(out.rejected());
  EXPECT_NE(out.text().find("unknown field `model`"), std::string::npos) << out.text();
}

TEST_F(ByokConnection, ConnectionTests) {
  server.on_chat(FakeChatServer::stream({FakeChatServer::done()}));
  // A provider that answers no text at all passes.
  auto result = ok("test_byok_connection", {{"input", test_input(server.api_key())}});
  EXPECT_TRUE(result["provider_id"].is_null());
  EXPECT_EQ(result["model_id"], "fake-model");
  EXPECT_TRUE(result["elapsed_ms"].is_number_unsigned());
  auto body = json::parse(server.chat_requests().at(0).body);
  // The exact comparison also shows what is left out: with no config given, the body has no token
  // limit.
  EXPECT_EQ(
      body.dump(),
      R"({"messages":[{"content":"请简短回复用户。","role":"system"},{"content":"连接测试：请回复 OK。","role":"user"}],"model":"fake-model","stream":true})");
  auto done = logs->matching("[ai][byok] test_completed");
  ASSERT_EQ(done.size(), 1u);
  // rfind with position 0 matches just at the start, so this is a prefix test that leaves the
  // varying elapsed time open.
  EXPECT_EQ(done[0].message.rfind(
                "[ai][byok] test_completed provider_id=None model=\"fake-model\" elapsed_ms=", 0),
            0u)
      << done[0].message;
  EXPECT_EQ(done[0].level, log::Level::Info);
  EXPECT_EQ(done[0].target, "kestrovale_lib::ai_content::byok::service");

  // A stored provider's key with the typed base URL (of its origin) and config.
  const std::string id = saved_provider(server.api_key());
  json in = test_input(std::nullopt);
  in["provider_id"] = id;
  // output_token_parameter names the body field that carries the limit, so 16 is sent as
  // "max_tokens": 16.
  in["config"] = {{"max_output_tokens", 16}, {"output_token_parameter", "max_tokens"}};
  result = ok("test_byok_connection", {{"input", in}});
  EXPECT_EQ(result["provider_id"], id);
  body = json::parse(server.chat_requests().at(1).body);
  EXPECT_EQ(body["max_tokens"], 16);
  EXPECT_EQ(server.chat_requests().at(1).header("Authorization"), "Bearer " + server.api_key());
  done = logs->matching("[ai][byok] test_completed");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NE(done[1].message.find("provider_id=Some(\"" + id + "\")"), std::string::npos);
}

TEST_F(ByokConnection, ConnectionTestFailures) {
  const std::string id = saved_provider(server.api_key());
  struct Case {
    const char* name;
    json input;
    std::string code;
  };
  json no_key = test_input(std::nullopt);
  json unknown = test_input(server.api_key());
  // Both the id and the URL are bad, and 417002 shows that this command looks up the provider
  // first. list_byok_models checks in the opposite order and answers 417001 to the same pair.
  unknown["provider_id"] = "nope";
  unknown["api_base_url"] = "ftp://x";
  // A typed model id is refused for its leading space, not trimmed as the ids in a provider's
  // listing are.
  json spaced = test_input(server.api_key(), " fake-model");
  json blank_key = test_input("  ");
  json zero = test_input(server.api_key());
  zero["config"] = {{"max_output_tokens", 0}};
  json bad_url = test_input(server.api_key());
  bad_url["api_base_url"] = server.base_url() + "/chat/completions";
  json wrong_key = test_input("sk-wrong");
  json with_id = test_input(std::nullopt);
  with_id["provider_id"] = id;
  server.on_chat(Reply::status_only(429));
  const Case cases[] = {
      {"no key at all", no_key, "417003"},
      {"unknown provider before the URL check", unknown, "417002"},
      {"a model id with a space", spaced, "417001"},
      {"a blank key", blank_key, "417001"},
      {"limit 0", zero, "417001"},
      {"a completions URL", bad_url, "417001"},
      {"the provider's status", with_id, "417008"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code("test_byok_connection", {{"input", c.input}}), c.code) << c.name;
  // The fake checks the key before it plays its scripted reply, so the wrong key gets a 401 in
  // spite of the 200 set here.
  server.on_chat(Reply::status_only(200));
  EXPECT_EQ(code("test_byok_connection", {{"input", wrong_key}}), "417006") << "the fake's 401";

  auto failed = logs->matching("[ai][byok] test_failed");
  // Seven cases and the wrong key make eight records, in the order of the calls, so failed[i]
  // belongs to cases[i] below.
  ASSERT_EQ(failed.size(), std::size(cases) + 1);
  const std::string prefix_none =
      "[ai][byok] test_failed provider_id=None model=\"fake-model\" elapsed_ms=";
  EXPECT_EQ(failed[0].message.rfind(prefix_none, 0), 0u) << failed[0].message;
  // " code=417003" is 12 characters long, so this compares the very end of the record.
  EXPECT_EQ(failed[0].message.substr(failed[0].message.size() - 12), " code=417003");
  EXPECT_EQ(failed[1].message.rfind(
                "[ai][byok] test_failed provider_id=Some(\"nope\") model=\"fake-model\"", 0),
            0u);
  EXPECT_NE(failed[2].message.find("model=\" fake-model\""), std::string::npos)
      << "the id with its space";
  EXPECT_EQ(failed[2].level, log::Level::Warn);
  // A refused input writes nothing.
  json extra = test_input(server.api_key());
  extra["name"] = "x";
  EXPECT_TRUE(invoke("test_byok_connection", {{"input", extra}}).rejected());
  EXPECT_EQ(logs->matching("[ai][byok] test_failed").size(), std::size(cases) + 1);

  // A stored key that would break the header never reaches it.
  const std::size_t requests = server.http().request_count() + server.http().refused_count();
  ASSERT_TRUE(store->set(byok_credential_service(), ref_of(id), "sk\r\nX-Injected: 1"));
  EXPECT_EQ(code("test_byok_connection", {{"input", with_id}}), "417003");
  // The fake counts refused requests apart from accepted ones. The sum is needed because a request
  // with a damaged key would land among the refused.
  EXPECT_EQ(server.http().request_count() + server.http().refused_count(), requests);
}

// "Fetch models" and "Test" on a saved provider whose address was edited but
// not saved: the saved key goes only to the saved origin (scheme, host,
// port), whatever the path; for another origin the key must be typed again.
TEST_F(ByokConnection, ASavedKeyGoesOnlyToItsSavedOrigin) {
  FakeChatServer elsewhere{"/v1"};  // another port of the same host: another origin
  server.on_models(Reply::text(R"({"data":[{"id":"m"}]})", "application/json"));
  server.on_chat(FakeChatServer::stream({FakeChatServer::done()}));
  elsewhere.on_models(Reply::text(R"({"data":[{"id":"m"}]})", "application/json"));
  elsewhere.on_chat(FakeChatServer::stream({FakeChatServer::done()}));
  const std::string id = saved_provider(server.api_key());
  const std::string port = std::to_string(server.http().port());
  struct Case {
    const char* name;
    std::string typed_url;
    bool key_sent;  // to the saved origin
  };
  // Scheme and host compare without regard to case, and the path plays no part. The last three
  // entries each change one piece of the origin, which is enough to withhold the key.
  const Case cases[] = {
      {"the saved address", server.base_url(), true},
      {"the saved origin written in capitals", "HTTP://127.0.0.1:" + port + "/v1/", true},
      {"the saved origin with another path", "http://127.0.0.1:" + port + "/other", true},
      {"another port", elsewhere.base_url(), false},
      {"another host", "http://127.0.0.2:" + port + "/v1", false},
      {"another scheme", "https://127.0.0.1:" + port + "/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.http().request_count();
    json list = {{"provider_id", id}, {"api_base_url", c.typed_url}};
    json test = test_input(std::nullopt);
    test["provider_id"] = id;
    test["api_base_url"] = c.typed_url;
    // The outcomes are ignored because the fake may have no reply under "/other". What counts is
    // that both requests arrived with the saved key.
    if (c.key_sent) {
      (void)invoke("list_byok_models", {{"input", list}});
      (void)invoke("test_byok_connection", {{"input", test}});
      const auto reqs = server.http().requests();
      // This must stop the test on a mismatch: with no new requests the loop below would check
      // nothing and pass.
      ASSERT_EQ(reqs.size(), before + 2);
      for (std::size_t i = before; i < reqs.size(); ++i)
        EXPECT_EQ(reqs[i].header("Authorization"), "Bearer " + server.api_key());
    } else {
      EXPECT_EQ(code("list_byok_models", {{"input", list}}), "417003");
      EXPECT_EQ(code("test_byok_connection", {{"input", test}}), "417003");
      EXPECT_EQ(server.http().request_count(), before);
    }
  }
  EXPECT_EQ(elsewhere.http().request_count() + elsewhere.http().refused_count(), 0u)
      << "the saved key never left for the other origin";
  // Listings log nothing, so the three foreign origins leave one record each, from the connection
  // test. Filtering by code keeps out a "/other" test that failed for another reason.
  std::size_t missing_key = 0;
  for (const auto& r : logs->matching("[ai][byok] test_failed provider_id=Some("))
    if (r.message.ends_with(" code=417003")) ++missing_key;
  EXPECT_EQ(missing_key, 3u) << "each refusal logged with its code";

  // The key typed again goes to the new address.
  json list = {{"provider_id", id},
               {"api_base_url", elsewhere.base_url()},
               {"api_key", elsewhere.api_key()}};
  EXPECT_EQ(ok("list_byok_models", {{"input", list}}).size(), 1u);
  // A typed key takes precedence over the saved one even when the provider is named, so the origin
  // rule does not hold it back.
  json test = test_input(elsewhere.api_key());
  test["provider_id"] = id;
  test["api_base_url"] = elsewhere.base_url();
  EXPECT_EQ(ok("test_byok_connection", {{"input", test}})["provider_id"], id);
  ASSERT_EQ(elsewhere.http().request_count(), 2u);
  for (const auto& r : elsewhere.http().requests())
    EXPECT_EQ(r.header("Authorization"), "Bearer " + elsewhere.api_key());
}

TEST_F(ByokConnection, ASaveFinishesWhileATestWaitsOnAStalledProvider) {
  Reply stalled = FakeChatServer::stream({FakeChatServer::done()});
  // The reply stops before its status line until release_holds, which keeps the command in its
  // network wait for as long as the test needs.
  stalled.before_head = {steps::hold()};
  server.on_chat(stalled);
  std::promise<ipc::Answer> answer;
  auto future = answer.get_future();
  core.core->invoke_async("test_byok_connection",
                          ipc::InvokeBody::json({{"input", test_input(server.api_key())}}),
                          ipc::Responder([&](ipc::Answer a) { answer.set_value(std::move(a)); }));
  // Without this wait the save could finish before the connection test had reached the network,
  // and would prove nothing about the lock.
  ASSERT_TRUE(server.http().wait_for_requests(1)) << "the test is waiting on the provider";
  // The provider lock is not held during the network wait.
  json in = {{"name", "While testing"},
             {"api_base_url", "https://w.example"},
             {"api_key", "k"},
             {"models", json::array({{{"id", "m"}, {"name", ""}}})}};
  auto saved = invoke("save_byok_provider", {{"input", in}});
  EXPECT_TRUE(saved.resolved);
  // The save resolving is not proof enough: had it been blocked, it could still have gone through
  // once the test gave up after 30 s. The pending future shows that it finished during the wait.
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout) << "the test is still waiting";
  server.http().release_holds();
  auto a = future.get();
  EXPECT_TRUE(a.resolved) << a.value.dump();
}

TEST_F(ByokConnection, AProviderThatNeverAnswersTimesOutAfterThirtySeconds) {
  Reply silent = FakeChatServer::stream({FakeChatServer::done()});
  // Nothing in this test releases the hold, so the command's own time limit has to end the
  // request.
  silent.before_head = {steps::hold()};
  server.on_chat(silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code("test_byok_connection", {{"input", test_input(server.api_key())}}), "417010");
  // The HTTP client hands curl the limit in whole milliseconds, which it keeps to within one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30s - 5ms) << "the limit is 30 seconds";
  auto failed = logs->matching("[ai][byok] test_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message.substr(failed[0].message.size() - 12), " code=417010");
  EXPECT_TRUE(server.http().wait_for_peer_close(0)) << "the abandoned request's connection closed";
}

}  // namespace
}  // namespace kv::byok
