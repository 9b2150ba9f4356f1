/*
 * Puts one detail in three places: the log line, the error's debug text and its source.
 */
#include "mcp/mcp_error.h"

#include <fmt/format.h>

#include "base/log.h"

namespace kv::mcp_errors {

CodedError mcp_start_failed(std::string detail) {
  KV_WARN("kestrovale_lib::mcp::error", "[mcp][manager] start_failed error={}", log::cut(detail));
  CodedError e(kStartFailed, "MCP 启动失败", "StartFailed", fmt::format("detail: {:?}", detail));
  // Last, because it moves the detail the lines above read.
  e.with_source(plain_error(std::move(detail)));
  return e;
}

}  // namespace kv::mcp_errors
