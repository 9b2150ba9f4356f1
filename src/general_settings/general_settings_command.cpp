/*
 * Runs the commands that read or change the general settings. A reader picks its field from what
 * the settings store returns; a writer wraps the new value in a small change function, gives it to
 * the store's update and answers with the updated field, not with its argument. The two
 * start-at-login commands also ask the platform service and bring the stored flag in line with
 * what it reports. Registration at the end ties the functions to command names and argument keys.
 */
#include "general_settings/general_settings_command.h"

#include "base/log.h"
#include "base/path_text.h"
#include "dispatcher/command_table.h"
#include "general_settings/general_settings_error.h"
#include "general_settings/settings_args.h"
#include "platform/autostart.h"
#include "runtime/runtime.h"
#include "settings/settings_error.h"

namespace kv::general_settings {

namespace {

constexpr const char* kTarget = "kestrovale_lib::general_settings::general_settings_command";

using platform::Autostart;

// The service's three operations run on the blocking pool: they touch files.
Task<Result<bool, std::string>> autostart_is_enabled(const ipc::AppHandle& app) {
  // The job below captures this raw pointer, so the service must stay registered until the job has
  // finished.
  auto* service = app.services().get<Autostart>();
  if (!service) co_return Err(std::string("start at login is not available"));
  co_return co_await spawn_blocking([service] { return service->is_enabled(); });
}

// The handle is taken by reference across a suspension. That holds because the callers keep it in
// their own coroutine frame and await this call on the spot.
Task<Result<void, std::string>> autostart_switch(const ipc::AppHandle& app, bool enable) {
  auto* service = app.services().get<Autostart>();
  if (!service) co_return Err(std::string("start at login is not available"));
  // The choice is made inside the job, so both directions run on the blocking pool.
  co_return co_await spawn_blocking(
      [service, enable] { return enable ? service->enable() : service->disable(); });
}

// Shared by both commands that query the system, so a failed query gives the same log line and
// code in either. The log line takes the text through log::cut, while the error keeps it whole.
CodedError read_failed(const std::string& error) {
  KV_WARN(kTarget, "[general_settings][command] autostart_read_failed error={}", log::cut(error));
  return general_settings_errors::autostart_read_failed("读取开机自启动状态失败: " + error);
}

// Sets auto_start_enabled to `value` through the update rule.
Task<Result<GeneralSettings>> store_auto_start(SettingsModuleState& state, bool value) {
  // The value is captured by copy, so the change does not depend on this frame's parameter when
  // the store runs it.
  SettingsChange change = [value](AppSettings& s) { s.general.auto_start_enabled = value; };
  auto updated = co_await state->update_settings(std::move(change));
  if (!updated) co_return updated.error();
  co_return updated->general;
}

}  // namespace

// Reading can also write: with a stored flag of false and a system state of true, true is saved
// and the updated section is returned.
Task<Result<GeneralSettings>> get_general_settings(ipc::AppHandle app, SettingsModuleState& state) {
  KV_INFO(kTarget, "[general_settings][command] get_general_settings");
  auto os_state = co_await autostart_is_enabled(app);
  // Without the system's state the whole call fails, even though the stored settings have not been
  // tried yet.
  if (!os_state) co_return read_failed(os_state.error());
  GeneralSettings general = co_await state->read_general_settings();
  // When both agree, nothing is written and the section is returned as read.
  if (general.auto_start_enabled == *os_state) co_return general;
  // A failed save here makes this read command fail as well.
  co_return co_await store_auto_start(state, *os_state);
}

// The order is switch, query, store. A failed switch returns before the stored flag is touched. If
// the query or the save fails after a switch that worked, the switch is not undone; the command
// reports the error, and a later get_general_settings can bring the stored flag in line.
Task<Result<GeneralSettings>> set_auto_start_enabled(bool enabled, ipc::AppHandle app,
                                                     SettingsModuleState& state) {
  KV_INFO(kTarget, "[general_settings][command] set_auto_start_enabled enabled={}", enabled);
  auto switched = co_await autostart_switch(app, enabled);
  if (!switched) {
    // The direction picks the code: 413002 when enabling failed, 413003 when disabling failed.
    if (enabled) {
      KV_WARN(kTarget, "[general_settings][command] autostart_enable_failed error={}",
              log::cut(switched.error()));
      co_return general_settings_errors::autostart_enable_failed("启用开机自启动失败: " +
                                                                 switched.error());
    }
    KV_WARN(kTarget, "[general_settings][command] autostart_disable_failed error={}",
            log::cut(switched.error()));
    co_return general_settings_errors::autostart_disable_failed("关闭开机自启动失败: " +
                                                                switched.error());
  }
  // The stored flag follows what the system reports afterwards, not the request.
  auto os_state = co_await autostart_is_enabled(app);
  if (!os_state) co_return read_failed(os_state.error());
  // If true was requested but the system still reports false, false is stored and returned, and
  // the command counts as a success.
  co_return co_await store_auto_start(state, *os_state);
}

Task<Result<std::string>> get_recording_dir(SettingsModuleState& state) {
  co_return (co_await state->read_general_settings()).recording_dir;
}

// The NUL check comes before the update, so a refused path leaves the settings as they were. No
// other check is made here: an empty text goes on to the update.
Task<Result<std::string>> set_recording_dir(std::string dir, SettingsModuleState& state) {
  // Recordings would go to the folder the text before the NUL names.
  if (holds_nul(dir))
    co_return settings_errors::write_failed("recording_dir holds a NUL byte: " + escaped_path(dir));
  SettingsChange change = [dir](AppSettings& s) { s.general.recording_dir = dir; };
  auto updated = co_await state->update_settings(std::move(change));
  if (!updated) co_return updated.error();
  // Info records only that the folder changed; the path itself is written at Debug.
  KV_INFO(kTarget, "[settings][command] recording_dir_updated");
  KV_DEBUG(kTarget, "[settings][command] recording_dir_updated dir={}",
           log::cut(updated->general.recording_dir));
  co_return updated->general.recording_dir;
}

Task<Result<RecordingSource>> get_recording_source(SettingsModuleState& state) {
  co_return (co_await state->read_general_settings()).recording_source;
}

Task<Result<RecordingSource>> set_recording_source(RecordingSource source,
                                                   SettingsModuleState& state) {
  SettingsChange change = [source](AppSettings& s) { s.general.recording_source = source; };
  auto updated = co_await state->update_settings(std::move(change));
  if (!updated) co_return updated.error();
  // A reference into `updated`, which lives in this frame until the value has been copied into the
  // answer.
  const auto& stored = updated->general.recording_source;
  // True for each kind other than Microphone, so also when the microphone and the system audio are
  // recorded together.
  KV_INFO(kTarget, "[settings][command] recording_source_updated system_audio={}",
          stored.kind != RecordingSource::Kind::Microphone);
  co_return stored;
}

Task<Result<TranscribeLanguage>> get_transcription_language(SettingsModuleState& state) {
  co_return (co_await state->read_general_settings()).transcription_language;
}

Task<Result<TranscribeLanguage>> set_transcription_language(TranscribeLanguage language,
                                                            SettingsModuleState& state) {
  SettingsChange change = [language](AppSettings& s) {
    s.general.transcription_language = language;
  };
  auto updated = co_await state->update_settings(std::move(change));
  if (!updated) co_return updated.error();
  // Logged from the updated settings after the error check, so the line appears only for a change
  // that was stored.
  KV_INFO(kTarget, "[settings][command] transcription_language_updated language={}",
          display_name(updated->general.transcription_language));
  co_return updated->general.transcription_language;
}

Task<Result<bool>> get_speaker_diarization_enabled(SettingsModuleState& state) {
  co_return (co_await state->read_general_settings()).speaker_diarization_enabled;
}

Task<Result<bool>> set_speaker_diarization_enabled(bool enabled, SettingsModuleState& state) {
  SettingsChange change = [enabled](AppSettings& s) {
    s.general.speaker_diarization_enabled = enabled;
  };
  auto updated = co_await state->update_settings(std::move(change));
  if (!updated) co_return updated.error();
  KV_INFO(kTarget, "[settings][command] speaker_diarization_updated enabled={}",
          updated->general.speaker_diarization_enabled);
  // The answer is the updated flag, so the frontend shows what the store holds even if that
  // differs from the request.
  co_return updated->general.speaker_diarization_enabled;
}

Task<Result<std::string>> get_ui_locale(SettingsModuleState& state) {
  KV_INFO(kTarget, "[general_settings][command] get_ui_locale");
  co_return (co_await state->read_general_settings()).ui_locale;
}

Task<Result<std::string>> set_ui_locale(std::string ui_locale, SettingsModuleState& state) {
  // Written before the update, so the line shows a request that may still fail, unlike the
  // recording and language lines, which follow a successful update.
  KV_INFO(kTarget, "[general_settings][command] set_ui_locale ui_locale={}", log::cut(ui_locale));
  // The locale text is not checked here; it goes to the update as it came.
  SettingsChange change = [ui_locale](AppSettings& s) { s.general.ui_locale = ui_locale; };
  auto updated = co_await state->update_settings(std::move(change));
  if (!updated) co_return updated.error();
  co_return updated->general.ui_locale;
}

Task<Result<UiTheme>> get_ui_theme(SettingsModuleState& state) {
  KV_INFO(kTarget, "[general_settings][command] get_ui_theme");
  co_return (co_await state->read_general_settings()).ui_theme;
}

Task<Result<UiTheme>> set_ui_theme(UiTheme ui_theme, SettingsModuleState& state) {
  // As with the locale, this logs the requested theme before the update has run.
  KV_INFO(kTarget, "[general_settings][command] set_ui_theme ui_theme={}", display_name(ui_theme));
  SettingsChange change = [ui_theme](AppSettings& s) { s.general.ui_theme = ui_theme; };
  auto updated = co_await state->update_settings(std::move(change));
  if (!updated) co_return updated.error();
  co_return updated->general.ui_theme;
}

void register_general_settings_commands(ipc::CommandTable& t) {
  using ipc::app_param;
  using ipc::arg;
  // Makes a new settings-state parameter for each registration, so the field name "state" is
  // written in one place.
  auto st = [] { return ipc::state<SettingsModuleState>("state"); };
  t.async("get_general_settings", &get_general_settings, app_param(), st());
  // The descriptors follow the order of the function's parameters: enabled, app, state. Changing a
  // signature means changing its line here too.
  t.async("set_auto_start_enabled", &set_auto_start_enabled, arg<bool>("enabled"), app_param(),
          st());
  t.async("get_recording_dir", &get_recording_dir, st());
  t.async("set_recording_dir", &set_recording_dir, arg<std::string>("dir"), st());
  t.async("get_recording_source", &get_recording_source, st());
  t.async("set_recording_source", &set_recording_source, arg<RecordingSource>("source"), st());
  t.async("get_transcription_language", &get_transcription_language, st());
  t.async("set_transcription_language", &set_transcription_language,
          arg<TranscribeLanguage>("language"), st());
  t.async("get_speaker_diarization_enabled", &get_speaker_diarization_enabled, st());
  t.async("set_speaker_diarization_enabled", &set_speaker_diarization_enabled, arg<bool>("enabled"),
          st());
  t.async("get_ui_locale", &get_ui_locale, st());
  // The key the frontend sends is "uiLocale", although the C++ parameter is ui_locale. Renaming
  // the key breaks callers, while renaming the parameter does not.
  t.async("set_ui_locale", &set_ui_locale, arg<std::string>("uiLocale"), st());
  t.async("get_ui_theme", &get_ui_theme, st());
  t.async("set_ui_theme", &set_ui_theme, arg<UiTheme>("uiTheme"), st());
}

}  // namespace kv::general_settings
