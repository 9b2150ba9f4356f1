// The general settings commands: read and change the "general" section of the
// settings (start at login, recording folder and source, transcription
// language, speaker diarization, interface locale and theme). All are async;
// changes go through the settings store's update rule, so a failed save
// (412002) leaves memory and file as they were and writes no "after" line.
//
// Start at login is the shell's `platform::Autostart` service, found among the
// app handle's services; get_general_settings makes the stored flag follow it.
#pragma once

#include <string>

#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "runtime/task.h"
#include "settings/settings_store.h"

namespace kv::ipc {
class CommandTable;
}

namespace kv::general_settings {

Task<Result<GeneralSettings>> get_general_settings(ipc::AppHandle app, SettingsModuleState& state);
Task<Result<GeneralSettings>> set_auto_start_enabled(bool enabled, ipc::AppHandle app,
                                                     SettingsModuleState& state);
Task<Result<std::string>> get_recording_dir(SettingsModuleState& state);
Task<Result<std::string>> set_recording_dir(std::string dir, SettingsModuleState& state);
Task<Result<RecordingSource>> get_recording_source(SettingsModuleState& state);
Task<Result<RecordingSource>> set_recording_source(RecordingSource source,
                                                   SettingsModuleState& state);
Task<Result<TranscribeLanguage>> get_transcription_language(SettingsModuleState& state);
Task<Result<TranscribeLanguage>> set_transcription_language(TranscribeLanguage language,
                                                            SettingsModuleState& state);
Task<Result<bool>> get_speaker_diarization_enabled(SettingsModuleState& state);
Task<Result<bool>> set_speaker_diarization_enabled(bool enabled, SettingsModuleState& state);
Task<Result<std::string>> get_ui_locale(SettingsModuleState& state);
Task<Result<std::string>> set_ui_locale(std::string ui_locale, SettingsModuleState& state);
Task<Result<UiTheme>> get_ui_theme(SettingsModuleState& state);
Task<Result<UiTheme>> set_ui_theme(UiTheme ui_theme, SettingsModuleState& state);

void register_general_settings_commands(ipc::CommandTable& table);

}  // namespace kv::general_settings
