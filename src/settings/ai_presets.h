// The provider presets compiled into the program and the default "ai" section
// built from them.
#pragma once

#include <vector>

#include "settings/ai_settings.h"

namespace kv::byok {

// The presets in document order ("deepseek", then "openai"), read anew from the
// compiled-in document at every call. A document that does not read is a
// defect of the build: the program stops with "bundled BYOK presets must be valid".
std::vector<ProviderPreset> bundled_byok_presets();

// One provider per preset, in preset order: a new UUID v7 id at every call,
// preset_id set, is_builtin true, no credential.
std::vector<ProviderConfig> builtin_byok_providers();

}  // namespace kv::byok

namespace kv {

// No default model; the built-in providers. Never fails.
AiSettings default_ai_settings();

}  // namespace kv
