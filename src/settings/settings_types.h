// The records of settings.json, one per section, and the enumerations they
// hold. Plain values, cheap to include; the store (settings_store.h) holds the
// one current AppSettings, the file form is in settings_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/ai_settings.h"
#include "transcribe_core/transcribe_language.h"

namespace kv {

enum class UiTheme { System, Light, Dark };

struct RecordingSource {
  enum class Kind { Microphone, SystemAudio, MicrophoneAndSystemAudio };
  Kind kind = Kind::Microphone;
  std::optional<std::string> device;  // microphone only; none: the default input
  bool operator==(const RecordingSource&) const = default;
};

struct GeneralSettings {
  bool speaker_diarization_enabled = false;
  TranscribeLanguage transcription_language = TranscribeLanguage::Auto;
  bool auto_start_enabled = false;
  std::string ui_locale = "system";
  UiTheme ui_theme = UiTheme::System;
  RecordingSource recording_source;
  std::string recording_dir;  // a path, UTF-8
  bool operator==(const GeneralSettings&) const = default;
};

struct ModelSettings {
  std::string model_root;  // a path, UTF-8
  std::string default_asr_model_id;
  bool operator==(const ModelSettings&) const = default;
};

struct McpSettings {
  bool enabled = false;
  bool operator==(const McpSettings&) const = default;
};

struct SoftwareUpdateSettings {
  bool check_on_startup_enabled = true;
  bool operator==(const SoftwareUpdateSettings&) const = default;
};

struct AnalyticsSettings {
  bool enabled = true;
  std::string install_id;
  bool operator==(const AnalyticsSettings&) const = default;
};

inline constexpr std::uint32_t kSettingsSchemaVersion = 6;

struct AppSettings {
  std::uint32_t schema_version = kSettingsSchemaVersion;
  GeneralSettings general;
  ModelSettings model;
  McpSettings mcp;
  SoftwareUpdateSettings software_update;
  AiSettings ai;
  AnalyticsSettings analytics;
  bool operator==(const AppSettings&) const = default;
};

// The spellings of the enumerations, as the file and the commands write them
// (the language's are the speech core's, in transcribe_core/transcribe_language.h).
std::string_view ui_theme_text(UiTheme t);
std::optional<UiTheme> parse_ui_theme(std::string_view s);
std::string_view recording_source_kind_text(RecordingSource::Kind k);
std::optional<RecordingSource::Kind> parse_recording_source_kind(std::string_view s);

}  // namespace kv
