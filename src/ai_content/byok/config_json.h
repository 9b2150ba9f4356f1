// JSON reading and writing of the "ai" records. Reading is strict: a key of a
// record given twice, a missing required key, a value of the wrong type or an
// enumeration value outside its list fails; unknown keys are ignored except in
// ProviderRequestConfig and ModelConfig, where they fail. Writing puts every
// key in its fixed order, none as null.
//
// Every reader also takes the record as an array of its values in the order
// of its keys, where only trailing keys with a default may be left off. The
// command inputs refuse unknown keys.
//
// The read_* functions throw JsonReadError (see strict_json.h); the callers that
// read whole documents catch it at their boundary.
#pragma once

#include <nlohmann/json.hpp>

#include "ai_content/byok/config.h"
#include "strict_json.h"

namespace kv::byok {

AiSettings read_ai_settings(const JsonNode& n);
ModelSelection read_model_selection(const JsonNode& n);
ProviderConfig read_provider_config(const JsonNode& n);
ProviderRequestConfig read_provider_request_config(const JsonNode& n);
ModelConfig read_model_config(const JsonNode& n);
ProviderPreset read_provider_preset(const JsonNode& n);
ChatMessage read_chat_message(const JsonNode& n);
ModelInput read_model_input(const JsonNode& n);
SaveByokProviderInput read_save_provider_input(const JsonNode& n);
TestByokConnectionInput read_test_connection_input(const JsonNode& n);
ListByokModelsInput read_list_models_input(const JsonNode& n);

nlohmann::ordered_json to_json(const AiSettings& v);
nlohmann::ordered_json to_json(const ModelSelection& v);
nlohmann::ordered_json to_json(const ProviderConfig& v);
nlohmann::ordered_json to_json(const ProviderRequestConfig& v);
nlohmann::ordered_json to_json(const ModelConfig& v);
nlohmann::ordered_json to_json(const ProviderPreset& v);
nlohmann::ordered_json to_json(const ChatMessage& v);
nlohmann::ordered_json to_json(const ProviderView& v);
nlohmann::ordered_json to_json(const AiSettingsView& v);
nlohmann::ordered_json to_json(const ConnectionTestResult& v);

const char* protocol_text(ProviderProtocol p);
const char* output_token_parameter_text(OutputTokenParameter p);
const char* reasoning_effort_text(ReasoningEffort e);

}  // namespace kv::byok
