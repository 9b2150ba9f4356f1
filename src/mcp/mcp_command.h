// The frontend's MCP page: read the "mcp" setting, switch the server on or
// off (server first, setting second; when the setting cannot be saved the
// server goes back to the state it had before the call) and show the
// server's address.
//
//   get_mcp_settings()            -> {"enabled": bool}
//   set_mcp_enabled({enabled})    -> {"enabled": bool} | 414001 | 412002
//   get_mcp_server_info()         -> {"running": bool, "url": text | null}
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "mcp/manager.h"
#include "runtime/task.h"
#include "settings/settings_store.h"

namespace kv::ipc {
class CommandTable;
}

namespace kv::mcp {

Task<nlohmann::ordered_json> get_mcp_settings(SettingsModuleState& state);
Task<Result<nlohmann::ordered_json>> set_mcp_enabled(bool enabled, SettingsModuleState& state,
                                                     McpManager& manager, ipc::AppHandle app);
Task<McpServerInfo> get_mcp_server_info(McpManager& manager);

void register_mcp_commands(ipc::CommandTable& table);

}  // namespace kv::mcp
