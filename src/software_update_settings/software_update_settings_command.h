// The update settings commands (the "software_update" section: whether the
// frontend checks for a new version at start) and `open_permission_settings`,
// which on this platform only answers that recording permissions cannot be
// opened here (415005).
#pragma once

#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "runtime/task.h"
#include "settings/settings_store.h"

namespace kv::ipc {
class CommandTable;
}

namespace kv::software_update_settings {

enum class Permission { Microphone, SystemAudio };

Task<Result<SoftwareUpdateSettings>> get_software_update_settings(SettingsModuleState& state);
Task<Result<SoftwareUpdateSettings>> set_update_check_on_startup_enabled(
    bool enabled, SettingsModuleState& state);
Status open_permission_settings(ipc::AppHandle app, Permission permission);

void register_software_update_settings_commands(ipc::CommandTable& table);

}  // namespace kv::software_update_settings
