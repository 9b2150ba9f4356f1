/*
 * Turns a task snapshot into what the agent reads: a failure leaves through the error branch,
 * while other statuses become compact JSON inside an ordinary reply.
 */
#include "mcp/unfinished_task.h"

#include <nlohmann/json.hpp>

namespace kv::mcp {

Result<ToolReply, std::string> mcp_unfinished_task_result(const task::TaskSnapshot& t) {
  // Failed is the one status told apart; a finished task would also be reported as not completed,
  // so callers must handle that case first.
  if (t.status == task::TaskStatus::Failed)
    return Err("Task failed: " + (t.error ? t.error->message : std::string()));
  // A free-form map: keys in byte order.
  nlohmann::json status = nlohmann::json::object();
  status["error"] = t.error ? nlohmann::json{{"code", t.error->code}, {"message", t.error->message}}
                            : nlohmann::json(nullptr);
  status["progress"] = static_cast<unsigned>(t.progress);
  status["stage"] =
      t.stage ? nlohmann::json(task::task_stage_text(*t.stage)) : nlohmann::json(nullptr);
  status["status"] = task::task_status_text(t.status);
  status["task_id"] = t.id;
  return ToolReply{"Task is not completed yet: " + status.dump(), false};
}

}  // namespace kv::mcp
