// JSON reading and writing of the providers' command inputs and answers and of
// chat messages; the "ai" settings records themselves are read and written by
// settings/ai_settings_json.h. Reading is strict as there: a key given twice, a
// missing required key, a value of the wrong type or an enumeration value
// outside its list fails; the command inputs refuse unknown keys. Writing puts
// every key in its fixed order.
//
// Every reader also takes the record as an array of its values in the order
// of its keys, where only trailing keys with a default may be left off.
//
// The read_* functions throw JsonReadError (see strict_json.h); the callers that
// read whole documents catch it at their boundary.
#pragma once

#include <nlohmann/json.hpp>

#include "ai_content/byok/config.h"
#include "base/strict_json.h"
#include "settings/ai_settings_json.h"

namespace kv::byok {

ChatMessage read_chat_message(const JsonNode& n);
ModelInput read_model_input(const JsonNode& n);
SaveByokProviderInput read_save_provider_input(const JsonNode& n);
TestByokConnectionInput read_test_connection_input(const JsonNode& n);
ListByokModelsInput read_list_models_input(const JsonNode& n);

nlohmann::ordered_json to_json(const ChatMessage& v);
nlohmann::ordered_json to_json(const ProviderView& v);
nlohmann::ordered_json to_json(const AiSettingsView& v);
nlohmann::ordered_json to_json(const ConnectionTestResult& v);

}  // namespace kv::byok
