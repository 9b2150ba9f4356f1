// The pure rules of configured providers: base URLs, input checks, presets,
// the default model, the model list, the request body and the reply rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_content/byok/byok_chat_provider.h"
#include "ai_content/byok/chat_completions.h"
#include "ai_content/byok/config_json.h"
#include "ai_content/byok/key_store.h"
#include "ai_content/byok/models.h"
#include "ai_content/byok/validation.h"
#include "settings/ai_presets.h"

namespace kv::byok {
namespace {

// Calls the rule functions directly with tables of inputs and expected outcomes, with no
// connection or key store behind them. On the way in, a typed base URL and a save input are
// checked and turned into a stored provider; from there the tests follow it into views, the
// default model choice and the chat provider that shapes requests and reads replies. Small
// builders supply valid starting records, and the rows change one thing at a time or give the raw
// text, so a failing row points at one rule.
TEST(ByokRules, BaseUrlNormalisation) {
  struct Row {
    std::string in;
    std::optional<std::string> out;  // none: InvalidConfig
  };
  const Row rows[] = {
      {"  HTTPS://API.Example.COM:443/v1///  ", "https://api.example.com/v1"},
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"http://localhost:11434/v1/", "http://localhost:11434/v1"},
      {"http://127.0.0.1:80/a/./b/../c", "http://127.0.0.1/a/c"},
      {"\u3000https://a.example/v1\u00A0", "https://a.example/v1"},
      {"http:host", "http://host"},
      {"https://例え.jp/v1", "https://xn--r8jz45g.jp/v1"},
      {"https://a.example/v1/CHAT/COMPLETIONS", "https://a.example/v1/CHAT/COMPLETIONS"},
      {"https://a.example/%5C", "https://a.example/%5C"},
      {"https://a.example/v1/chat/completions", std::nullopt},
      {"https://a.example/v1/chat/completions/", std::nullopt},
      {"https://a.example/chat/completions//", std::nullopt},
      {"https://user@a.example", std::nullopt},
      {"https://user:pw@a.example", std::nullopt},
      {"https://:pw@a.example", std::nullopt},
      {"https://@a.example", std::nullopt},
      {"https://a.example/v1?x=1", std::nullopt},
      {"https://a.example/v1?", std::nullopt},
      {"https://a.example/v1#f", std::nullopt},
      {"https://a.example/v1#", std::nullopt},
      {"a.example/v1", std::nullopt},
      {"//a.example", std::nullopt},
      {"ftp://a.example", std::nullopt},
      {"file:///etc", std::nullopt},
      {"ws://a.example", std::nullopt},
      {"https://a.example/%7Bx", std::nullopt},
      {"https://a.example/%3c", std::nullopt},
      {"https://a.example/%7d", std::nullopt},
      {"https://a.example/%3E", std::nullopt},
      {"https://a.example/<", std::nullopt},
      {"https://a.example/>", std::nullopt},
      {"https://a.example/{", std::nullopt},
      {"https://a.example/}", std::nullopt},
      {"https://a.example\\v1", std::nullopt},
      {"https://a.ex\tample", std::nullopt},
      {"https://a.example/\x7F", std::nullopt},
      {"https://a.exa\u0085mple/", std::nullopt},
      {"https://a.example/\u0085", "https://a.example"},  // U+0085 is white space at the end
      {"", std::nullopt},
      {"///", std::nullopt},
      {"https://", std::nullopt},
      {"https://a b.example", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://a.example:99999", std::nullopt},
      {"https://a.example/\xFF", std::nullopt},
  };
  for (const auto& r : rows) {
    auto out = normalize_api_base_url(r.in);
    if (r.out) {
      ASSERT_TRUE(out) << r.in;
      EXPECT_EQ(*out, *r.out) << r.in;
    } else {
      // The message may read *out because it is built just when the assertion fails, that is, when
      // there is a value.
      ASSERT_FALSE(out) << r.in << " -> " << *out;
      EXPECT_EQ(out.error(), ByokError::InvalidConfig);
    }
  }
}

// Valid as it stands, so a row that expects a refusal fails for its own change. The trailing slash
// on the URL is there to be normalised away.
SaveByokProviderInput good_input() {
  SaveByokProviderInput in;
  in.name = "My provider";
  in.api_base_url = "https://a.example/v1/";
  in.models = {{"m1", "Model one"}};
  return in;
}

// Its flag, credential reference, name and URL differ from what a new provider made from
// good_input() would have. That lets the edit test tell which fields come from the stored record
// and which from the input.
ProviderConfig stored_provider(std::optional<std::string> preset) {
  ProviderConfig p;
  p.id = "0190a0a0-0000-7000-8000-000000000001";
  p.preset_id = std::move(preset);
  p.is_builtin = true;
  p.name = "Old";
  p.api_base_url = "https://old.example";
  p.models = {{"x", "X"}};
  p.credential_ref = "ref-1";
  return p;
}

TEST(ByokRules, ProviderInputValidation) {
  struct Row {
    const char* name;
    std::function<void(SaveByokProviderInput&)> change;
    std::optional<std::string> existing_preset;
    // Kept apart from existing_preset because an edit of a provider without a preset is a
    // different case from a new provider: in both the preset is empty, yet naming "openai" is
    // refused in the first and accepted in the second.
    bool has_existing = false;
    bool ok;
  };
  using In = SaveByokProviderInput;
  // Model ids are refused when they have outer white space, while a key may have it. A line break
  // in a key is refused even at its end, where trimming would have removed it. Ids repeat just on
  // an exact match, so m1 and M1 may stand together. On an edit the preset may be left out or
  // repeated, not changed, and it has to be a known one still: "gone" fails although the input
  // does not mention it.
  const Row rows[] = {
      {"good", [](In&) {}, {}, false, true},
      {"blank name", [](In& i) { i.name = " \u3000\t"; }, {}, false, false},
      {"no models", [](In& i) { i.models.clear(); }, {}, false, false},
      {"model id with a leading space", [](In& i) { i.models[0].id = " m"; }, {}, false, false},
      {"model id with a trailing tab", [](In& i) { i.models[0].id = "m\t"; }, {}, false, false},
      {"blank model id", [](In& i) { i.models[0].id = "  "; }, {}, false, false},
      {"repeated model id",
       [](In& i) {
         i.models.push_back({"m1", ""});
       },
       {},
       false,
       false},
      {"ids differing in case",
       [](In& i) {
         i.models.push_back({"M1", ""});
       },
       {},
       false,
       true},
      {"limit 0", [](In& i) { i.config.max_output_tokens = 0; }, {}, false, false},
      {"limit 1", [](In& i) { i.config.max_output_tokens = 1; }, {}, false, true},
      {"key with an inner line feed", [](In& i) { i.api_key = "ab\ncd"; }, {}, false, false},
      {"key with a carriage return", [](In& i) { i.api_key = "abcd\r"; }, {}, false, false},
      {"blank key", [](In& i) { i.api_key = " \u3000"; }, {}, false, false},
      {"empty key", [](In& i) { i.api_key = ""; }, {}, false, false},
      {"key with surrounding spaces", [](In& i) { i.api_key = "  sk-1  "; }, {}, false, true},
      {"refused base URL",
       [](In& i) { i.api_base_url = "https://a/chat/completions"; },
       {},
       false,
       false},
      {"new with preset openai", [](In& i) { i.preset_id = "openai"; }, {}, false, true},
      {"new with an unknown preset", [](In& i) { i.preset_id = "OpenAI"; }, {}, false, false},
      {"edit keeps the preset", [](In&) {}, "deepseek", true, true},
      {"edit names the same preset", [](In& i) { i.preset_id = "deepseek"; }, "deepseek", true,
       true},
      {"edit names another preset", [](In& i) { i.preset_id = "openai"; }, "deepseek", true, false},
      {"edit of a user provider with a preset",
       [](In& i) { i.preset_id = "openai"; },
       {},
       true,
       false},
      {"edit keeps a preset no longer known", [](In&) {}, "gone", true, false},
  };
  for (const auto& r : rows) {
    // A fresh input per row keeps one row's change from reaching the next.
    SaveByokProviderInput in = good_input();
    r.change(in);
    std::optional<ProviderConfig> existing;
    // An empty optional asks for the rules of a new provider, a filled one for those of an edit.
    if (r.has_existing) existing = stored_provider(r.existing_preset);
    auto out = validate_provider_input(in, existing);
    EXPECT_EQ(out.ok(), r.ok) << r.name;
    if (!out.ok()) {
      EXPECT_EQ(out.error(), ByokError::InvalidConfig) << r.name;
    }
  }
}

TEST(ByokRules, ValidatedProviderFields) {
  SaveByokProviderInput in = good_input();
  in.name = "  Named  ";
  // The blank name of "b" is to fall back to the id, and " Alpha " is to be trimmed. "b" stands
  // ahead of "a" to show that the user's order is kept; parse_model_list, in contrast, sorts.
  in.models = {{"b", "  "}, {"a", " Alpha "}};
  in.config.reasoning_effort = ReasoningEffort::High;
  in.api_key = "secret";
  auto fresh = validate_provider_input(in, std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id.size(), 36u);
  // A UUID is 36 characters with its dashes, and the version digit follows the second dash: 8 + 1
  // + 4 + 1 = index 14. A 7 marks the time-ordered version.
  EXPECT_EQ(fresh->id[14], '7');
  EXPECT_FALSE(fresh->is_builtin);
  // The input did carry a key, yet no reference is set: validation checks the key but gives the
  // record no credential_ref for it.
  EXPECT_FALSE(fresh->credential_ref);
  EXPECT_FALSE(fresh->preset_id);
  EXPECT_EQ(fresh->name, "Named");
  EXPECT_EQ(fresh->api_base_url, "https://a.example/v1");
  EXPECT_EQ(fresh->models, (std::vector<ModelConfig>{{"b", "b"}, {"a", "Alpha"}}));
  EXPECT_EQ(fresh->config.reasoning_effort, ReasoningEffort::High);
  // The same input validated again gets another id, so an id does not depend on the content.
  EXPECT_NE(validate_provider_input(in, std::nullopt)->id, fresh->id);

  // The same input applied to a stored record: id, built-in flag, credential reference and preset
  // come from the record, although the input names none of them.
  auto edited = validate_provider_input(in, stored_provider("deepseek"));
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->id, "0190a0a0-0000-7000-8000-000000000001");
  EXPECT_TRUE(edited->is_builtin);
  EXPECT_EQ(edited->credential_ref, "ref-1");
  EXPECT_EQ(edited->preset_id, "deepseek");
}

TEST(ByokRules, DefaultModelStaysOnlyWhileItExists) {
  AiSettings ai;
  ProviderConfig p = stored_provider(std::nullopt);
  p.models = {{"m", "M"}};
  ai.byok.providers = {p};
  struct Row {
    ModelSelection selection;
    bool kept;
  };
  // The vendor's own models are accepted without an entry in the provider list; for other
  // providers both the provider and the model have to be found there. The comparison is exact and
  // by id: with a model {"m","M"}, selecting "M" is dropped, because that is its name.
  const Row rows[] = {
      {{"kestrovale", "deepseek-pro"}, true},
      {{"kestrovale", "deepseek-flash"}, true},
      {{"kestrovale", "deepseek-max"}, false},
      {{"Kestrovale", "deepseek-pro"}, false},
      {{p.id, "m"}, true},
      {{p.id, "M"}, false},
      {{p.id, "gone"}, false},
      {{"another", "m"}, false},
  };
  for (const auto& r : rows) {
    // The rule clears the selection in place, so each row works on its own copy.
    AiSettings copy = ai;
    copy.default_model = r.selection;
    drop_invalid_default_model(copy);
    EXPECT_EQ(copy.default_model.has_value(), r.kept)
        << r.selection.provider_id << "/" << r.selection.model_id;
  }
  AiSettings none;
  none.default_model = ModelSelection{"kestrovale", "deepseek-pro"};
  drop_invalid_default_model(none);
  EXPECT_TRUE(none.default_model) << "the vendor's models need no provider";
}

TEST(ByokRules, ViewsHideTheCredential) {
  ProviderConfig p = stored_provider("openai");
  // provider_view is told whether a key exists, while provider_views below works it out from the
  // presence of credential_ref in each record.
  ProviderView v = provider_view(p, true);
  EXPECT_EQ(v.id, p.id);
  EXPECT_TRUE(v.has_api_key);
  const std::string json = to_json(v).dump();
  EXPECT_EQ(json.find("ref-1"), std::string::npos);
  // Looks for the key name as well as the value, so a reference written as null would also be
  // caught.
  EXPECT_EQ(json.find("credential"), std::string::npos);
  p.credential_ref.reset();
  auto views = provider_views({stored_provider("openai"), p});
  EXPECT_TRUE(views[0].has_api_key);
  EXPECT_FALSE(views[1].has_api_key);
}

TEST(ByokRules, PresetsAndTheirList) {
  auto presets = bundled_byok_presets();
  ASSERT_EQ(presets.size(), 2u);
  for (const auto& p : presets) {
    auto normal = normalize_api_base_url(p.api_base_url);
    ASSERT_TRUE(normal) << p.id;
    // Normalising has to leave a preset's URL unchanged. Otherwise a provider saved from a preset
    // would hold a URL that differs from the preset's own.
    EXPECT_EQ(*normal, p.api_base_url) << "presets are stored normalised";
    // rfind with position 0 can match just at the start, which makes this a prefix test.
    EXPECT_EQ(p.api_base_url.rfind("https://", 0), 0u);
  }
  EXPECT_EQ(presets[1].api_base_url.substr(presets[1].api_base_url.size() - 3), "/v1");
  // The order differs from that of a stored provider: here api_base_url stands before protocol.
  // This preset also names max_tokens, where the record default is max_completion_tokens.
  EXPECT_EQ(
      to_json(presets[0]).dump(),
      R"({"id":"deepseek","name":"DeepSeek","api_base_url":")" + presets[0].api_base_url +
          R"(","protocol":"openai_chat_completions","models":[{"id":"deepseek-flash","name":"DeepSeek Flash"}],"config":{"max_output_tokens":null,"output_token_parameter":"max_tokens","reasoning_effort":"default"}})");
}

TEST(ByokRules, ModelListReplies) {
  struct Row {
    const char* name;
    std::string body;
    // An empty list is a valid answer and differs from no list: {"data":[]} succeeds with zero
    // models.
    std::optional<std::vector<std::string>> ids;  // none: Protocol
  };
  // Ids are trimmed first, then blank ones and repeats go, then the rest is sorted by bytes: "
  // beta ", "beta", "", "  ", "Alpha", "alpha" leave Alpha, alpha, beta. Byte order puts m10
  // before m9, since '1' is below '9', and é after z, since its first byte is 0xC3. A blank id is
  // just skipped, but a missing or non-string id makes the whole reply a Protocol error.
  const Row rows[] = {
      {"empty data", R"({"data":[]})", std::vector<std::string>{}},
      {"trimmed, deduplicated, sorted",
       R"({"object":"list","data":[{"id":" beta "},{"id":"beta"},{"id":""},{"id":"  "},{"id":"Alpha"},{"id":"alpha","owned_by":"x"}]})",
       std::vector<std::string>{"Alpha", "alpha", "beta"}},
      {"bytes order",
       R"({"data":[{"id":"m10"},{"id":"m9"},{"id":"m"},{"id":"\u00e9"},{"id":"z"},{"id":"\u3000x\u00a0"}]})",
       std::vector<std::string>{"m", "m10", "m9", "x", "z", "\u00e9"}},
      {"no data", R"({"models":[]})", std::nullopt},
      {"data null", R"({"data":null})", std::nullopt},
      {"data an object", R"({"data":{}})", std::nullopt},
      {"entry without id", R"({"data":[{"name":"x"}]})", std::nullopt},
      {"id a number", R"({"data":[{"id":5}]})", std::nullopt},
      {"id null", R"({"data":[{"id":null}]})", std::nullopt},
      {"data twice", R"({"data":[],"data":[]})", std::nullopt},
      {"id twice", R"({"data":[{"id":"a","id":"b"}]})", std::nullopt},
      {"text after the value", R"({"data":[]} x)", std::nullopt},
      {"white space around", " \n{\"data\":[]}\n ", std::vector<std::string>{}},
      {"not JSON", "<html>", std::nullopt},
      {"an array", "[]", std::nullopt},
      {"too deep", std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  for (const auto& r : rows) {
    auto out = parse_model_list(r.body);
    if (!r.ids) {
      ASSERT_FALSE(out) << r.name;
      EXPECT_EQ(out.error(), ByokError::Protocol) << r.name;
      continue;
    }
    ASSERT_TRUE(out) << r.name;
    std::vector<std::string> ids;
    for (const auto& m : *out) {
      ids.push_back(m.id);
      // The list reply supplies ids alone, so the id also serves as the display name.
      EXPECT_EQ(m.name, m.id);
    }
    EXPECT_EQ(ids, *r.ids) << r.name;
  }
}

// Builds a chat provider with one model whose id and name are the same text. The fixed id, name
// and URL are what the reply and fingerprint tests compare with.
ByokChatProvider provider_with(ProviderRequestConfig config, std::string model = "m") {
  ProviderConfig p;
  p.id = "pid";
  p.name = "Provider";
  p.api_base_url = "https://a.example/v1";
  p.models = {{model, model}};
  p.config = config;
  return ByokChatProvider(p, model, model, "key");
}

TEST(ByokRules, RequestBody) {
  std::vector<ChatMessage> messages = {{ChatRole::User, "hi \"there\""},
                                       {ChatRole::Assistant, "答"}};
  // With a default config neither a token limit nor an effort is sent, which leaves both to the
  // service. The system prompt becomes the first message and the chat follows in order. Keys come
  // out alphabetically, in contrast to the table order of the stored records.
  auto plain = build_chat_request_body("sys", messages, provider_with({}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(
      *plain,
      R"({"messages":[{"content":"sys","role":"system"},{"content":"hi \"there\"","role":"user"},{"content":"答","role":"assistant"}],"model":"m","stream":true})");

  ProviderRequestConfig limited;
  // A limit of 0 is still sent: the body depends on whether a limit is set, not on its size.
  // Likewise the effort None is sent as "none", while Default leaves the key out. An empty system
  // prompt still produces its message.
  limited.max_output_tokens = 0;
  limited.output_token_parameter = OutputTokenParameter::MaxTokens;
  limited.reasoning_effort = ReasoningEffort::None;
  auto body = build_chat_request_body("", {}, provider_with(limited));
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"({"max_tokens":0,"messages":[{"content":"","role":"system"}],"model":"m","reasoning_effort":"none","stream":true})");

  // The same limit now goes under the other key, so one body carries one of the two parameter
  // names.
  limited.output_token_parameter = OutputTokenParameter::MaxCompletionTokens;
  limited.max_output_tokens = 4096;
  limited.reasoning_effort = ReasoningEffort::Xhigh;
  body = build_chat_request_body("s", {}, provider_with(limited));
  EXPECT_EQ(
      *body,
      R"({"max_completion_tokens":4096,"messages":[{"content":"s","role":"system"}],"model":"m","reasoning_effort":"xhigh","stream":true})");
}

TEST(ByokRules, StatusesTransportAndFinishReasons) {
  // The redirects listed count as Protocol errors, like 400, 404, 405 and 422. A timeout (408),
  // payment required (402), the 5xx rows and even an informational 100 fall to Network, so a
  // client error is not automatically a Protocol one.
  const std::pair<int, ByokError> statuses[] = {
      {401, ByokError::Authentication}, {403, ByokError::Permission}, {429, ByokError::RateLimit},
      {300, ByokError::Protocol},       {301, ByokError::Protocol},   {302, ByokError::Protocol},
      {399, ByokError::Protocol},       {400, ByokError::Protocol},   {404, ByokError::Protocol},
      {405, ByokError::Protocol},       {422, ByokError::Protocol},   {100, ByokError::Network},
      {402, ByokError::Network},        {408, ByokError::Network},    {500, ByokError::Network},
      {502, ByokError::Network},        {503, ByokError::Network},
  };
  for (auto [status, error] : statuses) EXPECT_EQ(byok_status_error(status), error) << status;

  using nlohmann::json;
  struct Reason {
    json choice;
    bool finished;
    std::optional<ByokError> error;
  };
  // finished and error are separate answers. "stop" and the unhandled "tool_calls" end the reply
  // without an error, while "length" ends it with one. An empty, null, non-string or missing
  // reason means that the reply is still going on, and so does a choice that is not an object.
  const Reason reasons[] = {
      {json{{"finish_reason", "length"}}, true, ByokError::OutputTruncated},
      {json{{"finish_reason", "content_filter"}}, true, ByokError::InvalidOutput},
      {json{{"finish_reason", "aborted"}}, true, ByokError::Network},
      {json{{"finish_reason", "insufficient_system_resource"}}, true, ByokError::Network},
      {json{{"finish_reason", "stop"}}, true, std::nullopt},
      {json{{"finish_reason", "tool_calls"}}, true, std::nullopt},
      {json{{"finish_reason", ""}}, false, std::nullopt},
      {json{{"finish_reason", nullptr}}, false, std::nullopt},
      {json{{"finish_reason", 1}}, false, std::nullopt},
      {json::object(), false, std::nullopt},
      {json::array(), false, std::nullopt},
  };
  for (const auto& r : reasons) {
    auto got = finish_reason_error(r.choice);
    EXPECT_EQ(got.finished, r.finished) << r.choice.dump();
    EXPECT_EQ(got.error, r.error) << r.choice.dump();
  }
}

TEST(ByokRules, EventStreamContentTypes) {
  // The value is compared as sent, after leading blanks, and in its exact case. A byte outside
  // printable ASCII refuses the value even when it comes after a matching beginning, as in the
  // rows ending in \xC3\xA9 and \x01.
  const std::pair<std::string, bool> rows[] = {
      {"text/event-stream", true},
      {"text/event-stream; charset=utf-8", true},
      {"  \ttext/event-stream", true},
      {"text/event-streamer", true},  // "begins with"
      {"TEXT/EVENT-STREAM", false},
      {"Text/event-stream", false},
      {"application/json", false},
      {"", false},
      {"text/event-stream; x=\xC3\xA9", false},
      {"text/event-stream\x01", false},
      {"x text/event-stream", false},
  };
  for (const auto& [value, stream] : rows) EXPECT_EQ(is_event_stream_type(value), stream) << value;
}

TEST(ByokRules, WholeReplies) {
  auto p = provider_with({});
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> text;  // none: an error
    ByokError error = ByokError::Protocol;
    // The default is the model that provider_with sets, which is expected whenever the reply names
    // no model or a blank one; just the first row has the service's own name.
    std::string model = "m";
  };
  // Content that is a string wins even when empty, so "" hides the refusal beside it; the refusal
  // text is used when content is null. A finish reason of "length" or "content_filter" fails the
  // reply although there is text, so a cut-off answer is not passed on as a complete one. A reply
  // without a finish reason is accepted.
  const Row rows[] = {
      {"content", R"({"model":"real","choices":[{"message":{"content":"hi"}}]})", "hi",
       ByokError::Protocol, "real"},
      {"refusal when content is null",
       R"({"choices":[{"message":{"content":null,"refusal":"no"}}]})", "no"},
      {"empty content", R"({"choices":[{"message":{"content":"","refusal":"no"}}]})", ""},
      {"blank model", R"({"model":"  ","choices":[{"message":{"content":"x"}}]})", "x"},
      {"error key not looked at", R"({"error":{},"choices":[{"message":{"content":"x"}}]})", "x"},
      {"no choices", R"({"model":"m"})", std::nullopt},
      {"empty choices", R"({"choices":[]})", std::nullopt},
      {"no message", R"({"choices":[{"text":"x"}]})", std::nullopt},
      {"no text", R"({"choices":[{"message":{"content":5}}]})", std::nullopt},
      {"length", R"({"choices":[{"finish_reason":"length","message":{"content":"x"}}]})",
       std::nullopt, ByokError::OutputTruncated},
      {"content filter",
       R"({"choices":[{"finish_reason":"content_filter","message":{"content":"x"}}]})",
       std::nullopt, ByokError::InvalidOutput},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& r : rows) {
    auto out = parse_chat_completion(r.body, p);
    if (!r.text) {
      ASSERT_FALSE(out) << r.name;
      EXPECT_EQ(out.error(), r.error) << r.name;
      // A refused reply has no value, so the field checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(out) << r.name;
    EXPECT_EQ(out->text, *r.text) << r.name;
    EXPECT_EQ(out->model, r.model) << r.name;
    EXPECT_EQ(out->provider_id, "pid");
    EXPECT_EQ(out->provider_name, "Provider");
  }
}

TEST(ByokRules, FingerprintAndSystemPrompt) {
  ProviderRequestConfig c;
  c.max_output_tokens = 10;
  // The fingerprint is compact JSON with sorted keys, which makes equal settings give equal text,
  // and a plain string comparison is enough.
  auto a = provider_with(c, "one");
  EXPECT_EQ(
      a.fingerprint(),
      R"({"config":{"max_output_tokens":10,"output_token_parameter":"max_completion_tokens","reasoning_effort":"default"},"url":"https://a.example/v1"})");
  // The model, name and key are not part of it; the request options and the URL are.
  EXPECT_EQ(provider_with(c, "two").fingerprint(), a.fingerprint());
  c.reasoning_effort = ReasoningEffort::Low;
  EXPECT_NE(provider_with(c, "one").fingerprint(), a.fingerprint());
  // A copy of a's own record with just the URL changed, so a different fingerprint can come from
  // nothing else.
  ProviderConfig moved = a.provider();
  moved.api_base_url = "https://b.example";
  EXPECT_NE(provider_fingerprint(moved), a.fingerprint());

  // The size is in bytes, not characters, and the text uses CRLF line ends. An editor or checkout
  // that converts line ends or re-encodes the source would change the prompt, and these checks
  // would show it.
  EXPECT_EQ(kByokSystemPrompt.size(), 484u);
  EXPECT_EQ(kByokSystemPrompt.substr(kByokSystemPrompt.size() - 2), "\r\n");
  EXPECT_NE(kByokSystemPrompt.find("。\r\n\r\n转写原文"), std::string_view::npos);
}

TEST(ByokRules, KeyLengthInUtf16Units) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  // Five bytes of UTF-8 but two units, as both characters lie in the basic plane. The emoji below
  // is one character of four bytes and counts two.
  EXPECT_EQ(utf16_length("é日"), 2u);
  EXPECT_EQ(utf16_length("😀"), 2u);
  EXPECT_EQ(byok_credential_service(), "com.kestrovale.desktop.byok");
}

TEST(ByokRules, StoredKeysFitForAHeader) {
  // Outer spaces do not make a stored key unusable, which matches what validate_provider_input
  // accepts on saving.
  EXPECT_TRUE(usable_stored_key(" sk-1 "));
  EXPECT_FALSE(usable_stored_key(" \u3000 "));
  EXPECT_FALSE(usable_stored_key("sk\r\n1"));
  EXPECT_FALSE(usable_stored_key("sk\n"));
  // The length is given because a string built from the literal alone would stop at the NUL and
  // test "sk" instead of the four bytes.
  EXPECT_FALSE(usable_stored_key(std::string("sk\0x", 4)));
}

}  // namespace
}  // namespace kv::byok
