#include "mcp/mcp_command.h"

#include "analytics/analytics.h"
#include "base/log.h"
#include "dispatcher/command_table.h"
#include "runtime/async_lock.h"

namespace kv::mcp {
namespace {

constexpr const char* kTarget = "kestrovale_lib::mcp::mcp_command";

nlohmann::ordered_json settings_json(bool enabled) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = enabled;
  return j;
}

}  // namespace

Task<nlohmann::ordered_json> get_mcp_settings(SettingsModuleState& state) {
  KV_INFO(kTarget, "[mcp][command] get_mcp_settings");
  AppSettings s = co_await state->settings_snapshot();
  co_return settings_json(s.mcp.enabled);
}

Task<McpServerInfo> get_mcp_server_info(McpManager& manager) {
  KV_INFO(kTarget, "[mcp][command] get_mcp_server_info");
  co_return co_await manager.mcp_server_info();
}

Task<Result<nlohmann::ordered_json>> set_mcp_enabled(bool enabled, SettingsModuleState& state,
                                                     McpManager& manager, ipc::AppHandle app) {
  KV_INFO(kTarget, "[mcp][command] set_mcp_enabled enabled={}", enabled);
  // One call at a time: two overlapping calls could otherwise leave the
  // server running with the setting off, or the other way round.
  auto serial = co_await manager.command_lock().lock();
  const McpServerInfo before = co_await manager.mcp_server_info();
  const bool was_running = before.running;
  if (enabled) {
    if (auto started = co_await manager.start_mcp_server(); !started) co_return started.error();
  } else {
    co_await manager.stop_mcp_server();
  }

  SettingsChange change = [enabled](AppSettings& s) { s.mcp.enabled = enabled; };
  auto saved = co_await state->update_settings(std::move(change));
  if (!saved) {
    // Back to the state before the call, not to the opposite of the request:
    // an enable that found the server running leaves it running.
    if (was_running && !enabled) {
      (void)co_await manager.start_mcp_server();  // its failure is logged where it is made
    } else if (!was_running && enabled) {
      co_await manager.stop_mcp_server();
    }
    co_return saved.error();
  }
  if (auto* analytics = app.services().get<analytics::Analytics>())
    analytics->enqueue_analytics_event("mcp_toggle", nlohmann::json{{"enabled", enabled}});
  co_return settings_json(saved->mcp.enabled);
}

void register_mcp_commands(ipc::CommandTable& t) {
  t.async("get_mcp_settings", &get_mcp_settings, ipc::state<SettingsModuleState>("state"));
  t.async("set_mcp_enabled", &set_mcp_enabled, ipc::arg<bool>("enabled"),
          ipc::state<SettingsModuleState>("state"), ipc::state<McpManager>("mcpManager"),
          ipc::app_param());
  t.async("get_mcp_server_info", &get_mcp_server_info, ipc::state<McpManager>("mcpManager"));
}

}  // namespace kv::mcp
