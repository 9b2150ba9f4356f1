// How the settings' enumerations and records travel through commands: read
// from their exact spellings as arguments, written as results in the file's
// key order (compact).
#pragma once

#include "dispatcher/command_table.h"
#include "settings/settings_json.h"
#include "settings/settings_types.h"

namespace kv::ipc {

template <>
struct ArgDecoder<UiTheme> {
  static Result<UiTheme, std::string> decode(const Json& v);
};
template <>
struct ArgDecoder<TranscribeLanguage> {
  static Result<TranscribeLanguage, std::string> decode(const Json& v);
};
// Tagged by "kind"; "device" (microphone only) may be absent or null.
template <>
struct ArgDecoder<RecordingSource> {
  static Result<RecordingSource, std::string> decode(const Json& v);
};

template <>
struct ToJson<UiTheme> {
  static nlohmann::ordered_json encode(UiTheme v) { return std::string(ui_theme_text(v)); }
};
template <>
struct ToJson<TranscribeLanguage> {
  static nlohmann::ordered_json encode(TranscribeLanguage v) {
    return std::string(transcribe_language_text(v));
  }
};
template <>
struct ToJson<RecordingSource> {
  static nlohmann::ordered_json encode(const RecordingSource& v) { return to_json(v); }
};
template <>
struct ToJson<GeneralSettings> {
  static nlohmann::ordered_json encode(const GeneralSettings& v) { return to_json(v); }
};
template <>
struct ToJson<SoftwareUpdateSettings> {
  static nlohmann::ordered_json encode(const SoftwareUpdateSettings& v) { return to_json(v); }
};

}  // namespace kv::ipc

namespace kv {
// The names log lines show: the spelling with its first letter in upper case
// ("Yue", "Dark").
std::string display_name(UiTheme v);
std::string display_name(TranscribeLanguage v);
}  // namespace kv
