// McpError: the MCP server's module error (family 414). Its detail reaches
// only the log; a command that fails with it answers
// {"code":"414001","message":"MCP 启动失败"}.
//
//   return mcp_errors::mcp_start_failed("No available port found from 36158");
#pragma once

#include <string>

#include "base/error.h"

namespace kv::mcp_errors {

inline constexpr const char* kStartFailed = "414001";

// Logs "[mcp][manager] start_failed error=<detail>" at Warn under
// `kestrovale_lib::mcp::error` and returns StartFailed with that detail.
CodedError mcp_start_failed(std::string detail);

}  // namespace kv::mcp_errors
