#include "dispatcher/inline_commands.h"

#include "analytics/analytics.h"
#include "dispatcher/command_table.h"

namespace kv::ipc {

namespace {
void track_event(AppHandle app, std::string name, nlohmann::json props) {
  auto event =
      analytics::read_frontend_event({{"name", std::move(name)}, {"props", std::move(props)}});
  if (!event) return;  // an unknown event or props that do not fit: nothing is recorded
  if (auto* sink = app.services().get<analytics::Analytics>()) {
    sink->enqueue_analytics_event(std::move(event->name), std::move(event->props));
  }
}
}  // namespace

void register_inline_commands(CommandTable& table) {
  table.sync("track_event", &track_event, app_param(), arg<std::string>("name"),
             arg<nlohmann::json>("props"));
}

}  // namespace kv::ipc
