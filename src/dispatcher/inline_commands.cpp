/*
 * Turns a frontend usage event into a typed event and passes it on to the analytics service. Each
 * step that fails ends the handler quietly, so the frontend cannot tell a dropped event from a
 * recorded one.
 */
#include "dispatcher/inline_commands.h"

#include "analytics/analytics.h"
#include "analytics/frontend_events.h"
#include "dispatcher/command_table.h"

namespace kv::ipc {

namespace {
void track_event(AppHandle app, std::string name, nlohmann::json props) {
  // An unknown event or props that do not fit: nothing is recorded.
  auto event = analytics::frontend::frontend_event_from_parts(std::move(name), std::move(props));
  if (!event) return;
  // The event is split again so that the sink gets the name and props taken from the typed event,
  // not the caller's originals.
  auto parts = analytics::frontend::frontend_event_parts(*event);
  if (!parts) return;
  if (auto* sink = app.services().get<analytics::Analytics>())
    sink->enqueue_analytics_event(std::move(parts->name), std::move(parts->props));
}
}  // namespace

void register_inline_commands(CommandTable& table) {
  table.sync("track_event", &track_event, app_param(), arg<std::string>("name"),
             arg<nlohmann::json>("props"));
}

}  // namespace kv::ipc
