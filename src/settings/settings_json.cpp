/*
 * Turns settings text into AppSettings and back. parse_settings_json builds a node tree and the
 * section readers walk it; the JsonReadError they throw ends the read and comes back as a
 * JsonError. For writing, the to_json overloads nest ordered objects, which
 * settings_to_pretty_json prints. The theme and source names serve both directions by index, so
 * their order has to match the enumerators. The single-value forms run the same readers, which
 * holds command arguments to the rules of the file.
 */
#include "settings/settings_json.h"

#include <array>

#include "base/path_text.h"
#include "settings/ai_presets.h"
#include "settings/ai_settings_json.h"
#include "settings/analytics_settings.h"

namespace kv {

using nlohmann::ordered_json;

namespace {
// read_enum casts the index in this list to TranscribeLanguage, so the codes must stand in the
// order of its enumerators.
constexpr const auto& kLanguages = kTranscribeLanguageCodes;
// Reordering these names, or adding one in the middle without doing the same in UiTheme, would
// change the meaning of saved files.
constexpr std::array<std::string_view, 3> kThemes = {"system", "light", "dark"};
constexpr std::array<std::string_view, 3> kSourceKinds = {"microphone", "systemAudio",
                                                          "microphoneAndSystemAudio"};

// Lists the accepted names for error messages, each in backticks: for kThemes it gives three names
// parted by comma and space.
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& values) {
  std::string out;
  for (auto v : values) {
    // The text is empty only before the first value, so the separator falls between values and not
    // at either end.
    if (!out.empty()) out += ", ";
    // GCC 12 at -O3 reports a bogus overlap inside "x" + std::string (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    out += "`" + std::string(v) + "`";
#pragma GCC diagnostic pop
  }
  return out;
}

// Returns the index of the matching name, which callers cast to their enumeration: "light" in
// kThemes gives 1. The comparison is exact, so "Light" fails.
template <std::size_t N>
std::size_t read_enum(const JsonNode& n, const std::array<std::string_view, N>& values) {
  // The kind is checked first because the text of a node that is not a string is no name to
  // compare, and the message can then describe the wrong type.
  if (n.kind != JsonNode::Kind::String)
    json_fail_at("invalid type: " + json_describe(n) + ", expected one of " + one_of(values), n);
  for (std::size_t i = 0; i < N; ++i)
    if (values[i] == n.text) return i;
  json_fail_at("unknown variant `" + n.text + "`, expected one of " + one_of(values), n);
}

// A folder the settings name: a NUL byte would make the system read a shorter path.
const std::string& expect_folder(const JsonNode& n) {
  const std::string& text = expect_string(n);
  if (holds_nul(text))
    json_fail_at("invalid value: a folder holding a NUL byte: " + escaped_path(text), n);
  return text;
}

// Only auto_start_enabled has to be present. Other absent keys keep the value GeneralSettings
// starts with, except recording_dir, which comes from d because it depends on the machine.
GeneralSettings read_general(const JsonNode& n, const SettingsReadDefaults& d) {
  JsonObjectReader r(n, "struct GeneralSettings",
                     {"speaker_diarization_enabled", "transcription_language", "auto_start_enabled",
                      "ui_locale", "ui_theme", "recording_source", "recording_dir"});
  GeneralSettings g;
  if (const JsonNode* v = r.optional("speaker_diarization_enabled"))
    g.speaker_diarization_enabled = expect_bool(*v);
  if (const JsonNode* v = r.optional("transcription_language"))
    g.transcription_language = static_cast<TranscribeLanguage>(read_enum(*v, kLanguages));
  g.auto_start_enabled = expect_bool(r.required("auto_start_enabled"));
  if (const JsonNode* v = r.optional("ui_locale")) g.ui_locale = expect_string(*v);
  if (const JsonNode* v = r.optional("ui_theme"))
    g.ui_theme = static_cast<UiTheme>(read_enum(*v, kThemes));
  if (const JsonNode* v = r.optional("recording_source"))
    g.recording_source = read_recording_source(*v);
  if (const JsonNode* v = r.optional("recording_dir"))
    g.recording_dir = expect_folder(*v);
  else
    g.recording_dir = d.recording_dir;
  return g;
}

ModelSettings read_model(const JsonNode& n) {
  JsonObjectReader r(n, "struct ModelSettings", {"model_root", "default_asr_model_id"});
  // The values fill the struct by position. Both are strings, so swapping them would still compile
  // and would store the model id as the folder. Braces evaluate from left to right: when both are
  // bad, the error is about model_root.
  return {expect_folder(r.required("model_root")),
          expect_string(r.required("default_asr_model_id"))};
}

McpSettings read_mcp(const JsonNode& n) {
  JsonObjectReader r(n, "struct McpSettings", {"enabled"});
  return {expect_bool(r.required("enabled"))};
}

SoftwareUpdateSettings read_software_update(const JsonNode& n) {
  JsonObjectReader r(n, "struct SoftwareUpdateSettings", {"check_on_startup_enabled"});
  SoftwareUpdateSettings s;
  if (const JsonNode* v = r.optional("check_on_startup_enabled"))
    s.check_on_startup_enabled = expect_bool(*v);
  return s;
}

AnalyticsSettings read_analytics(const JsonNode& n) {
  JsonObjectReader r(n, "struct AnalyticsSettings", {"enabled", "install_id"});
  // Inside a present section both keys are required; the defaults stand in only for a section that
  // is absent as a whole.
  return {expect_bool(r.required("enabled")), expect_string(r.required("install_id"))};
}

// Sections are read in this fixed order and the first failure ends the read, so a text with a bad
// "model" and a bad "ai" value reports "model", wherever the two stand in the text.
AppSettings read_app_settings(const JsonNode& n, const SettingsReadDefaults& d) {
  JsonObjectReader r(
      n, "struct AppSettings",
      {"schema_version", "general", "model", "mcp", "software_update", "ai", "analytics"});
  AppSettings s;
  // Every version that fits 32 bits is accepted here; load_settings raises an older one
  // afterwards.
  s.schema_version = expect_u32(r.required("schema_version"));
  s.general = read_general(r.required("general"), d);
  s.model = read_model(r.required("model"));
  s.mcp = read_mcp(r.required("mcp"));
  if (const JsonNode* v = r.optional("software_update"))
    s.software_update = read_software_update(*v);
  if (const JsonNode* v = r.optional("ai"))
    s.ai = byok::read_ai_settings(*v);
  else
    s.ai = default_ai_settings();
  // The default holds a new random id, so two reads of the same text without this section give
  // different results.
  if (const JsonNode* v = r.optional("analytics"))
    s.analytics = read_analytics(*v);
  else
    s.analytics = default_analytics_settings();
  return s;
}

}  // namespace

// Indexes without a range check, so t must be one of the declared enumerators. The returned view
// points at a string literal and stays valid.
std::string_view ui_theme_text(UiTheme t) { return kThemes[static_cast<int>(t)]; }
// The inverse of ui_theme_text. Unlike read_enum it answers an unknown name with nullopt instead
// of throwing, for callers that hold plain text and no JSON node.
std::optional<UiTheme> parse_ui_theme(std::string_view s) {
  for (std::size_t i = 0; i < kThemes.size(); ++i)
    if (kThemes[i] == s) return static_cast<UiTheme>(i);
  return std::nullopt;
}
std::string_view recording_source_kind_text(RecordingSource::Kind k) {
  return kSourceKinds[static_cast<int>(k)];
}
std::optional<RecordingSource::Kind> parse_recording_source_kind(std::string_view s) {
  for (std::size_t i = 0; i < kSourceKinds.size(); ++i)
    if (kSourceKinds[i] == s) return static_cast<RecordingSource::Kind>(i);
  return std::nullopt;
}

// Accepts an object or an array. ["microphone", null] and {"kind": "microphone"} both give a
// microphone without a chosen device.
RecordingSource read_recording_source(const JsonNode& n) {
  if (n.kind == JsonNode::Kind::Array) {
    // The positional form: the kind, then the variant's fields in order.
    if (n.items.empty())
      json_fail_at("invalid length 0, expected internally tagged enum RecordingSource", n);
    RecordingSource s;
    s.kind = static_cast<RecordingSource::Kind>(read_enum(n.items[0], kSourceKinds));
    // Counts what follows the kind: ["systemAudio"] has 0 fields and passes, while ["microphone"]
    // also has 0 but fails, since the array form needs the device slot even when it is null.
    const std::size_t fields = n.items.size() - 1;
    if (s.kind == RecordingSource::Kind::Microphone) {
      if (fields != 1)
        json_fail_at("invalid length " + std::to_string(fields) +
                         ", expected struct variant RecordingSource::Microphone with 1 element",
                     n);
      // Null leaves device unset, which is also how to_json writes a missing device.
      if (n.items[1].kind != JsonNode::Kind::Null) s.device = expect_string(n.items[1]);
    } else if (fields != 0) {
      json_fail_at("invalid length " + std::to_string(fields) + ", expected unit variant", n);
    }
    return s;
  }
  JsonObjectReader r(n, "internally tagged enum RecordingSource", {"kind", "device"});
  RecordingSource s;
  s.kind = static_cast<RecordingSource::Kind>(read_enum(r.required("kind"), kSourceKinds));
  // For the other kinds a "device" value is neither read nor type-checked, and the next write
  // drops it.
  if (s.kind == RecordingSource::Kind::Microphone) {
    // The non-null form is needed because to_json writes null for an unset device, and such a file
    // has to load again.
    if (const JsonNode* v = r.optional_non_null("device")) s.device = expect_string(*v);
  }
  return s;
}

// The lambda names the reader's single-node form; read_json_value turns the JSON value into the
// node it takes.
Result<RecordingSource, JsonError> recording_source_from_json(const nlohmann::json& j) {
  return read_json_value<RecordingSource>(
      j, [](const JsonNode& n) { return read_recording_source(n); });
}

Result<UiTheme, JsonError> ui_theme_from_json(const nlohmann::json& j) {
  return read_json_value<UiTheme>(
      j, [](const JsonNode& n) { return static_cast<UiTheme>(read_enum(n, kThemes)); });
}

Result<TranscribeLanguage, JsonError> transcribe_language_from_json(const nlohmann::json& j) {
  return read_json_value<TranscribeLanguage>(j, [](const JsonNode& n) {
    return static_cast<TranscribeLanguage>(read_enum(n, kLanguages));
  });
}

// The text is checked as JSON first, so a syntax error anywhere is reported before a wrong key or
// value.
Result<AppSettings, JsonError> parse_settings_json(std::string_view text,
                                                   const SettingsReadDefaults& defaults) {
  auto root = parse_strict_json(text);
  if (!root) return root.error();
  try {
    return read_app_settings(*root, defaults);
  } catch (const JsonReadError& e) {
    return JsonError{e.what()};
  }
}

ordered_json to_json(const RecordingSource& v) {
  ordered_json j;
  j["kind"] = std::string(recording_source_kind_text(v.kind));
  // The key is present for every microphone source, as null when no device is set, and absent for
  // the other kinds.
  if (v.kind == RecordingSource::Kind::Microphone)
    j["device"] = v.device ? ordered_json(*v.device) : ordered_json(nullptr);
  return j;
}

ordered_json to_json(const GeneralSettings& v) {
  ordered_json j;
  j["speaker_diarization_enabled"] = v.speaker_diarization_enabled;
  j["transcription_language"] = std::string(transcribe_language_text(v.transcription_language));
  j["auto_start_enabled"] = v.auto_start_enabled;
  j["ui_locale"] = v.ui_locale;
  j["ui_theme"] = std::string(ui_theme_text(v.ui_theme));
  j["recording_source"] = to_json(v.recording_source);
  j["recording_dir"] = v.recording_dir;
  return j;
}

ordered_json to_json(const ModelSettings& v) {
  ordered_json j;
  j["model_root"] = v.model_root;
  j["default_asr_model_id"] = v.default_asr_model_id;
  return j;
}

ordered_json to_json(const McpSettings& v) {
  ordered_json j;
  j["enabled"] = v.enabled;
  return j;
}

ordered_json to_json(const SoftwareUpdateSettings& v) {
  ordered_json j;
  j["check_on_startup_enabled"] = v.check_on_startup_enabled;
  return j;
}

ordered_json to_json(const AnalyticsSettings& v) {
  ordered_json j;
  j["enabled"] = v.enabled;
  j["install_id"] = v.install_id;
  return j;
}

// ordered_json keeps the order of insertion, so the order of these lines is the order of the
// sections in the file.
ordered_json to_json(const AppSettings& v) {
  ordered_json j;
  j["schema_version"] = v.schema_version;
  j["general"] = to_json(v.general);
  j["model"] = to_json(v.model);
  j["mcp"] = to_json(v.mcp);
  j["software_update"] = to_json(v.software_update);
  j["ai"] = byok::to_json(v.ai);
  j["analytics"] = to_json(v.analytics);
  return j;
}

Result<std::string, JsonError> settings_to_pretty_json(const AppSettings& settings) {
  try {
    return to_json(settings).dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return JsonError{e.what()};
  }
}

}  // namespace kv
