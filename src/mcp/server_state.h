// What every request of the MCP server shares: the task service, the history
// and the runtime that the tools run on. Copies share the same handles.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace kv {
class Runtime;
namespace task {
class TaskModuleState;
}
namespace history {
class HistoryRepository;
}
}  // namespace kv

namespace kv::mcp {

// Not an aggregate: GCC 12 corrupts aggregate temporaries passed inside a
// co_await expression.
struct McpServerState {
  McpServerState() = default;
  McpServerState(std::shared_ptr<task::TaskModuleState> tasks,
                 std::shared_ptr<history::HistoryRepository> history, Runtime* runtime)
      : tasks(std::move(tasks)),
        history(std::move(history)),
        runtime(runtime),
        tool_calls(std::make_shared<std::atomic<std::size_t>>(0)) {}

  std::shared_ptr<task::TaskModuleState> tasks;
  std::shared_ptr<history::HistoryRepository> history;
  Runtime* runtime = nullptr;  // outlives every server that holds the state
  // tools/call requests in progress on every server started from this state.
  std::shared_ptr<std::atomic<std::size_t>> tool_calls;
};

}  // namespace kv::mcp
