// The "ai" records as settings.json and the commands read and write them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ai_content/byok/config_json.h"
#include "settings/ai_presets.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace kv::byok {
namespace {

// Runs JSON text through the strict parser and the record readers, then compares the values, the
// error texts and the JSON written back. Parse failures arrive as a Result and reader failures as
// a JsonReadError; read_text folds both into one error string, so a table row needs just a text
// and an expected message. The early tests call the readers directly, in object and array form,
// while the settings tests write a settings.json and go through load_settings, where a refused
// section shows up as a failed load.
template <class T, class F>
Result<T, std::string> read_text(const std::string& text, F read) {
  auto node = parse_strict_json(text);
  if (!node) return Err(node.error().message);
  try {
    return read(*node);
  } catch (const JsonReadError& e) {
    return Err(std::string(e.what()));
  }
}

// Both arguments are raw JSON text. extra_members is pasted right behind the config value, so it
// has to bring its own leading comma; config may be something other than an object, which is how
// the null case is made.
std::string provider_json(const std::string& extra_members, const std::string& config = "{}") {
  return R"({"id":"p1","name":"N","protocol":"openai_chat_completions","api_base_url":"https://a.example","models":[{"id":"m","name":"M"}],"config":)" +
         config + extra_members + "}";
}

TEST(ByokRecords, ProviderReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // The repeated protocol carries the value "x", which is no known protocol, yet the expected
  // error is the duplicate: repetition is reported ahead of the value. An empty config object is
  // enough, but leaving config out or giving null is refused. A max_output_tokens of 0 reads here,
  // although validate_provider_input turns it down later, so a stored record can hold what a save
  // would not accept.
  const Case cases[] = {
      {"minimal", provider_json(""), ""},
      {"unknown provider key ignored", provider_json(R"(,"note":"x")"), ""},
      {"config missing",
       R"({"id":"p","name":"N","protocol":"openai_chat_completions","api_base_url":"u","models":[]})",
       "missing field `config`"},
      {"key given twice", provider_json(R"(,"protocol":"x")"), "duplicate field `protocol`"},
      {"unknown protocol",
       R"({"id":"p","name":"N","protocol":"anthropic","api_base_url":"u","models":[],"config":{}})",
       "unknown variant `anthropic`, expected one of `openai_chat_completions`"},
      {"max_output_tokens 0", provider_json("", R"({"max_output_tokens":0})"), ""},
      {"max_output_tokens 1.5", provider_json("", R"({"max_output_tokens":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {"max_output_tokens parameter name",
       provider_json("", R"({"output_token_parameter":"max_output_tokens"})"),
       "unknown variant `max_output_tokens`"},
      {"effort xhigh", provider_json("", R"({"reasoning_effort":"xhigh"})"), ""},
      {"effort max", provider_json("", R"({"reasoning_effort":"max"})"), ""},
      {"effort extreme", provider_json("", R"({"reasoning_effort":"extreme"})"),
       "unknown variant `extreme`"},
      {"effort empty", provider_json("", R"({"reasoning_effort":""})"), "unknown variant ``"},
      {"config null", provider_json("", "null"),
       "invalid type: null, expected struct ProviderRequestConfig"},
      {"credential_ref a number", provider_json(R"(,"credential_ref":5)"),
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_text<ProviderConfig>(c.text, read_provider_config);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      // The expected text is searched for as a part of the message, so a row may give just the
      // piece that identifies the error.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST(ByokRecords, AbsentOptionalValuesReadAsNoneAndAreWrittenAsNull) {
  // The unknown key is accepted on reading and then lost: the JSON written below has no trace of
  // it.
  auto p = read_text<ProviderConfig>(provider_json(R"(,"note":"dropped")"), read_provider_config);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->is_builtin);
  EXPECT_FALSE(p->preset_id);
  EXPECT_FALSE(p->credential_ref);
  EXPECT_EQ(p->config, ProviderRequestConfig{});
  // The comparison is on the dumped text, so key order counts as well as content. Absent optionals
  // come out as null, while the two enum options are written with the names of their defaults.
  EXPECT_EQ(
      to_json(*p).dump(),
      R"({"id":"p1","preset_id":null,"is_builtin":false,"name":"N","protocol":"openai_chat_completions","api_base_url":"https://a.example","models":[{"id":"m","name":"M"}],"config":{"max_output_tokens":null,"output_token_parameter":"max_completion_tokens","reasoning_effort":"default"},"credential_ref":null})");
}

// In array form the position stands in for the key, also in nested records: [7,"max_tokens","low"]
// fills the limit, the parameter name and the effort of config in that order.
TEST(ByokRecords, EveryReaderTakesTheArrayForm) {
  // Values in table order; only trailing keys with a default may be left off.
  auto p = read_text<ProviderConfig>(
      R"(["p","deepseek",true,"N","openai_chat_completions","https://a",[["m","M"]],[7,"max_tokens","low"],"ref"])",
      read_provider_config);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->preset_id, "deepseek");
  EXPECT_TRUE(p->is_builtin);
  EXPECT_EQ(p->models[0], (ModelConfig{"m", "M"}));
  EXPECT_EQ(p->config.max_output_tokens, 7u);
  EXPECT_EQ(p->config.output_token_parameter, OutputTokenParameter::MaxTokens);
  EXPECT_EQ(p->config.reasoning_effort, ReasoningEffort::Low);
  EXPECT_EQ(p->credential_ref, "ref");

  struct Case {
    const char* name;
    // Readers return different record types, so the table holds them behind one signature: text
    // in, error message out, with an empty string for a successful read.
    std::function<std::string(const std::string&)> read;
    std::string text;
    std::string error;
  };
  auto reader = [](auto fn) {
    // fn is captured by copy because the returned lambda is stored in the table and called after
    // reader() has returned. The row texts have to be valid JSON, as this helper turns just the
    // reader's exceptions into text.
    return [fn](const std::string& text) {
      auto node = parse_strict_json(text);
      try {
        (void)fn(*node);
        return std::string();
      } catch (const JsonReadError& e) {
        return std::string(e.what());
      }
    };
  };
  // Array form is stricter than object form about what may be missing. A provider object without
  // credential_ref reads, but the array with 8 values is refused, because that ninth value has no
  // default to fall back on. Config needs its first value, so "[]" fails while "[null]" takes
  // defaults for the other two. The ai section [null,[[]]] is no default model, then a byok record
  // whose one value is an empty provider list.
  const Case cases[] = {
      {"config with defaults left off", reader(read_provider_request_config), "[null]", ""},
      {"config empty", reader(read_provider_request_config), "[]",
       "invalid length 0, expected struct ProviderRequestConfig with 1 element"},
      {"config too long", reader(read_provider_request_config), R"([null,"max_tokens","low",1])",
       "invalid length 4, expected struct ProviderRequestConfig with 3 elements"},
      {"model", reader(read_model_config), R"(["m","M"])", ""},
      {"model short", reader(read_model_config), R"(["m"])",
       "invalid length 1, expected struct ModelConfig with 2 elements"},
      {"provider without credential_ref", reader(read_provider_config),
       R"(["p",null,true,"N","openai_chat_completions","u",[],{}])",
       "invalid length 8, expected struct ProviderConfig with 9 elements"},
      {"selection", reader(read_model_selection), R"(["kestrovale","deepseek-pro"])", ""},
      {"ai section", reader(read_ai_settings), R"([null,[[]]])", ""},
      {"preset without config", reader(read_provider_preset),
       R"(["x","X","https://x","openai_chat_completions",[]])", ""},
      {"chat message", reader(read_chat_message), R"(["assistant","hi"])", ""},
      {"save input, config left off", reader(read_save_provider_input),
       R"([null,null,"N","https://a",null,[["m",""]]])", ""},
      {"save input, api_key left off", reader(read_save_provider_input),
       R"([null,null,"N","https://a"])",
       "invalid length 4, expected struct SaveByokProviderInput with 6 elements"},
      {"test input", reader(read_test_connection_input), R"([null,"https://a",null,["m","m"]])",
       ""},
      {"list input", reader(read_list_models_input), R"(["p","https://a",null])", ""},
      {"list input short", reader(read_list_models_input), R"(["p","https://a"])",
       "invalid length 2, expected struct ListByokModelsInput with 3 elements"},
  };
  for (const auto& c : cases) {
    const std::string error = c.read(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      // A reader that wrongly accepts the text returns "", in which the expected message cannot be
      // found, so that row fails too.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
}

// Command inputs are closed records: a misspelt key such as apiKey is an error, where a stored
// provider would ignore it. Without that, a caller's key could be dropped unnoticed.
TEST(ByokRecords, CommandInputsRefuseUnknownKeys) {
  struct Case {
    const char* name;
    std::function<void(const JsonNode&)> read;
    std::string text;
    std::string error;  // empty: reads
  };
  // Each lambda throws the record away, as these rows care just about whether the reader throws.
  // Leaving config out of the test input is fine, but an explicit null is refused: absent and null
  // are different things here. The refusal of unknown keys also reaches into nested models, as the
  // extra x shows.
  const Case cases[] = {
      {"save input", [](const JsonNode& n) { (void)read_save_provider_input(n); },
       R"({"name":"N","api_base_url":"u","models":[]})", ""},
      {"camelCase key", [](const JsonNode& n) { (void)read_save_provider_input(n); },
       R"({"name":"N","api_base_url":"u","models":[],"apiKey":"k"})", "unknown field `apiKey`"},
      {"key given twice", [](const JsonNode& n) { (void)read_save_provider_input(n); },
       R"({"name":"N","api_base_url":"u","models":[],"api_key":"a","api_key":"b"})",
       "duplicate field `api_key`"},
      {"model input extra key", [](const JsonNode& n) { (void)read_save_provider_input(n); },
       R"({"name":"N","api_base_url":"u","models":[{"id":"m","name":"","x":1}]})",
       "unknown field `x`"},
      {"model input without name", [](const JsonNode& n) { (void)read_save_provider_input(n); },
       R"({"name":"N","api_base_url":"u","models":[{"id":"m"}]})", "missing field `name`"},
      {"test input", [](const JsonNode& n) { (void)read_test_connection_input(n); },
       R"({"api_base_url":"u","model":{"id":"m","name":"m"}})", ""},
      {"test input config null", [](const JsonNode& n) { (void)read_test_connection_input(n); },
       R"({"api_base_url":"u","model":{"id":"m","name":"m"},"config":null})",
       "invalid type: null, expected struct ProviderRequestConfig"},
      {"test input extra", [](const JsonNode& n) { (void)read_test_connection_input(n); },
       R"({"api_base_url":"u","model":{"id":"m","name":"m"},"name":"x"})", "unknown field `name`"},
      {"list input base null", [](const JsonNode& n) { (void)read_list_models_input(n); },
       R"({"api_base_url":null})", "invalid type: null, expected a string"},
      {"list input extra", [](const JsonNode& n) { (void)read_list_models_input(n); },
       R"({"api_base_url":"u","model":"m"})", "unknown field `model`"},
      {"system message", [](const JsonNode& n) { (void)read_chat_message(n); },
       R"({"role":"system","content":"x"})", "unknown variant `system`"},
  };
  for (const auto& c : cases) {
    auto node = parse_strict_json(c.text);
    // Parsing has to succeed even for the row with api_key given twice. The parser lets the
    // repetition through and the record reader reports it, so a failure here means a broken row or
    // a changed parser.
    ASSERT_TRUE(node) << c.name;
    // Stays empty when nothing is thrown, which the checks below read as success.
    std::string error;
    try {
      c.read(*node);
    } catch (const JsonReadError& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
  // Absent config: the record default; the key as typed, untrimmed.
  auto in = read_text<SaveByokProviderInput>(
      R"({"id":null,"name":" N ","api_base_url":"u","api_key":" k ","models":[{"id":"m","name":""}]})",
      read_save_provider_input);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->config, ProviderRequestConfig{});
  // The spaces survive reading, for the key as for the name; trimming the name is left to
  // validate_provider_input.
  EXPECT_EQ(in->api_key, " k ");
  EXPECT_FALSE(in->id);
}

// The provider view ends in has_api_key where the stored record has credential_ref, so the answer
// tells that a key exists without giving its reference.
TEST(ByokRecords, ViewsAndAnswersAreWrittenInTableOrder) {
  ProviderView v;
  v.id = "p";
  v.name = "N";
  v.api_base_url = "https://a";
  v.models = {{"m", "M"}};
  v.config.max_output_tokens = 5;
  v.has_api_key = true;
  AiSettingsView view;
  view.providers = {v};
  EXPECT_EQ(
      to_json(view).dump(),
      R"({"default_model":null,"byok":{"providers":[{"id":"p","preset_id":null,"is_builtin":false,"name":"N","protocol":"openai_chat_completions","api_base_url":"https://a","models":[{"id":"m","name":"M"}],"config":{"max_output_tokens":5,"output_token_parameter":"max_completion_tokens","reasoning_effort":"default"},"has_api_key":true}]}})");
  // A test of a connection may have no stored provider behind it; provider_id is then written as
  // null and the key is not left out.
  EXPECT_EQ(to_json(ConnectionTestResult{std::nullopt, "m", 12}).dump(),
            R"({"provider_id":null,"model_id":"m","elapsed_ms":12})");
  EXPECT_EQ(to_json(ChatMessage{ChatRole::Assistant, "x"}).dump(),
            R"({"role":"assistant","content":"x"})");
}

// On a real settings.json: sections as stored, never repaired or refilled.
TEST(ByokRecords, SettingsFileSectionsAreTakenAsStored) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  // An ofstream does not create directories, so the data directory has to exist before the first
  // write.
  std::filesystem::create_directories(data);
  // Opening the stream truncates the old file, and the temporary stream closes at the end of the
  // statement, so the next load sees the complete new text. The other sections stay fixed; just
  // the ai value changes between steps.
  auto write = [&](const std::string& ai) {
    std::ofstream(data / "settings.json")
        << R"({"schema_version":6,"general":{"auto_start_enabled":false},"model":{"model_root":"/m","default_asr_model_id":"x"},"mcp":{"enabled":false},"ai":)"
        << ai << "}";
  };
  // Loads the file anew at each call, so what comes back is what was last written. An empty
  // optional means that the load as a whole failed.
  auto ai_of = [&]() -> std::optional<AiSettings> {
    auto m = load_settings(data, false, dir.path() / "docs");
    if (!m) return std::nullopt;
    return (*m)->settings_snapshot_blocking().ai;
  };

  write(R"({"byok":{"providers":[]}})");
  auto empty = ai_of();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->byok.providers.empty()) << "the presets are not added back";
  EXPECT_FALSE(empty->default_model);

  // Unknown keys sit at two levels here, x in the selection and extra in the section, and neither
  // stops the load. The default model names a provider that is not in the list and the preset id
  // is unknown; both are kept, since reading checks form and leaves meaning to the validation
  // rules.
  write(
      R"({"default_model":{"provider_id":"kestrovale","model_id":"deepseek-flash","x":1},"extra":true,"byok":{"providers":[)" +
      provider_json(R"(,"is_builtin":true,"preset_id":"nope")") + "]}}");
  auto stored = ai_of();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->default_model, (ModelSelection{"kestrovale", "deepseek-flash"}));
  ASSERT_EQ(stored->byok.providers.size(), 1u);
  EXPECT_EQ(stored->byok.providers[0].preset_id, "nope") << "not checked on reading";
  EXPECT_TRUE(stored->byok.providers[0].is_builtin);

  // A null byok is not taken as an empty one: it makes load_settings fail, and the section is not
  // replaced by defaults.
  write(R"({"byok":null})");
  EXPECT_FALSE(ai_of());
  // The array form works from the file as well, and forms can be mixed: the outer record is an
  // array, the byok record inside it an object.
  write(R"([null,{"providers":[]}])");
  auto arrayed = ai_of();
  ASSERT_TRUE(arrayed);
  EXPECT_TRUE(arrayed->byok.providers.empty());
}

// Null is accepted in the file for a key that has a default and gives that default, which is more
// lenient than the null config that the readers refuse above.
TEST(ByokRecords, NullsForKeysWithDefaultsInTheSettingsFileReadAsAbsent) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  struct Case {
    const char* name;
    std::string provider;
  };
  // max_output_tokens in the last row is an ordinary null: it is optional and has no default value
  // to take.
  const Case cases[] = {
      {"is_builtin", provider_json(R"(,"is_builtin":null)")},
      {"output_token_parameter", provider_json("", R"({"output_token_parameter":null})")},
      {"reasoning_effort", provider_json("", R"({"reasoning_effort":null})")},
      {"all three", provider_json(R"(,"is_builtin":null)",
                                  R"({"max_output_tokens":null,"output_token_parameter":null,"reasoning_effort":null})")},
  };
  for (const Case& c : cases) {
    // Puts the case name on failures further down, whose own messages do not tell which row was
    // running.
    SCOPED_TRACE(c.name);
    // The temporary stream is flushed and closed at the semicolon, before load_settings opens the
    // same path.
    std::ofstream(data / "settings.json")
        << R"({"schema_version":6,"general":{"auto_start_enabled":false},"model":{"model_root":"/m","default_asr_model_id":"x"},"mcp":{"enabled":false},"ai":{"byok":{"providers":[)"
        << c.provider << "]}}}";
    auto loaded = load_settings(data, false, dir.path() / "docs");
    ASSERT_TRUE(loaded) << loaded.error().debug();
    // Keeps the section in a local object, because p below is a reference into its provider list
    // and needs that list to stay alive.
    const AiSettings ai = (*loaded)->settings_snapshot_blocking().ai;
    ASSERT_EQ(ai.byok.providers.size(), 1u);
    const ProviderConfig& p = ai.byok.providers[0];
    EXPECT_FALSE(p.is_builtin);
    EXPECT_EQ(p.config.output_token_parameter, OutputTokenParameter::MaxCompletionTokens);
    EXPECT_EQ(p.config.reasoning_effort, ReasoningEffort::Default);
    // Written back with the values they stand for.
    const auto written = to_json(p);
    EXPECT_EQ(written["is_builtin"], false);
    EXPECT_EQ(written["config"].dump(),
              R"({"max_output_tokens":null,"output_token_parameter":"max_completion_tokens","reasoning_effort":"default"})");
  }
}

}  // namespace
}  // namespace kv::byok
