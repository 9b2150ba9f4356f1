// settings.json as text: the strict reader and the pretty writer.
//
// Reading: keys in any order; unknown keys ignored (and gone after the next
// write); a known key given twice, a missing required key, a wrong JSON type
// (null included where a value is required), an enumeration value outside its
// list, a schema_version that is negative, fractional or above 32 bits, a
// byte-order mark or anything but white space after the top-level object fails
// with a message naming the problem and its line and column.
//
// Writing: every key of every section in fixed order, two-space indentation,
// ": " between key and value, "[]" for an empty array, no line feed after the
// final brace; only quotation marks, backslashes and control characters are
// escaped. A text that is not valid UTF-8 (a path) cannot be written.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/strict_json.h"
#include "settings/settings_types.h"

namespace kv {

// What the reader fills in that depends on the machine.
struct SettingsReadDefaults {
  std::string recording_dir;  // when general.recording_dir is absent
};

Result<AppSettings, JsonError> parse_settings_json(std::string_view text,
                                                   const SettingsReadDefaults& defaults);

// The pretty file form. The error is the writer's message.
Result<std::string, JsonError> settings_to_pretty_json(const AppSettings& settings);

// Section objects, in file order (also the compact command results).
nlohmann::ordered_json to_json(const AppSettings& v);
nlohmann::ordered_json to_json(const GeneralSettings& v);
nlohmann::ordered_json to_json(const RecordingSource& v);
nlohmann::ordered_json to_json(const ModelSettings& v);
nlohmann::ordered_json to_json(const McpSettings& v);
nlohmann::ordered_json to_json(const SoftwareUpdateSettings& v);
nlohmann::ordered_json to_json(const AnalyticsSettings& v);

// Readers of single values by the file's rules (command arguments use them).
// They throw JsonReadError; the Result forms catch it.
RecordingSource read_recording_source(const JsonNode& n);
Result<RecordingSource, JsonError> recording_source_from_json(const nlohmann::json& j);
Result<UiTheme, JsonError> ui_theme_from_json(const nlohmann::json& j);
Result<TranscribeLanguage, JsonError> transcribe_language_from_json(const nlohmann::json& j);

}  // namespace kv
