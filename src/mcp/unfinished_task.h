// The MCP server's reply for a task an agent asks about before it is done:
// a failed task is an error text, a queued or running one a plain tool reply
// with its status as compact JSON.
//
//   auto reply = mcp::mcp_unfinished_task_result(snapshot);
//   // ok: {"Task is not completed yet: {\"error\":null,\"progress\":0,...}", is_error false}
//   // err: "Task failed: 文件不存在或已被移动"
#pragma once

#include <string>

#include "base/result.h"
#include "task/types.h"

namespace kv::mcp {

// One text reply of a tool; `is_error` marks a reply the agent should read as
// a failure.
struct ToolReply {
  std::string text;
  bool is_error = false;
  bool operator==(const ToolReply&) const = default;
};

Result<ToolReply, std::string> mcp_unfinished_task_result(const task::TaskSnapshot& task);

}  // namespace kv::mcp
