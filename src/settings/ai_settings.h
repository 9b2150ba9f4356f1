// The records of the "ai" section of settings.json: the configured
// chat-completions providers ("bring your own key"), the compiled-in presets
// they start from and the default AI model. Plain values; a copy copies
// everything, the model list included.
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

}  // namespace kv::byok

namespace kv {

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

}  // namespace kv
