/*
 * Serves the update-check setting and answers the permission-page request for the frontend. The
 * two settings commands are coroutines over the shared settings store, so reads and saves take its
 * lock; the permission command touches no state and returns the same error for either permission.
 */
#include "software_update_settings/software_update_settings_command.h"

#include "base/log.h"
#include "dispatcher/command_table.h"
#include "general_settings/settings_args.h"
#include "live_recording/recording_error.h"

namespace kv::ipc {
// C++ requires this specialization to be declared before anything that would instantiate EnumNames
// for Permission, so it stays above the registration.
template <>
struct EnumNames<software_update_settings::Permission> {
  // The count must match the entries: with 3 and two entries, the last pair would be
  // value-initialized, an empty name paired with Microphone, the zero enumerator.
  static constexpr std::array<std::pair<std::string_view, software_update_settings::Permission>, 2>
      entries{{{"microphone", software_update_settings::Permission::Microphone},
               {"systemAudio", software_update_settings::Permission::SystemAudio}}};
};
}  // namespace kv::ipc

namespace kv::software_update_settings {

namespace {
constexpr const char* kTarget =
    "kestrovale_lib::software_update_settings::software_update_settings_command";
}

Task<Result<SoftwareUpdateSettings>> get_software_update_settings(SettingsModuleState& state) {
  KV_INFO(kTarget, "[settings][command] get_software_update_settings");
  co_return (co_await state->settings_snapshot()).software_update;
}

// Resolves to the section as saved. By load_settings' contract, a false lasts only until the next
// load turns the check on again.
Task<Result<SoftwareUpdateSettings>> set_update_check_on_startup_enabled(
    bool enabled, SettingsModuleState& state) {
  KV_INFO(kTarget, "[settings][command] set_update_check_on_startup_enabled enabled={}", enabled);
  // Captures the flag by value and sets one field, so changes made meanwhile to other settings
  // survive.
  SettingsChange change = [enabled](AppSettings& s) {
    s.software_update.check_on_startup_enabled = enabled;
  };
  auto updated = co_await state->update_settings(std::move(change));
  if (!updated) co_return updated.error();
  co_return updated->software_update;
}

Status open_permission_settings(ipc::AppHandle, Permission) {
  // There is no system page for these permissions to open here.
  return recording_errors::unsupported();
}

// Task-returning handlers register as async, the plain Status one as sync; descriptors follow each
// handler's parameter order.
void register_software_update_settings_commands(ipc::CommandTable& t) {
  t.async("get_software_update_settings", &get_software_update_settings,
          ipc::state<SettingsModuleState>("state"));
  t.async("set_update_check_on_startup_enabled", &set_update_check_on_startup_enabled,
          ipc::arg<bool>("enabled"), ipc::state<SettingsModuleState>("state"));
  t.sync("open_permission_settings", &open_permission_settings, ipc::app_param(),
         ipc::arg<Permission>("permission"));
}

}  // namespace kv::software_update_settings
