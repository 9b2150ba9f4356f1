/*
 * Connects the command table to the settings store, the analytics queue and the event sink. The
 * setting and the queue's switch are separate states, and the set command changes them in that
 * order. Usage events from the frontend are parsed into a typed event and rebuilt from it, so
 * unchecked props do not reach the sink.
 */
#include "analytics/analytics_commands.h"

#include "analytics/analytics.h"
#include "analytics/frontend_events.h"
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
  // Reached only after a successful save. Without a queue among the services the saved setting
  // stands and the command still succeeds.
  if (auto* queue = app.services().get<AnalyticsQueue>()) queue->apply_analytics_enabled(enabled);
  co_return enabled;
}

namespace {
void track_event(ipc::AppHandle app, std::string name, nlohmann::json props) {
  // An unknown event or props that do not fit: nothing is recorded.
  auto event = frontend::frontend_event_from_parts(std::move(name), std::move(props));
  if (!event) return;
  auto parts = frontend::frontend_event_parts(*event);
  if (!parts) return;
  if (auto* sink = app.services().get<Analytics>())
    sink->enqueue_analytics_event(std::move(parts->name), std::move(parts->props));
}
}  // namespace

// The descriptors after each handler follow the order of its parameters.
void register_analytics_commands(ipc::CommandTable& t) {
  t.sync("track_event", &track_event, ipc::app_param(), ipc::arg<std::string>("name"),
         ipc::arg<nlohmann::json>("props"));
  t.async("get_analytics_enabled", &get_analytics_enabled,
          ipc::state<SettingsModuleState>("settings"));
  t.async("set_analytics_enabled", &set_analytics_enabled, ipc::arg<bool>("enabled"),
          ipc::state<SettingsModuleState>("settings"), ipc::app_param());
}

}  // namespace kv::analytics
