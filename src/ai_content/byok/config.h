// The records of the "ai" section of settings.json: the configured
// chat-completions providers ("bring your own key") and the default AI model.
// Plain values; a copy copies everything, the model list included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::byok {

enum class ProviderProtocol { OpenaiChatCompletions };

enum class OutputTokenParameter { MaxTokens, MaxCompletionTokens };

enum class ReasoningEffort { Default, None, Minimal, Low, Medium, High, Xhigh, Max };

// One model of a provider.
struct ModelConfig {
  std::string id;
  std::string name;
  bool operator==(const ModelConfig&) const = default;
};

// Request options of a provider. The default record: no limit,
// "max_completion_tokens", "default".
struct ProviderRequestConfig {
  std::optional<std::uint64_t> max_output_tokens;
  OutputTokenParameter output_token_parameter = OutputTokenParameter::MaxCompletionTokens;
  ReasoningEffort reasoning_effort = ReasoningEffort::Default;
  bool operator==(const ProviderRequestConfig&) const = default;
};

struct ProviderConfig {
  std::string id;  // UUID v7, made at creation, never changed
  std::optional<std::string> preset_id;
  bool is_builtin = false;
  std::string name;
  ProviderProtocol protocol = ProviderProtocol::OpenaiChatCompletions;
  std::string api_base_url;
  std::vector<ModelConfig> models;
  ProviderRequestConfig config;
  std::optional<std::string> credential_ref;  // credential-store account of the API key
  bool operator==(const ProviderConfig&) const = default;
};

struct ByokSettings {
  std::vector<ProviderConfig> providers;
  bool operator==(const ByokSettings&) const = default;
};

// One compiled-in provider preset.
struct ProviderPreset {
  std::string id;
  std::string name;
  std::string api_base_url;
  ProviderProtocol protocol = ProviderProtocol::OpenaiChatCompletions;
  std::vector<ModelConfig> models;
  ProviderRequestConfig config;
  bool operator==(const ProviderPreset&) const = default;
};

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

struct ModelSelection {
  std::string provider_id;
  std::string model_id;
  bool operator==(const ModelSelection&) const = default;
};

struct AiSettings {
  std::optional<ModelSelection> default_model;
  byok::ByokSettings byok;
  bool operator==(const AiSettings&) const = default;
};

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
