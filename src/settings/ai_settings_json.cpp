/*
 * Converts the AI settings records from parsed JSON nodes and back to ordered JSON. Reading goes
 * top down: each reader opens its object with a list of known keys, checks the fields one by one
 * and hands nested nodes to the reader of that record. Writing mirrors this with one to_json per
 * record, which puts out absent optionals as null. The enum texts appear on both sides, so a new
 * value must be added to the reader and the writer together.
 */
#include "settings/ai_settings_json.h"

namespace kv::byok {

using nlohmann::ordered_json;

namespace {
// Gives nullopt when the reader yields no node for the key; a node that is present must be a
// string.
std::optional<std::string> optional_string(const JsonObjectReader& r, std::string_view key) {
  if (const JsonNode* v = r.optional_non_null(key)) return expect_string(*v);
  return std::nullopt;
}

ProviderProtocol read_protocol(const JsonNode& n) {
  // Called for its check alone: with one accepted text there is one possible result, so the
  // returned position is not needed.
  expect_variant(n, {"openai_chat_completions"});
  return ProviderProtocol::OpenaiChatCompletions;
}

std::vector<ModelConfig> read_models(const JsonNode& n) {
  std::vector<ModelConfig> out;
  for (const JsonNode& item : expect_array(n, "a sequence").items)
    out.push_back(read_model_config(item));
  return out;
}

ordered_json optional_json(const std::optional<std::string>& v) {
  // Both branches are wrapped in ordered_json because a string and nullptr have no common type for
  // the conditional.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json models_json(const std::vector<ModelConfig>& models) {
  // Starts as an explicit array so that an empty list is written as [], not as the null of a
  // default-constructed value, which read_models could not take as a sequence.
  ordered_json a = ordered_json::array();
  for (const auto& m : models) a.push_back(to_json(m));
  return a;
}
}  // namespace

// The argument is ignored while the enum has a single value; a second protocol needs a real choice
// here and in read_protocol.
const char* protocol_text(ProviderProtocol) { return "openai_chat_completions"; }

const char* output_token_parameter_text(OutputTokenParameter p) {
  return p == OutputTokenParameter::MaxTokens ? "max_tokens" : "max_completion_tokens";
}

const char* reasoning_effort_text(ReasoningEffort e) {
  // Indexed by the enumerator's number, so the order must follow ReasoningEffort: Xhigh is 6 and
  // picks "xhigh". A value added to the enum needs its text at the same position.
  static constexpr const char* kNames[] = {"default", "none", "minimal", "low",
                                           "medium",  "high", "xhigh",   "max"};
  return kNames[static_cast<int>(e)];
}

ModelConfig read_model_config(const JsonNode& n) {
  JsonObjectReader r(n, "struct ModelConfig", {"id", "name"}, /*deny_unknown=*/true, ArrayForm{2});
  // Braced initialisation evaluates left to right, so a bad id is reported before a bad name.
  return {expect_string(r.required("id")), expect_string(r.required("name"))};
}

ProviderRequestConfig read_provider_request_config(const JsonNode& n) {
  JsonObjectReader r(n, "struct ProviderRequestConfig",
                     {"max_output_tokens", "output_token_parameter", "reasoning_effort"},
                     /*deny_unknown=*/true, ArrayForm{1});
  // Starts from the record's defaults; a field for which no node is returned keeps its default, so
  // an empty object means no limit, "max_completion_tokens" and "default".
  ProviderRequestConfig c;
  if (const JsonNode* v = r.optional_non_null("max_output_tokens"))
    c.max_output_tokens = expect_u64(*v);
  // The position of the matched text becomes the enumerator: "max_tokens" is 0, MaxTokens. The
  // list must therefore stay in enum order, as must the one for reasoning_effort.
  if (const JsonNode* v = r.optional_non_null("output_token_parameter"))
    c.output_token_parameter = static_cast<OutputTokenParameter>(
        expect_variant(*v, {"max_tokens", "max_completion_tokens"}));
  if (const JsonNode* v = r.optional_non_null("reasoning_effort"))
    c.reasoning_effort = static_cast<ReasoningEffort>(expect_variant(
        *v, {"default", "none", "minimal", "low", "medium", "high", "xhigh", "max"}));
  return c;
}

ModelSelection read_model_selection(const JsonNode& n) {
  JsonObjectReader r(n, "struct ModelSelection", {"provider_id", "model_id"}, false, ArrayForm{2});
  return {expect_string(r.required("provider_id")), expect_string(r.required("model_id"))};
}

// Unknown keys are not denied here, unlike in the model and request config records nested inside
// it. Fields are read in the order of the key list, and the first one that fails decides the
// error.
ProviderConfig read_provider_config(const JsonNode& n) {
  JsonObjectReader r(n, "struct ProviderConfig",
                     {"id", "preset_id", "is_builtin", "name", "protocol", "api_base_url", "models",
                      "config", "credential_ref"},
                     false, ArrayForm{9});
  ProviderConfig p;
  p.id = expect_string(r.required("id"));
  p.preset_id = optional_string(r, "preset_id");
  if (const JsonNode* v = r.optional_non_null("is_builtin")) p.is_builtin = expect_bool(*v);
  p.name = expect_string(r.required("name"));
  p.protocol = read_protocol(r.required("protocol"));
  p.api_base_url = expect_string(r.required("api_base_url"));
  p.models = read_models(r.required("models"));
  p.config = read_provider_request_config(r.required("config"));
  p.credential_ref = optional_string(r, "credential_ref");
  return p;
}

AiSettings read_ai_settings(const JsonNode& n) {
  JsonObjectReader r(n, "struct AiSettings", {"default_model", "byok"}, false, ArrayForm{2});
  AiSettings ai;
  if (const JsonNode* v = r.optional_non_null("default_model"))
    ai.default_model = read_model_selection(*v);
  // The providers sit one level down, under "byok", which is required even when its list is empty;
  // default_model may be left out.
  JsonObjectReader byok(r.required("byok"), "struct ByokSettings", {"providers"}, false,
                        ArrayForm{1});
  for (const JsonNode& item : expect_array(byok.required("providers"), "a sequence").items)
    ai.byok.providers.push_back(read_provider_config(item));
  return ai;
}

ProviderPreset read_provider_preset(const JsonNode& n) {
  JsonObjectReader r(n, "struct ProviderPreset",
                     {"id", "name", "api_base_url", "protocol", "models", "config"}, false,
                     ArrayForm{5});
  ProviderPreset p;
  p.id = expect_string(r.required("id"));
  p.name = expect_string(r.required("name"));
  p.api_base_url = expect_string(r.required("api_base_url"));
  p.protocol = read_protocol(r.required("protocol"));
  p.models = read_models(r.required("models"));
  // Optional here but required in a ProviderConfig. Without it the preset keeps the default
  // request options. This uses optional, not optional_non_null, so the node is passed on without a
  // null filter.
  if (const JsonNode* v = r.optional("config")) p.config = read_provider_request_config(*v);
  return p;
}

// ordered_json keeps insertion order, so in each to_json the order of the assignments is the order
// of the keys in the output.
ordered_json to_json(const ModelConfig& v) {
  ordered_json j;
  j["id"] = v.id;
  j["name"] = v.name;
  return j;
}

ordered_json to_json(const ProviderRequestConfig& v) {
  ordered_json j;
  // No limit is written as null instead of dropping the key, and read_provider_request_config
  // turns that null back into no limit.
  j["max_output_tokens"] =
      v.max_output_tokens ? ordered_json(*v.max_output_tokens) : ordered_json(nullptr);
  j["output_token_parameter"] = output_token_parameter_text(v.output_token_parameter);
  j["reasoning_effort"] = reasoning_effort_text(v.reasoning_effort);
  return j;
}

ordered_json to_json(const ModelSelection& v) {
  ordered_json j;
  j["provider_id"] = v.provider_id;
  j["model_id"] = v.model_id;
  return j;
}

ordered_json to_json(const ProviderConfig& v) {
  ordered_json j;
  j["id"] = v.id;
  j["preset_id"] = optional_json(v.preset_id);
  j["is_builtin"] = v.is_builtin;
  j["name"] = v.name;
  j["protocol"] = protocol_text(v.protocol);
  j["api_base_url"] = v.api_base_url;
  j["models"] = models_json(v.models);
  j["config"] = to_json(v.config);
  j["credential_ref"] = optional_json(v.credential_ref);
  return j;
}

ordered_json to_json(const AiSettings& v) {
  ordered_json j;
  j["default_model"] = v.default_model ? to_json(*v.default_model) : ordered_json(nullptr);
  // An explicit array, so that settings without providers still write a list that read_ai_settings
  // accepts.
  ordered_json providers = ordered_json::array();
  for (const auto& p : v.byok.providers) providers.push_back(to_json(p));
  j["byok"] = ordered_json::object();
  j["byok"]["providers"] = std::move(providers);
  return j;
}

ordered_json to_json(const ProviderPreset& v) {
  ordered_json j;
  j["id"] = v.id;
  j["name"] = v.name;
  j["api_base_url"] = v.api_base_url;
  j["protocol"] = protocol_text(v.protocol);
  j["models"] = models_json(v.models);
  // Written even when the preset was read without a config, so the defaults then appear in full.
  j["config"] = to_json(v.config);
  return j;
}

}  // namespace kv::byok
