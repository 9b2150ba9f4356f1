// JSON reading and writing of the records of the "ai" settings section and of
// the compiled-in provider presets. Reading is strict: a key of a record given
// twice, a missing required key, a value of the wrong type or an enumeration
// value outside its list fails; unknown keys are ignored except in
// ProviderRequestConfig and ModelConfig, where they fail. Writing puts every
// key in its fixed order, none as null.
//
// Every reader also takes the record as an array of its values in the order
// of its keys, where only trailing keys with a default may be left off.
//
// The read_* functions throw JsonReadError (see strict_json.h); the callers that
// read whole documents catch it at their boundary.
#pragma once

#include <nlohmann/json.hpp>

#include "base/strict_json.h"
#include "settings/ai_settings.h"

namespace kv::byok {

AiSettings read_ai_settings(const JsonNode& n);
ModelSelection read_model_selection(const JsonNode& n);
ProviderConfig read_provider_config(const JsonNode& n);
ProviderRequestConfig read_provider_request_config(const JsonNode& n);
ModelConfig read_model_config(const JsonNode& n);
ProviderPreset read_provider_preset(const JsonNode& n);

nlohmann::ordered_json to_json(const AiSettings& v);
nlohmann::ordered_json to_json(const ModelSelection& v);
nlohmann::ordered_json to_json(const ProviderConfig& v);
nlohmann::ordered_json to_json(const ProviderRequestConfig& v);
nlohmann::ordered_json to_json(const ModelConfig& v);
nlohmann::ordered_json to_json(const ProviderPreset& v);

const char* protocol_text(ProviderProtocol p);
const char* output_token_parameter_text(OutputTokenParameter p);
const char* reasoning_effort_text(ReasoningEffort e);

}  // namespace kv::byok
