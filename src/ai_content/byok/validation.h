// The rules that keep configured providers sound: the base URL's check and
// stored form, the checks of what the user typed, the default model's check
// and the frontend's view of a provider. Pure functions; any thread. Every
// refusal is InvalidConfig without saying which rule failed.
//
//   auto url = normalize_api_base_url("  HTTPS://API.Example.com:443/v1/ ");
//   // *url == "https://api.example.com/v1"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_content/byok/byok_error.h"
#include "ai_content/byok/config.h"
#include "base/result.h"

namespace kv::byok {

// Trims, refuses "<>\{}", control characters, their "%7b %7d %3c %3e" escapes,
// user info (an "@" after "://" before the next "/"), schemes but http and
// https, queries, fragments and a path ending in "/chat/completions"; answers
// the URL's serialisation without trailing "/".
Result<std::string, ByokError> normalize_api_base_url(std::string_view text);

// The provider to store for `input`: a new one (fresh UUID v7, not built-in,
// no credential) or `existing` changed (its id, built-in flag and credential
// kept). The key is only checked here: trimmed not empty, no CR or LF.
Result<ProviderConfig, ByokError> validate_provider_input(
    const SaveByokProviderInput& input, const std::optional<ProviderConfig>& existing);

// Whether `selection` names the vendor's service with one of its two models, or
// a provider of `ai` with one of its models (exact comparisons).
bool is_valid_selection(const ModelSelection& selection, const AiSettings& ai);

// Clears a default model that `is_valid_selection` refuses.
void drop_invalid_default_model(AiSettings& ai);

ProviderView provider_view(const ProviderConfig& provider, bool has_api_key);
// One view per provider in order, has_api_key = the provider has a credential_ref.
std::vector<ProviderView> provider_views(const std::vector<ProviderConfig>& providers);

// A stored key that may go into a request header: not blank, and free of CR,
// LF and NUL (a key written by another program could hold them).
bool usable_stored_key(std::string_view key);

}  // namespace kv::byok
