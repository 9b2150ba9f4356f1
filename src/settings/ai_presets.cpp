/*
 * Turns a compiled-in JSON text into provider presets, and those into the provider records of the
 * default settings. The text is parsed, read by the same record readers that the settings use,
 * then moved field by field into new records. A parse or shape error ends the process. Nothing is
 * cached, so each call repeats the whole path.
 */
#include "settings/ai_presets.h"

#include <cstdio>
#include <cstdlib>

#include "base/uuid.h"
#include "settings/ai_settings_json.h"

namespace kv::byok {

namespace {
// The public API base URLs of the two providers are data, kept here only.
constexpr const char* kPresetsDocument = R"([
  {
    "id": "deepseek",
    "name": "DeepSeek",
    "api_base_url": "https://api.deepseek.com",
    "protocol": "openai_chat_completions",
    "models": [
      {
        "id": "deepseek-flash",
        "name": "DeepSeek Flash"
      }
    ],
    "config": {
      "max_output_tokens": null,
      "output_token_parameter": "max_tokens",
      "reasoning_effort": "default"
    }
  },
  {
    "id": "openai",
    "name": "OpenAI",
    "api_base_url": "https://api.openai.com/v1",
    "protocol": "openai_chat_completions",
    "models": [
      {
        "id": "gpt-6.1-sol",
        "name": "GPT-6.1 Sol"
      }
    ],
    "config": {
      "max_output_tokens": null,
      "output_token_parameter": "max_completion_tokens",
      "reasoning_effort": "default"
    }
  }
])";

[[noreturn]] void invalid_presets(const std::string& why) {
  std::fprintf(stderr, "bundled BYOK presets must be valid: %s\n", why.c_str());
  std::abort();
}
}  // namespace

std::vector<ProviderPreset> bundled_byok_presets() {
  // Malformed JSON comes back as an error value, a wrong shape as a JsonReadError thrown in the
  // loop below; both end in invalid_presets.
  auto doc = parse_strict_json(kPresetsDocument);
  if (!doc) invalid_presets(doc.error().message);
  std::vector<ProviderPreset> presets;
  try {
    for (const JsonNode& item : expect_array(*doc, "a sequence").items)
      presets.push_back(read_provider_preset(item));
  } catch (const JsonReadError& e) {
    invalid_presets(e.what());
  }
  return presets;
}

std::vector<ProviderConfig> builtin_byok_providers() {
  std::vector<ProviderConfig> out;
  // The loop owns the returned vector, so names, URLs and model lists can be moved out of it.
  for (auto& preset : bundled_byok_presets()) {
    ProviderConfig p;
    p.id = uuid_v7();
    p.preset_id = preset.id;
    p.is_builtin = true;
    p.name = std::move(preset.name);
    p.protocol = preset.protocol;
    p.api_base_url = std::move(preset.api_base_url);
    p.models = std::move(preset.models);
    p.config = preset.config;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kv::byok

namespace kv {

AiSettings default_ai_settings() {
  AiSettings ai;
  // The ids are new each time, so two default settings differ under == even though their other
  // fields match.
  ai.byok.providers = byok::builtin_byok_providers();
  return ai;
}

}  // namespace kv
