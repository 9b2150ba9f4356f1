// The MCP server manager: one per process, registered as module state. It
// binds the local server on the first free port of 127.0.0.1 from 36158
// upward, stops it on request and tells whether it runs and where. Start,
// stop and the server information never overlap: each holds the server slot's
// asynchronous mutex for its whole run (start across the whole port search).
//
//   mcp::McpManager manager(mcp::McpServerState(tasks, history, &runtime));
//   if (auto s = co_await manager.start_mcp_server(); !s) ...;   // 414001
//   mcp::McpServerInfo info = co_await manager.mcp_server_info();
//   co_await manager.stop_mcp_server();   // returns without waiting for requests
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "mcp/server.h"
#include "mcp/server_state.h"
#include "runtime/task.h"

namespace kv {
class AsyncMutex;
class SettingsModuleState;
}  // namespace kv

namespace kv::mcp {

inline constexpr std::uint16_t kMcpBasePort = 36158;
// Up to this many ports that cannot be bound get a log line each; a search
// with more failures logs one summary line instead.
inline constexpr std::size_t kPortFailuresLoggedOneByOne = 3;
inline constexpr const char* kManagerTarget = "kestrovale_lib::mcp::manager";

struct McpServerInfo {
  bool running = false;
  std::optional<std::string> url;  // "http://127.0.0.1:<port>/mcp" while running
  bool operator==(const McpServerInfo&) const = default;
};
// {"running", "url"} in that order; url null when stopped.
void to_json(nlohmann::ordered_json& j, const McpServerInfo& info);

// Tests refuse ports through this: an error text for the port, or none to
// bind it for real.
using PortRefusal = std::function<std::optional<std::string>(std::uint16_t port)>;

class McpManager {
 public:
  // `limits`: what each server it starts holds and waits for. `first_port`:
  // where the search begins (tests give a range of their own, away from the
  // ports other programs on the machine may hold).
  explicit McpManager(McpServerState state, PortRefusal refuse_port = {},
                      McpServerLimits limits = {}, std::uint16_t first_port = kMcpBasePort);
  // Closes a running server's socket (in tests a core ends before the
  // process does); the program itself never stops the server at exit.
  ~McpManager();
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  // Nothing when running; otherwise the port search and the start.
  // StartFailed when no port from the first (36158) to 65535 binds.
  Task<Status> start_mcp_server();
  // Cannot fail; logs "[mcp][manager] stopped" even when nothing ran.
  Task<void> stop_mcp_server();
  Task<McpServerInfo> mcp_server_info();

  // tools/call requests being answered right now, on any server this
  // manager started (a stopped server's requests still count until replied).
  std::size_t tool_calls_in_progress() const;

  // Serialises set_mcp_enabled, so the server and the stored setting agree.
  AsyncMutex& command_lock() const { return *command_lock_; }

 private:
  struct Slot;
  McpServerState state_;
  PortRefusal refuse_port_;
  McpServerLimits limits_;
  std::uint16_t first_port_;
  std::shared_ptr<AsyncMutex> slot_lock_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<AsyncMutex> command_lock_;
};

// Setup's launch step, on the main thread (not a runtime worker): reads the
// "mcp" setting and, when it is on, starts the server and waits for the
// whole port search. A failure is only logged.
void start_mcp_on_launch(SettingsModuleState& settings, McpManager& manager, Runtime& runtime);

}  // namespace kv::mcp
