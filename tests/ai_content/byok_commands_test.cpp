// The provider commands on a real settings.json, with the credential store
// as an in-memory double with scripted failures and a fake provider.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ai_content/byok/key_store.h"
#include "ai_content/byok/service.h"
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
using Op = MemoryCredentialStore::Op;

// Runs the provider commands by name with JSON arguments, then checks the answer, the settings
// file, the credential store and the log. A key lives in the store under an account, and the
// settings keep only that account as `credential_ref`, so the helpers go from provider id to
// reference to stored key. Failures are scripted in the store, or forced on the file by
// `break_settings_file`, to check that a half-done change is undone and which code reports it. A
// test that breaks the file has to mend it before reading it again. The last test calls the
// resolver directly, as a generation would.
const std::string kService = "com.kestrovale.desktop.byok";
const std::string kTarget = "kestrovale_lib::ai_content::byok::service";

// The failure the tests script into the store. Commands report it as 417004 when it stops a read
// or a first write, while a failed restore has codes of its own.
platform::CredentialError store_down() {
  return {platform::CredentialError::Kind::Unavailable, "no Secret Service"};
}

class ByokCommands : public ::testing::Test {
 protected:
  // Runs once before the first test and overwrites an existing value, so a proxy set in the
  // environment is bypassed for every host by clients that honour the variable.
  static void SetUpTestSuite() { setenv("no_proxy", "*", 1); }

  void SetUp() override { start(); }

  // A core over `settings_json` (none: a new installation's).
  void start(std::optional<std::string> settings_json = std::nullopt) {
    // The old core is destroyed before the next one is built, so the two never share the store or
    // the log capture at the same time. The store itself belongs to the fixture and keeps its
    // entries over a restart.
    core.reset();
    // The core is built but not started, because the data folder is known only after this and the
    // settings file must be in place before the start reads it.
    core = std::make_unique<testing::TestCore>(
        [this](AppCoreOptions& o) {
          o.credential_store = store;
          o.byok.chat.idle = idle;
        },
        /*start=*/false);
    if (settings_json) testing::write_file(settings_file(), *settings_json);
    auto s = core->core->start();
    ASSERT_TRUE(s.ok()) << (s ? "" : s.error());
  }

  std::filesystem::path settings_file() const { return core->paths.data_dir / "settings.json"; }
  // Parses the file anew on each call, so the checks see what was really written. It throws while
  // the file is missing or broken.
  json settings_on_disk() const { return json::parse(testing::read_file(settings_file())); }
  json ai_on_disk() const { return settings_on_disk()["ai"]; }

  InvokeOutcome invoke(const char* command, json args = json::object()) {
    return core->core->invoke(command, std::move(args), 60s);
  }
  // The answer of a command that must succeed.
  json ok(const char* command, json args = json::object()) {
    auto out = invoke(command, args);
    EXPECT_TRUE(out.answered && out.resolved) << command << ": " << out.value.dump();
    // Dumping and parsing again turns the answer into plain `json`, whatever JSON type the outcome
    // holds.
    return json::parse(out.value.dump());
  }
  std::string code(const char* command, json args) {
    auto out = invoke(command, std::move(args));
    EXPECT_TRUE(out.rejected()) << command << ": " << out.value.dump();
    return out.code();
  }

  // An absent key or id is left out of the object, not sent as blank: a save without a key keeps
  // the stored one, while a blank key is refused.
  json provider_input(const std::string& base_url, std::optional<std::string> key = std::nullopt,
                      std::optional<std::string> id = std::nullopt) {
    json in = {{"name", "Fake"},
               {"api_base_url", base_url},
               {"models", json::array({{{"id", "fake-model"}, {"name", ""}}})}};
    if (key) in["api_key"] = *key;
    if (id) in["id"] = *id;
    return in;
  }
  // Saves a provider with a key and answers its id.
  std::string save_keyed(const std::string& key, const std::string& base = "https://a.example") {
    auto view = ok("save_byok_provider", {{"input", provider_input(base, key)}});
    return view["id"];
  }
  std::optional<std::string> ref_of(const std::string& id) {
    // The copy must outlive the loop. Iterating over a part of the temporary that `ai_on_disk()`
    // returns would leave the loop with a dangling reference.
    const json ai = ai_on_disk();
    for (const auto& p : ai["byok"]["providers"])
      if (p["id"] == id && p["credential_ref"].is_string()) return p["credential_ref"];
    return std::nullopt;
  }
  // Empty both when the provider has no reference and when the reference has no entry; tests that
  // must tell these apart use `ref_of` and `peek`.
  std::optional<std::string> stored_key(const std::string& id) {
    auto ref = ref_of(id);
    return ref ? store->peek(kService, *ref) : std::nullopt;
  }
  // Makes every settings save fail: a non-empty folder where the file is renamed to.
  void break_settings_file() {
    // The file has to go first, since a folder can't be created over it. Until it is mended,
    // `ai_on_disk` and `ref_of` can't be used, so tests take the reference and the file's text
    // beforehand.
    std::filesystem::remove(settings_file());
    std::filesystem::create_directories(settings_file() / "inner");
  }
  void mend_settings_file(const std::string& text) {
    // The folder is not empty, so a plain remove would fail.
    std::filesystem::remove_all(settings_file());
    testing::write_file(settings_file(), text);
  }

  // Goes by position in the file: on a new installation 0 is the provider made from "deepseek" and
  // 1 the one from "openai".
  std::string builtin_id(int i) { return ai_on_disk()["byok"]["providers"][i]["id"]; }

  // This and the log capture are declared above `core`, so they are destroyed after it and still
  // exist while the core shuts down.
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::chrono::milliseconds idle{std::chrono::minutes(5)};
  log::ScopedCapture logs;
  std::unique_ptr<testing::TestCore> core;
};

TEST_F(ByokCommands, ANewInstallationShowsTheBuiltInProvidersWithoutKeys) {
  auto view = ok("get_ai_settings");
  EXPECT_TRUE(view["default_model"].is_null());
  ASSERT_EQ(view["byok"]["providers"].size(), 2u);
  EXPECT_EQ(view["byok"]["providers"][0]["preset_id"], "deepseek");
  EXPECT_EQ(view["byok"]["providers"][1]["preset_id"], "openai");
  for (const auto& p : view["byok"]["providers"]) {
    EXPECT_TRUE(p["is_builtin"]);
    EXPECT_FALSE(p["has_api_key"]);
    // The view tells only whether there is a key; the account name stays in the settings file.
    EXPECT_FALSE(p.contains("credential_ref"));
  }
  auto presets = ok("list_byok_presets");
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0]["id"], "deepseek");
  EXPECT_EQ(presets[1]["config"]["output_token_parameter"], "max_completion_tokens");
}

TEST_F(ByokCommands, WithNoProvidersTheListIsEmpty) {
  // Replaces the core from `SetUp`. An empty provider list in an existing file is kept as it is,
  // and the built-in providers are not added back.
  start(
      R"({"schema_version":6,"general":{"auto_start_enabled":false},"model":{"model_root":"/m","default_asr_model_id":"x"},"mcp":{"enabled":false},"ai":{"byok":{"providers":[]},"old":1}})");
  auto view = ok("get_ai_settings");
  // `json` sorts object keys, so `byok` comes first here whatever order the command wrote.
  EXPECT_EQ(view.dump(), R"({"byok":{"providers":[]},"default_model":null})");
  // The vendor's models need no provider; any other model id is NotFound.
  auto set = ok("set_default_ai_model",
                {{"selection", {{"provider_id", "kestrovale"}, {"model_id", "deepseek-flash"}}}});
  EXPECT_EQ(set["default_model"]["model_id"], "deepseek-flash");
  EXPECT_EQ(code("set_default_ai_model",
                 {{"selection", {{"provider_id", "kestrovale"}, {"model_id", "gpt"}}}}),
            "417002");
  EXPECT_FALSE(ai_on_disk().contains("old")) << "an unknown key is gone after the next write";
  EXPECT_EQ(logs->matching("[ai][byok]").size(), 0u) << "set_default_ai_model writes no log line";
}

TEST_F(ByokCommands, SavingProvidersAndTheirKeys) {
  // New, without a key: no credential, the default model left alone.
  auto plain = ok("save_byok_provider", {{"input", provider_input("https://a.example/v1//")}});
  EXPECT_FALSE(plain["has_api_key"]);
  EXPECT_FALSE(plain["is_builtin"]);
  EXPECT_EQ(plain["api_base_url"], "https://a.example/v1");
  EXPECT_EQ(plain["models"][0]["name"], "fake-model");
  const std::string id = plain["id"];
  // The id is a UUID in text form. Index 14 is the version digit, after 8 digits, a dash, 4 digits
  // and a dash, so this checks for version 7.
  EXPECT_EQ(id[14], '7');
  EXPECT_FALSE(ref_of(id));
  EXPECT_TRUE(ai_on_disk()["default_model"].is_null());
  EXPECT_TRUE(store->calls().empty());

  // Blank keys or keys with a line break are refused and nothing is stored.
  for (const char* bad : {"", "   ", "a\nb", "ab\r"}) {
    EXPECT_EQ(code("save_byok_provider", {{"input", provider_input("https://a.example", bad, id)}}),
              "417001");
  }
  EXPECT_TRUE(store->calls().empty());

  // The first keyed save sets the default model to the provider's first model.
  auto keyed = ok("save_byok_provider",
                  {{"input", provider_input("https://a.example", "  sk-spaced  ", id)}});
  EXPECT_TRUE(keyed["has_api_key"]);
  EXPECT_EQ(keyed["id"], id);
  auto ref = ref_of(id);
  ASSERT_TRUE(ref);
  // The account is 36 characters long, the length of a UUID in text form, and is not the key or
  // something derived from its length.
  EXPECT_EQ(ref->size(), 36u);
  EXPECT_EQ(store->peek(kService, *ref), "  sk-spaced  ") << "stored as typed";
  EXPECT_EQ(ok("reveal_byok_api_key", {{"providerId", id}}), "  sk-spaced  ");
  // The parentheses keep the commas inside the braces from being read as further macro arguments.
  EXPECT_EQ(ai_on_disk()["default_model"], (json{{"provider_id", id}, {"model_id", "fake-model"}}));

  // A second keyed provider leaves the default as it is.
  const std::string other = save_keyed("sk-other");
  EXPECT_EQ(ai_on_disk()["default_model"]["provider_id"], id);

  // An edit without a key keeps it.
  auto edited = ok("save_byok_provider", {{"input", provider_input("https://b.example", {}, id)}});
  EXPECT_TRUE(edited["has_api_key"]);
  EXPECT_EQ(ref_of(id), ref);
  EXPECT_EQ(stored_key(id), "  sk-spaced  ");
  // A key replaced under the same account.
  ok("save_byok_provider", {{"input", provider_input("https://b.example", "sk-new", id)}});
  EXPECT_EQ(ref_of(id), ref);
  EXPECT_EQ(stored_key(id), "sk-new");

  // Removing the default's model clears the default.
  json in = provider_input("https://b.example", {}, id);
  // The list in the input replaces the stored one whole, so "fake-model" is gone. The default that
  // named it is cleared and does not move on to "another".
  in["models"] = json::array({{{"id", "another"}, {"name", " Another "}}});
  auto moved = ok("save_byok_provider", {{"input", in}});
  EXPECT_EQ(moved["models"][0]["name"], "Another");
  EXPECT_TRUE(ai_on_disk()["default_model"].is_null());
  EXPECT_TRUE(ok("get_ai_settings")["default_model"].is_null());

  auto saved = logs->matching("[ai][byok] provider_saved");
  // The six successful saves in order: no key, first key, the other provider, the edit, the new
  // key, the new model list. The four refused keys are not among them.
  ASSERT_EQ(saved.size(), 6u);
  EXPECT_EQ(saved[3].message,
            "[ai][byok] provider_saved provider_id=" + id + " model_count=1 key_replaced=false")
      << "an edit without a key";
  EXPECT_EQ(saved[0].message,
            "[ai][byok] provider_saved provider_id=" + id + " model_count=1 key_replaced=false");
  // The first key also counts as replaced: the flag says that the input brought a key, not that an
  // older one existed.
  EXPECT_EQ(saved[1].message,
            "[ai][byok] provider_saved provider_id=" + id + " model_count=1 key_replaced=true");
  EXPECT_EQ(saved[0].level, log::Level::Info);
  EXPECT_EQ(saved[0].target, kTarget);
  (void)other;
}

TEST_F(ByokCommands, SaveRefusals) {
  const std::string builtin = builtin_id(0);  // made from "deepseek"
  struct Case {
    const char* name;
    json input;
    std::string code;
  };
  json blank_name = provider_input("https://a.example");
  // The wide space U+3000 counts as blank too, so trimming ASCII spaces alone would let this name
  // through.
  blank_name["name"] = " \u3000 ";
  json no_models = provider_input("https://a.example");
  no_models["models"] = json::array();
  json spaced_id = provider_input("https://a.example");
  // A model id with a space around it is refused, whereas a name is trimmed.
  spaced_id["models"][0]["id"] = " m";
  json zero = provider_input("https://a.example");
  zero["config"] = {{"max_output_tokens", 0}};
  json unknown_preset = provider_input("https://a.example");
  unknown_preset["preset_id"] = "mistral";
  // "openai" is a known preset, so the refusal comes from changing the preset of a stored
  // provider, not from the value itself.
  json other_preset = provider_input("https://a.example", {}, builtin);
  other_preset["preset_id"] = "openai";
  // The order matters: the log checks below pick entries 0, 5 and 7 by position.
  const Case cases[] = {
      {"blank name", blank_name, "417001"},
      {"no models", no_models, "417001"},
      {"model id with a space", spaced_id, "417001"},
      {"limit 0", zero, "417001"},
      {"unknown preset", unknown_preset, "417001"},
      {"another preset", other_preset, "417001"},
      {"completions URL", provider_input("https://a.example/chat/completions"), "417001"},
      {"unknown id", provider_input("https://a.example", {}, "not-stored"), "417002"},
  };
  // The raw text is compared, so even a rewrite with the same meaning but another layout would be
  // noticed.
  const std::string before = testing::read_file(settings_file());
  for (const auto& c : cases)
    EXPECT_EQ(code("save_byok_provider", {{"input", c.input}}), c.code) << c.name;
  EXPECT_EQ(testing::read_file(settings_file()), before);
  auto failed = logs->matching("[ai][byok] provider_save_failed");
  ASSERT_EQ(failed.size(), 8u);
  // The id is logged as the input gave it: None for a new provider, Some("...") for an edit, even
  // when no such provider is stored.
  EXPECT_EQ(failed[0].message, "[ai][byok] provider_save_failed provider_id=None code=417001");
  EXPECT_EQ(failed[5].message,
            "[ai][byok] provider_save_failed provider_id=Some(\"" + builtin + "\") code=417001");
  EXPECT_EQ(failed[7].message,
            "[ai][byok] provider_save_failed provider_id=Some(\"not-stored\") code=417002");
  EXPECT_EQ(failed[7].level, log::Level::Warn);
  EXPECT_EQ(failed[7].target, kTarget);

  // Refused before the command runs: nothing logged.
  json camel = provider_input("https://a.example");
  camel["apiKey"] = "k";
  auto out = invoke("save_byok_provider", {{"input", camel}});
  ASSERT_TRUE(out.rejected());
  EXPECT_NE(out.text().find("unknown field `apiKey`"), std::string::npos) << out.text();
  EXPECT_EQ(logs->matching("provider_save_failed").size(), 8u);
}

TEST_F(ByokCommands, AKeyWriteThatFailsLeavesNothingBehind) {
  // A failure set with `fail` meets one call only, so the later save in this test can write its
  // key.
  store->fail(Op::Set, store_down());
  EXPECT_EQ(code("save_byok_provider", {{"input", provider_input("https://a.example", "k")}}),
            "417004");
  // The fresh account was removed again, and the settings never saw the provider.
  auto calls = store->calls();
  // Calls are recorded as "set <service> <account>". Cutting the first three characters and
  // putting "remove" in front proves that the clean-up named the very account of the failed write.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rfind("set " + kService + " ", 0), 0u);
  EXPECT_EQ(calls[1], "remove" + calls[0].substr(3));
  EXPECT_EQ(ai_on_disk()["byok"]["providers"].size(), 2u);
  // A key over 1280 UTF-16 units is refused without a write; 1280 pass.
  const std::string builtin = builtin_id(1);
  // Each emoji is 2 UTF-16 units but 4 bytes, so 640 of them make 1280 units and 2560 bytes. A
  // limit counted in bytes would refuse this key; one more "x" makes 1281 units.
  std::string longest;
  for (int i = 0; i < 640; ++i) longest += "😀";  // 1280 units
  EXPECT_EQ(code("save_byok_provider",
                 {{"input", provider_input("https://a.example", longest + "x", builtin)}}),
            "417004");
  ok("save_byok_provider", {{"input", provider_input("https://a.example", longest, builtin)}});
  EXPECT_EQ(stored_key(builtin), longest);
}

TEST_F(ByokCommands, SaveRollbacks) {
  // One provider with a key and one without cover both ways back: restoring an old key and
  // removing a first one.
  const std::string id = save_keyed("old-key");
  const std::string keyless =
      ok("save_byok_provider", {{"input", provider_input("https://k.example")}})["id"];
  const std::string text = testing::read_file(settings_file());
  const auto ref = ref_of(id);
  auto failed_codes = [&] {
    std::vector<std::string> out;
    for (const auto& r : logs->matching("provider_save_failed")) out.push_back(r.message);
    return out;
  };

  // No key in the input: the failed save is Settings and the store is untouched.
  break_settings_file();
  // Counted before the save, so an equal number afterwards proves that an edit without a key makes
  // no store call.
  const std::size_t calls = store->calls().size();
  EXPECT_EQ(code("save_byok_provider", {{"input", provider_input("https://c.example", {}, id)}}),
            "417005");
  EXPECT_EQ(store->calls().size(), calls);

  // A new key, the save fails, the old key goes back: Settings, all as before.
  EXPECT_EQ(
      code("save_byok_provider", {{"input", provider_input("https://a.example", "new-key", id)}}),
      "417005");
  // The key is written before the settings, so a failed save has to undo it. The reference was
  // taken earlier because the file can't be read now.
  EXPECT_EQ(store->peek(kService, *ref), "old-key");

  // A first key under a fresh account, the save fails: the entry is removed again.
  const std::size_t before_fresh = store->calls().size();
  EXPECT_EQ(code("save_byok_provider",
                 {{"input", provider_input("https://k.example", "first-key", keyless)}}),
            "417005");
  // Mended before `ref_of`, which has to parse the file.
  mend_settings_file(text);
  EXPECT_FALSE(ref_of(keyless));
  auto fresh_calls = store->calls();
  // Drops the calls of earlier steps, leaving those of the last save alone.
  fresh_calls.erase(fresh_calls.begin(), fresh_calls.begin() + before_fresh);
  ASSERT_EQ(fresh_calls.size(), 2u);
  // The account never reached the settings, so the recorded call is the one place to learn it:
  // what follows "set ", the service and a space.
  const std::string fresh_account = fresh_calls[0].substr(("set " + kService + " ").size());
  EXPECT_EQ(fresh_calls[0], "set " + kService + " " + fresh_account);
  EXPECT_EQ(fresh_calls[1], "remove " + kService + " " + fresh_account);
  EXPECT_FALSE(store->peek(kService, fresh_account));
  EXPECT_EQ(ok("reveal_byok_api_key", {{"providerId", id}}), "old-key");

  // The save fails and writing the old key back fails too: KeyUpdateIncomplete,
  // the settings as before, the entry gone.
  break_settings_file();
  // Lets one write pass and fails the next: the new key goes in, and putting the old key back is
  // what fails.
  store->fail_after(Op::Set, 1, store_down());
  EXPECT_EQ(
      code("save_byok_provider", {{"input", provider_input("https://a.example", "new-key", id)}}),
      "417016");
  mend_settings_file(text);
  EXPECT_EQ(ref_of(id), ref);
  // The new key is not left behind under the old reference. The provider then counts as having no
  // key, which is why revealing it gives 417003 and not a store error.
  EXPECT_FALSE(store->peek(kService, *ref));
  EXPECT_EQ(code("reveal_byok_api_key", {{"providerId", id}}), "417003");

  auto failed = failed_codes();
  // One line for each failed save in this test, in order: no key, replaced key, first key, failed
  // restore. The refused reveal adds none.
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[0],
            "[ai][byok] provider_save_failed provider_id=Some(\"" + id + "\") code=417005");
  EXPECT_EQ(failed[3],
            "[ai][byok] provider_save_failed provider_id=Some(\"" + id + "\") code=417016");
}

TEST_F(ByokCommands, DeletingProviders) {
  // A built-in provider has its own refusal code; an empty id is treated like any unknown one.
  EXPECT_EQ(code("delete_byok_provider", {{"providerId", builtin_id(0)}}), "417014");
  EXPECT_EQ(code("delete_byok_provider", {{"providerId", "nope"}}), "417002");
  EXPECT_EQ(code("delete_byok_provider", {{"providerId", ""}}), "417002");
  EXPECT_TRUE(logs->matching("provider_delete").empty()) << "refusals are not logged";

  const std::string id = save_keyed("k1");
  // Guards the check after the deletion: the first keyed save must have set the default, or its
  // clearing would prove nothing.
  ASSERT_EQ(ai_on_disk()["default_model"]["provider_id"], id);
  // Taken now because the settings no longer hold the reference once the provider is deleted.
  const auto ref = ref_of(id);
  auto out = invoke("delete_byok_provider", {{"providerId", id}});
  ASSERT_TRUE(out.resolved);
  EXPECT_TRUE(out.value.is_null());
  EXPECT_TRUE(ai_on_disk()["default_model"].is_null()) << "the default went with its provider";
  EXPECT_EQ(ai_on_disk()["byok"]["providers"].size(), 2u);
  EXPECT_FALSE(store->peek(kService, *ref));
  auto deleted = logs->matching("[ai][byok] provider_deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].message, "[ai][byok] provider_deleted provider_id=" + id);
  EXPECT_EQ(deleted[0].level, log::Level::Info);
  EXPECT_EQ(deleted[0].target, kTarget);
}

TEST_F(ByokCommands, DeletionRollbacks) {
  const std::string id = save_keyed("keep-me");
  const auto ref = ref_of(id);
  const std::string text = testing::read_file(settings_file());

  // The old key cannot be read: Credentials, nothing removed.
  store->fail(Op::Get, store_down());
  EXPECT_EQ(code("delete_byok_provider", {{"providerId", id}}), "417004");
  EXPECT_EQ(store->peek(kService, *ref), "keep-me");

  // The save fails, the key is put back: Settings.
  break_settings_file();
  EXPECT_EQ(code("delete_byok_provider", {{"providerId", id}}), "417005");
  EXPECT_EQ(store->peek(kService, *ref), "keep-me");
  // Deleting only the key follows the same path: the entry is removed, the save fails, and the
  // entry is written back.
  EXPECT_EQ(code("delete_byok_api_key", {{"providerId", id}}), "417005");
  EXPECT_EQ(store->peek(kService, *ref), "keep-me");

  // The save fails and the key cannot be put back: DeletionIncomplete, the
  // provider still named in the settings, its entry gone.
  store->fail(Op::Set, store_down());
  EXPECT_EQ(code("delete_byok_provider", {{"providerId", id}}), "417015");
  mend_settings_file(text);
  EXPECT_EQ(ref_of(id), ref);
  EXPECT_FALSE(store->peek(kService, *ref));
  EXPECT_EQ(code("reveal_byok_api_key", {{"providerId", id}}), "417003");

  auto provider_failed = logs->matching("[ai][byok] provider_delete_failed");
  // In order 417004, 417005 and 417015. The failed key deletion in between is logged under its own
  // event name and counted separately.
  ASSERT_EQ(provider_failed.size(), 3u);
  EXPECT_EQ(provider_failed[0].message,
            "[ai][byok] provider_delete_failed provider_id=" + id + " code=417004");
  EXPECT_EQ(provider_failed[2].message,
            "[ai][byok] provider_delete_failed provider_id=" + id + " code=417015");
  EXPECT_EQ(provider_failed[2].level, log::Level::Warn);
  auto key_failed = logs->matching("[ai][byok] key_delete_failed");
  ASSERT_EQ(key_failed.size(), 1u);
  EXPECT_EQ(key_failed[0].message,
            "[ai][byok] key_delete_failed provider_id=" + id + " code=417005");
  EXPECT_EQ(key_failed[0].target, kTarget);
}

TEST_F(ByokCommands, DeletingAndRevealingKeys) {
  // A built-in provider's key can be saved, revealed and deleted.
  const std::string builtin = builtin_id(1);
  ok("save_byok_provider", {{"input", provider_input("https://a.example", "sk-b", builtin)}});
  EXPECT_EQ(ok("reveal_byok_api_key", {{"providerId", builtin}}), "sk-b");
  const auto ref = ref_of(builtin);
  auto view = ok("delete_byok_api_key", {{"providerId", builtin}});
  EXPECT_FALSE(view["has_api_key"]);
  EXPECT_EQ(view["id"], builtin);
  EXPECT_FALSE(ref_of(builtin));
  EXPECT_FALSE(store->peek(kService, *ref));
  // The save above made this provider the default, as it was the first with a key. Only the key is
  // gone, and a default needs no key.
  EXPECT_EQ(ai_on_disk()["default_model"]["provider_id"], builtin) << "a key's deletion keeps it";
  EXPECT_EQ(code("reveal_byok_api_key", {{"providerId", builtin}}), "417003");

  // A provider without a key: no store call, the settings rewritten, logged.
  const std::size_t calls = store->calls().size();
  // With the file gone, its return proves that the command writes the settings even when there is
  // no key to delete.
  std::filesystem::remove(settings_file());
  auto again = ok("delete_byok_api_key", {{"providerId", builtin}});
  EXPECT_FALSE(again["has_api_key"]);
  EXPECT_TRUE(std::filesystem::exists(settings_file()));
  EXPECT_EQ(store->calls().size(), calls);
  auto deleted = logs->matching("[ai][byok] key_deleted");
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[1].message, "[ai][byok] key_deleted provider_id=" + builtin);
  EXPECT_EQ(deleted[1].level, log::Level::Info);

  EXPECT_EQ(code("delete_byok_api_key", {{"providerId", "nope"}}), "417002");
  EXPECT_EQ(code("reveal_byok_api_key", {{"providerId", "nope"}}), "417002");
  EXPECT_TRUE(logs->matching("key_delete_failed").empty());

  // A key of white space only is no key; a store that cannot be read is Credentials.
  ok("save_byok_provider", {{"input", provider_input("https://a.example", "sk-c", builtin)}});
  // Written straight into the store, since the save command would refuse a blank key.
  ASSERT_TRUE(store->set(kService, *ref_of(builtin), " 　 "));
  EXPECT_EQ(code("reveal_byok_api_key", {{"providerId", builtin}}), "417003");
  store->fail(Op::Get, store_down());
  EXPECT_EQ(code("reveal_byok_api_key", {{"providerId", builtin}}), "417004");
  // has_api_key follows credential_ref even when the entry is gone.
  ASSERT_TRUE(store->remove(kService, *ref_of(builtin)));
  const json settings_view = ok("get_ai_settings");
  for (const auto& p : settings_view["byok"]["providers"]) {
    if (p["id"] == builtin) {
      EXPECT_TRUE(p["has_api_key"]);
    }
  }
}

TEST_F(ByokCommands, DefaultModelSelection) {
  const std::string builtin = builtin_id(0);
  auto view = ok("set_default_ai_model",
                 {{"selection", {{"provider_id", builtin}, {"model_id", "deepseek-flash"}}}});
  EXPECT_EQ(view["default_model"]["provider_id"], builtin) << "a provider without key is fine";
  EXPECT_EQ(ai_on_disk()["default_model"]["model_id"], "deepseek-flash");
  // Model ids are compared by case, so a different spelling is an unknown model.
  EXPECT_EQ(code("set_default_ai_model",
                 {{"selection", {{"provider_id", builtin}, {"model_id", "DEEPSEEK-FLASH"}}}}),
            "417002");
  EXPECT_EQ(code("set_default_ai_model",
                 {{"selection", {{"provider_id", "x"}, {"model_id", "deepseek-flash"}}}}),
            "417002");
  // The argument in its array form.
  view = ok("set_default_ai_model", {{"selection", {"kestrovale", "deepseek-pro"}}});
  EXPECT_EQ(view["default_model"]["provider_id"], "kestrovale");
  auto missing = invoke("set_default_ai_model", {{"selection", {{"provider_id", "kestrovale"}}}});
  ASSERT_TRUE(missing.rejected());
  EXPECT_NE(missing.text().find("missing field `model_id`"), std::string::npos);

  // This text holds "deepseek-pro" as the default. After the failed change it must still be the
  // answer, so the refused selection is kept neither on disk nor in what the core reports.
  const std::string text = testing::read_file(settings_file());
  break_settings_file();
  EXPECT_EQ(code("set_default_ai_model",
                 {{"selection", {{"provider_id", "kestrovale"}, {"model_id", "deepseek-flash"}}}}),
            "417005");
  mend_settings_file(text);
  EXPECT_EQ(ok("get_ai_settings")["default_model"]["model_id"], "deepseek-pro");
}

TEST_F(ByokCommands, ResolvingAProviderForAGeneration) {
  AppCore& app = *core->core;
  auto resolve = [&](const std::string& provider, const std::string& model) {
    return app.runtime().block_on(resolve_byok_provider(app.byok(), provider, model));
  };
  auto error_of = [&](const std::string& provider, const std::string& model) {
    auto r = resolve(provider, model);
    EXPECT_FALSE(r);
    // If the provider resolves against expectation, this answers an error that no check here
    // expects, so the comparison fails as well instead of reading an error that isn't there.
    return r ? ByokError::InvalidOutput : r.error();
  };
  const std::string builtin = builtin_id(0);
  EXPECT_EQ(error_of("nope", "deepseek-flash"), ByokError::NotFound);
  // This provider has no key, yet the answer is NotFound: the model is looked up before the key.
  EXPECT_EQ(error_of(builtin, "nope"), ByokError::NotFound);
  EXPECT_EQ(error_of(builtin, "deepseek-flash"), ByokError::MissingKey);
  EXPECT_TRUE(store->calls().empty()) << "no credential_ref: the store is not asked";

  const std::string id = save_keyed("  sk-with-spaces  ", "https://a.example/v1");
  auto provider = resolve(id, "fake-model");
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->api_key(), "  sk-with-spaces  ") << "used as stored";
  EXPECT_EQ((*provider)->model_id(), "fake-model");
  EXPECT_EQ((*provider)->provider().api_base_url, "https://a.example/v1");
  // Bounded as a whole, not only between bytes: a provider that keeps its
  // connection alive with comments still ends the call (and the run).
  EXPECT_GT((*provider)->limits().total, 0ms) << "a total limit";
  EXPECT_GE((*provider)->limits().total, (*provider)->limits().idle);
  // The fingerprint holds the URL and the config with its defaults filled in, but neither the key
  // nor the model id.
  EXPECT_EQ(
      (*provider)->fingerprint(),
      R"({"config":{"max_output_tokens":null,"output_token_parameter":"max_completion_tokens","reasoning_effort":"default"},"url":"https://a.example/v1"})");

  const std::string account = *ref_of(id);
  // The length is given for the last key because a plain literal would end at the zero byte. The
  // keys are planted in the store directly, as a save refuses blank ones and those with a line
  // break.
  for (const std::string& bad :
       std::vector<std::string>{" \u3000 ", "sk\r\nX: y", "sk\n", std::string("sk\0", 3)}) {
    ASSERT_TRUE(store->set(kService, account, bad));
    EXPECT_EQ(error_of(id, "fake-model"), ByokError::MissingKey);
  }
  ASSERT_TRUE(store->remove(kService, account));
  EXPECT_EQ(error_of(id, "fake-model"), ByokError::MissingKey) << "no entry";
  // A store that can't be read is kept apart from a missing entry, so a passing failure is not
  // reported as a missing key.
  store->fail(Op::Get, store_down());
  EXPECT_EQ(error_of(id, "fake-model"), ByokError::Credentials);

  // A stored base URL that no longer passes (a file edited by hand).
  AiSettings ai = app.runtime().block_on(app.settings()->read_ai_settings());
  for (auto& p : ai.byok.providers)
    if (p.id == id) p.api_base_url = "https://a.example/chat/completions";
  ASSERT_TRUE(app.runtime().block_on(app.settings()->update_ai_settings(ai)));
  EXPECT_EQ(error_of(id, "fake-model"), ByokError::InvalidConfig);
}

}  // namespace
}  // namespace kv::byok
