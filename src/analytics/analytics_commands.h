// The analytics switch's commands: `get_analytics_enabled` reads the
// "analytics" section's `enabled`; `set_analytics_enabled` saves it and only
// then publishes it to the queue (every successful call, also one that keeps
// the value, so that what waited is dropped). `track_event` hands a frontend
// usage event to the analytics service (an `Analytics` among the app's
// services; none: dropped) and always resolves null once both arguments were read.
#pragma once

#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "runtime/task.h"
#include "settings/settings_store.h"

namespace kv::ipc {
class CommandTable;
}

namespace kv::analytics {

Task<Result<bool>> get_analytics_enabled(SettingsModuleState& settings);
// A failed save answers the store's error (412001, 412002, 412900); memory and
// the switch keep their values.
Task<Result<bool>> set_analytics_enabled(bool enabled, SettingsModuleState& settings,
                                         ipc::AppHandle app);

void register_analytics_commands(ipc::CommandTable& table);

}  // namespace kv::analytics
