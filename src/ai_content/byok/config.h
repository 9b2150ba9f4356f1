// The records of the chat-completions providers ("bring your own key") beyond
// what settings.json holds (settings/ai_settings.h): the command inputs, the
// answers and the messages of a conversation. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/ai_settings.h"

namespace kv::byok {

// --- command inputs (their readers refuse unknown keys) ---

// One model as typed in the provider form.
struct ModelInput {
  std::string id;
  std::string name;  // may be blank: the id then serves as name
  bool operator==(const ModelInput&) const = default;
};

// The argument `input` of save_byok_provider. Holds a key: never logged.
struct SaveByokProviderInput {
  std::optional<std::string> id;  // none: create a provider
  std::optional<std::string> preset_id;
  std::string name;
  std::string api_base_url;
  std::optional<std::string> api_key;  // none: the stored key stays
  std::vector<ModelInput> models;
  ProviderRequestConfig config;
  bool operator==(const SaveByokProviderInput&) const = default;
};

// The argument `input` of test_byok_connection. Holds a key: never logged.
struct TestByokConnectionInput {
  std::optional<std::string> provider_id;
  std::string api_base_url;
  std::optional<std::string> api_key;
  ModelInput model;
  ProviderRequestConfig config;
  bool operator==(const TestByokConnectionInput&) const = default;
};

// The argument `input` of list_byok_models. Holds a key: never logged.
struct ListByokModelsInput {
  std::optional<std::string> provider_id;
  std::string api_base_url;
  std::optional<std::string> api_key;
  bool operator==(const ListByokModelsInput&) const = default;
};

// --- answers ---

// A provider as the frontend sees it: never its credential_ref or key.
struct ProviderView {
  std::string id;
  std::optional<std::string> preset_id;
  bool is_builtin = false;
  std::string name;
  ProviderProtocol protocol = ProviderProtocol::OpenaiChatCompletions;
  std::string api_base_url;
  std::vector<ModelConfig> models;
  ProviderRequestConfig config;
  bool has_api_key = false;
  bool operator==(const ProviderView&) const = default;
};

struct ConnectionTestResult {
  std::optional<std::string> provider_id;  // as typed
  std::string model_id;                    // as typed
  std::uint64_t elapsed_ms = 0;
  bool operator==(const ConnectionTestResult&) const = default;
};

}  // namespace kv::byok

namespace kv {

// The provider id of the vendor's own AI service.
inline constexpr const char* kOfficialAiProviderId = "kestrovale";

// The answer of get_ai_settings and set_default_ai_model.
struct AiSettingsView {
  std::optional<ModelSelection> default_model;
  std::vector<byok::ProviderView> providers;  // written as {"providers": [...]} under "byok"
  bool operator==(const AiSettingsView&) const = default;
};

enum class ChatRole { User, Assistant };

// One message of a conversation (a stored dialogue, a chat request). There is
// no system role: a request's system prompt is not a ChatMessage.
struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

}  // namespace kv
