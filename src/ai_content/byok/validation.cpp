/*
 * Decides which provider settings may be saved and used, and builds the records and views made
 * from them. validate_provider_input checks a form against the stored provider and returns a
 * complete ProviderConfig, using normalize_api_base_url for the address. The default-model
 * functions check a selection against the current settings, so they must run after the provider
 * list has been changed. Views carry a flag for the key in place of its credential_ref.
 */
#include "ai_content/byok/validation.h"

#include <unordered_set>

#include "base/os_error.h"
#include "base/unicode_text.h"
#include "base/uuid.h"
#include "platform/url_parser.h"
#include "settings/ai_presets.h"

namespace kv::byok {

namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The size test comes first because the subtraction is unsigned: a shorter s would wrap to a huge
// offset and make substr throw.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// U+0000..U+001F and U+007F..U+009F in UTF-8 text.
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b <= 0x1F || b == 0x7F) return true;
    // U+0080 to U+009F are written as C2 followed by the code itself. C2 85 is caught, while C2
    // A0, the no-break space, passes.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_official_model(std::string_view model_id) {
  return model_id == "deepseek-pro" || model_id == "deepseek-flash";
}

}  // namespace

Result<std::string, ByokError> normalize_api_base_url(std::string_view text) {
  const auto invalid = Err(ByokError::InvalidConfig);
  // Texts from a file edited by hand are not checked on reading.
  if (!is_valid_utf8(text)) return invalid;
  const std::string_view s = strip_trailing_slashes(trim_unicode_white_space(text));
  if (s.find_first_of("<>\\{}") != std::string_view::npos) return invalid;
  if (has_control_character(s)) return invalid;
  const std::string lower = ascii_lower(s);
  // The escaped forms of the brackets refused above, searched in the lowered text so that %7B is
  // caught as well as %7b.
  for (const char* escape : {"%7b", "%7d", "%3c", "%3e"})
    if (lower.find(escape) != std::string::npos) return invalid;
  auto url = platform::parse_http_url(s);
  if (!url) return invalid;  // not a URL, or a scheme but http and https
  // An '@' with nothing before it leaves user name and password empty, so the parsed fields would
  // not show it. Only the part up to the first slash is searched: an '@' in the path is accepted.
  if (auto sep = s.find("://"); sep != std::string_view::npos) {
    std::string_view authority = s.substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    if (authority.find('@') != std::string_view::npos) return invalid;
  }
  if (url->host.empty() || !url->username.empty() || !url->password.empty() || url->query ||
      url->fragment)
    return invalid;
  // The result is a base that paths are added to, as fetch_model_list adds "/models", so a full
  // endpoint is refused, with or without a trailing slash.
  if (ends_with(strip_trailing_slashes(url->path), "/chat/completions")) return invalid;
  return std::string(strip_trailing_slashes(url->href()));
}

Result<ProviderConfig, ByokError> validate_provider_input(
    const SaveByokProviderInput& input, const std::optional<ProviderConfig>& existing) {
  const auto invalid = Err(ByokError::InvalidConfig);
  const std::string_view name = trim_unicode_white_space(input.name);
  if (name.empty()) return invalid;
  if (input.models.empty()) return invalid;
  if (input.api_key) {
    if (trim_unicode_white_space(*input.api_key).empty()) return invalid;
    if (input.api_key->find_first_of("\r\n") != std::string::npos) return invalid;
  }
  auto base_url = normalize_api_base_url(input.api_base_url);
  if (!base_url) return invalid;

  // The preset is fixed when a provider is created. An edit may repeat or omit it, but may not
  // change it or add one to a provider that had none.
  std::optional<std::string> preset_id;
  if (existing) {
    if (existing->preset_id) {
      if (input.preset_id && *input.preset_id != *existing->preset_id) return invalid;
      preset_id = existing->preset_id;
    } else if (input.preset_id) {
      return invalid;
    }
  } else {
    preset_id = input.preset_id;
  }
  if (preset_id) {
    bool known = false;
    for (const auto& preset : bundled_byok_presets()) known = known || preset.id == *preset_id;
    if (!known) return invalid;
  }

  std::vector<ModelConfig> models;
  std::unordered_set<std::string> seen;
  for (const auto& m : input.models) {
    const std::string_view id = trim_unicode_white_space(m.id);
    // Ids are refused rather than trimmed: "m1 " fails, because requests and selections use the
    // exact text. Names are only labels, so they are trimmed, and a blank one falls back to the
    // id.
    if (id.empty() || id.size() != m.id.size()) return invalid;
    if (!seen.insert(m.id).second) return invalid;
    const std::string_view model_name = trim_unicode_white_space(m.name);
    models.push_back({m.id, model_name.empty() ? m.id : std::string(model_name)});
  }
  if (input.config.max_output_tokens && *input.config.max_output_tokens == 0) return invalid;

  ProviderConfig p;
  // Identity, the built-in mark and the credential_ref come from the stored provider, not from the
  // form. A typed key is not part of the result; the caller stores it separately.
  p.id = existing ? existing->id : uuid_v7();
  p.preset_id = std::move(preset_id);
  p.is_builtin = existing ? existing->is_builtin : false;
  p.name = std::string(name);
  p.protocol = ProviderProtocol::OpenaiChatCompletions;
  p.api_base_url = std::move(*base_url);
  p.models = std::move(models);
  p.config = input.config;
  if (existing) p.credential_ref = existing->credential_ref;
  return p;
}

bool is_valid_selection(const ModelSelection& selection, const AiSettings& ai) {
  // The official provider is checked against its fixed models alone, so a configured provider with
  // the same id could not widen the choice.
  if (selection.provider_id == kOfficialAiProviderId) return is_official_model(selection.model_id);
  for (const auto& p : ai.byok.providers) {
    if (p.id != selection.provider_id) continue;
    for (const auto& m : p.models)
      if (m.id == selection.model_id) return true;
  }
  return false;
}

void drop_invalid_default_model(AiSettings& ai) {
  if (ai.default_model && !is_valid_selection(*ai.default_model, ai)) ai.default_model.reset();
}

ProviderView provider_view(const ProviderConfig& p, bool has_api_key) {
  ProviderView v;
  v.id = p.id;
  v.preset_id = p.preset_id;
  v.is_builtin = p.is_builtin;
  v.name = p.name;
  v.protocol = p.protocol;
  v.api_base_url = p.api_base_url;
  v.models = p.models;
  v.config = p.config;
  v.has_api_key = has_api_key;
  return v;
}

std::vector<ProviderView> provider_views(const std::vector<ProviderConfig>& providers) {
  std::vector<ProviderView> out;
  out.reserve(providers.size());
  for (const auto& p : providers) out.push_back(provider_view(p, p.credential_ref.has_value()));
  return out;
}

bool usable_stored_key(std::string_view key) {
  if (trim_unicode_white_space(key).empty()) return false;
  // The length is given because a view made from the bare literal would end at the NUL and leave
  // it out of the search.
  return key.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace kv::byok
