#include "analytics/analytics_commands.h"

#include "analytics/queue.h"
#include "dispatcher/command_table.h"

namespace kv::analytics {

Task<Result<bool>> get_analytics_enabled(SettingsModuleState& settings) {
  co_return (co_await settings->settings_snapshot()).analytics.enabled;
}

Task<Result<bool>> set_analytics_enabled(bool enabled, SettingsModuleState& settings,
                                         ipc::AppHandle app) {
  SettingsChange change = [enabled](AppSettings& s) { s.analytics.enabled = enabled; };
  auto saved = co_await settings->update_settings(std::move(change));
  if (!saved) co_return saved.error();
  if (auto* queue = app.services().get<AnalyticsQueue>()) queue->apply_analytics_enabled(enabled);
  co_return enabled;
}

void register_analytics_commands(ipc::CommandTable& t) {
  t.async("get_analytics_enabled", &get_analytics_enabled,
          ipc::state<SettingsModuleState>("settings"));
  t.async("set_analytics_enabled", &set_analytics_enabled, ipc::arg<bool>("enabled"),
          ipc::state<SettingsModuleState>("settings"), ipc::app_param());
}

}  // namespace kv::analytics
