/*
 * Translates between JSON and the provider records. Each reader wraps its node in a
 * JsonObjectReader, which is given the allowed keys, then takes the fields out one by one; the
 * first bad field throws and no partly filled record gets out. The writers build ordered_json,
 * which keeps insertion order, so the order of the assignments is the order of the keys in the
 * output.
 */
#include "ai_content/byok/config_json.h"

namespace kv::byok {

using nlohmann::ordered_json;

namespace {
// A missing key and an explicit null both end as nullopt; a present value must still be a string.
std::optional<std::string> optional_string(const JsonObjectReader& r, std::string_view key) {
  if (const JsonNode* v = r.optional_non_null(key)) return expect_string(*v);
  return std::nullopt;
}

// None is written as null, so the key stays in the output instead of disappearing.
ordered_json optional_json(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json models_json(const std::vector<ModelConfig>& models) {
  ordered_json a = ordered_json::array();
  for (const auto& m : models) a.push_back(to_json(m));
  return a;
}
}  // namespace

ChatMessage read_chat_message(const JsonNode& n) {
  // The false lets unknown keys pass here, unlike in the command inputs below.
  JsonObjectReader r(n, "struct ChatMessage", {"role", "content"}, false, ArrayForm{2});
  ChatMessage m;
  // expect_variant's result is cast straight to the enum, so the list must keep the order of
  // ChatRole: "assistant" is at index 1, which is ChatRole::Assistant.
  m.role = static_cast<ChatRole>(expect_variant(r.required("role"), {"user", "assistant"}));
  m.content = expect_string(r.required("content"));
  return m;
}

ModelInput read_model_input(const JsonNode& n) {
  JsonObjectReader r(n, "struct ModelInput", {"id", "name"}, /*deny_unknown=*/true, ArrayForm{2});
  return {expect_string(r.required("id")), expect_string(r.required("name"))};
}

SaveByokProviderInput read_save_provider_input(const JsonNode& n) {
  // ArrayForm gives the least number of values in the array form: 6 of the 7 keys, as only the
  // trailing "config" may be left off. A new key changes this number unless it is trailing and has
  // a default.
  JsonObjectReader r(n, "struct SaveByokProviderInput",
                     {"id", "preset_id", "name", "api_base_url", "api_key", "models", "config"},
                     /*deny_unknown=*/true, ArrayForm{6});
  SaveByokProviderInput in;
  in.id = optional_string(r, "id");
  in.preset_id = optional_string(r, "preset_id");
  in.name = expect_string(r.required("name"));
  in.api_base_url = expect_string(r.required("api_base_url"));
  in.api_key = optional_string(r, "api_key");
  // The key is required but its array may be empty, which leaves in.models empty. One bad model
  // fails the whole input.
  for (const JsonNode& item : expect_array(r.required("models"), "a sequence").items)
    in.models.push_back(read_model_input(item));
  // Without "config" the record keeps the default ProviderRequestConfig.
  if (const JsonNode* v = r.optional("config")) in.config = read_provider_request_config(*v);
  return in;
}

TestByokConnectionInput read_test_connection_input(const JsonNode& n) {
  // Only "config" may be left off the array form, so 4 of 5 values are needed.
  JsonObjectReader r(n, "struct TestByokConnectionInput",
                     {"provider_id", "api_base_url", "api_key", "model", "config"},
                     /*deny_unknown=*/true, ArrayForm{4});
  TestByokConnectionInput in;
  in.provider_id = optional_string(r, "provider_id");
  in.api_base_url = expect_string(r.required("api_base_url"));
  in.api_key = optional_string(r, "api_key");
  in.model = read_model_input(r.required("model"));
  if (const JsonNode* v = r.optional("config")) in.config = read_provider_request_config(*v);
  return in;
}

ListByokModelsInput read_list_models_input(const JsonNode& n) {
  // All 3 values are needed in the array form, even the optional ones: an unset provider id or key
  // is then given as null.
  JsonObjectReader r(n, "struct ListByokModelsInput", {"provider_id", "api_base_url", "api_key"},
                     /*deny_unknown=*/true, ArrayForm{3});
  ListByokModelsInput in;
  in.provider_id = optional_string(r, "provider_id");
  in.api_base_url = expect_string(r.required("api_base_url"));
  in.api_key = optional_string(r, "api_key");
  return in;
}

ordered_json to_json(const ChatMessage& v) {
  ordered_json j;
  j["role"] = v.role == ChatRole::User ? "user" : "assistant";
  j["content"] = v.content;
  return j;
}

ordered_json to_json(const ProviderView& v) {
  ordered_json j;
  j["id"] = v.id;
  j["preset_id"] = optional_json(v.preset_id);
  j["is_builtin"] = v.is_builtin;
  j["name"] = v.name;
  j["protocol"] = protocol_text(v.protocol);
  j["api_base_url"] = v.api_base_url;
  j["models"] = models_json(v.models);
  j["config"] = to_json(v.config);
  j["has_api_key"] = v.has_api_key;
  return j;
}

ordered_json to_json(const AiSettingsView& v) {
  ordered_json j;
  // Both branches must have the same type, so the null is spelled out as an ordered_json.
  j["default_model"] = v.default_model ? to_json(*v.default_model) : ordered_json(nullptr);
  ordered_json providers = ordered_json::array();
  for (const auto& p : v.providers) providers.push_back(to_json(p));
  // The list sits one level down, under "byok", although the struct holds it directly.
  j["byok"] = ordered_json::object();
  j["byok"]["providers"] = std::move(providers);
  return j;
}

ordered_json to_json(const ConnectionTestResult& v) {
  ordered_json j;
  j["provider_id"] = optional_json(v.provider_id);
  j["model_id"] = v.model_id;
  j["elapsed_ms"] = v.elapsed_ms;
  return j;
}

}  // namespace kv::byok
