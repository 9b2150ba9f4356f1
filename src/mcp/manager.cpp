#include "mcp/manager.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/log.h"
#include "mcp/mcp_error.h"
#include "mcp/server.h"
#include "runtime/async_lock.h"
#include "runtime/runtime.h"
#include "settings/settings_store.h"

namespace kv::mcp {

struct McpManager::Slot {
  std::optional<std::uint16_t> port;
  std::unique_ptr<McpHttpServer> server;
  // Stopped servers whose requests in progress may not have ended yet: kept
  // until they have, so that the core's states go here and not on their threads.
  std::vector<std::unique_ptr<McpHttpServer>> stopped;

  void retire() {
    if (!server) return;
    server->stop();
    stopped.push_back(std::move(server));
    std::erase_if(stopped, [](auto& s) { return s->wait_ended(std::chrono::milliseconds(0)); });
  }
};

void to_json(nlohmann::ordered_json& j, const McpServerInfo& info) {
  j = nlohmann::ordered_json::object();
  j["running"] = info.running;
  j["url"] = info.url ? nlohmann::ordered_json(*info.url) : nlohmann::ordered_json(nullptr);
}

McpManager::McpManager(McpServerState state, PortRefusal refuse_port, McpServerLimits limits,
                       std::uint16_t first_port)
    : state_(std::move(state)),
      refuse_port_(std::move(refuse_port)),
      limits_(limits),
      first_port_(first_port),
      slot_lock_(std::make_shared<AsyncMutex>()),
      slot_(std::make_shared<Slot>()),
      command_lock_(std::make_shared<AsyncMutex>()) {}

McpManager::~McpManager() {
  slot_->retire();
  // The core's runtime still exists here: wait for the servers' threads, a
  // request in progress a little while, so that none outlives what it uses.
  for (auto& server : slot_->stopped)
    if (!server->wait_ended(std::chrono::seconds(5)))
      KV_WARN(kManagerTarget, "[mcp][manager] a request was still in progress at shutdown");
}

Task<Status> McpManager::start_mcp_server() {
  auto guard = co_await slot_lock_->lock();
  if (slot_->port) co_return Status{};

  // One port at a time, in order, on the blocking pool (socket work).
  // A few failed ports get a line each; more get one summary line, so that a
  // machine with every port taken does not write tens of thousands of lines.
  auto search =
      [this]() -> std::optional<std::pair<std::uint16_t, std::unique_ptr<McpHttpServer>>> {
    auto server = McpHttpServer::create(state_, limits_);
    std::vector<std::pair<std::uint16_t, std::string>> failures;  // the first few
    std::size_t failed = 0;
    std::uint16_t last_failed = 0;
    auto report = [&] {
      if (failed <= kPortFailuresLoggedOneByOne) {
        for (const auto& [port, error] : failures)
          KV_WARN(kManagerTarget, "[mcp][manager] bind 127.0.0.1:{} failed: {}", port,
                  log::cut(error));
      } else {
        KV_WARN(kManagerTarget,
                "[mcp][manager] bind failed on {} ports from 127.0.0.1:{} to 127.0.0.1:{}: {}",
                failed, failures.front().first, last_failed, log::cut(failures.front().second));
      }
    };
    for (std::uint32_t p = first_port_; p <= 65535; ++p) {
      const auto port = static_cast<std::uint16_t>(p);
      std::optional<std::string> refused = refuse_port_ ? refuse_port_(port) : std::nullopt;
      if (!refused) {
        if (auto bound = server->bind(port); !bound) refused = std::move(bound).error();
      }
      if (!refused) {
        report();
        return std::make_pair(port, std::move(server));
      }
      ++failed;
      last_failed = port;
      if (failures.size() < kPortFailuresLoggedOneByOne) failures.emplace_back(port, *refused);
    }
    report();
    return std::nullopt;
  };
  auto found = co_await state_.runtime->spawn_blocking(std::move(search));
  if (!found)
    co_return mcp_errors::mcp_start_failed(
        fmt::format("No available port found from {}", first_port_));

  found->second->start();
  slot_->port = found->first;
  slot_->server = std::move(found->second);
  KV_INFO(kManagerTarget, "[mcp][manager] started on 127.0.0.1:{}", found->first);
  co_return Status{};
}

Task<void> McpManager::stop_mcp_server() {
  auto guard = co_await slot_lock_->lock();
  slot_->retire();
  slot_->port.reset();
  KV_INFO(kManagerTarget, "[mcp][manager] stopped");
}

std::size_t McpManager::tool_calls_in_progress() const {
  return state_.tool_calls ? state_.tool_calls->load() : 0;
}

Task<McpServerInfo> McpManager::mcp_server_info() {
  auto guard = co_await slot_lock_->lock();
  McpServerInfo info;
  if (slot_->port) {
    info.running = true;
    info.url = fmt::format("http://127.0.0.1:{}/mcp", *slot_->port);
  }
  co_return info;
}

void start_mcp_on_launch(SettingsModuleState& settings, McpManager& manager, Runtime& runtime) {
  const bool enabled = settings->settings_snapshot_blocking().mcp.enabled;
  if (!enabled) return;
  (void)runtime.block_on(manager.start_mcp_server());  // the failure is logged where it is made
}

}  // namespace kv::mcp
