// The JSON-RPC side of POST /mcp: one request value in, one reply out. It
// checks the request, answers ping and initialize itself, lists the tool
// catalogue and runs tools/call (tools.h). Replies are compact JSON; objects
// built as maps have their keys in byte order, the reply record its declared
// order (jsonrpc, id, result | error). Text that is not UTF-8 (a file name
// found on disk) is written with U+FFFD in place of the bad bytes.
//
//   McpReply r = co_await mcp::handle_mcp_message(state, std::move(body_value));
//   // r.status 200 with r.body, or 202 with no body for a notification
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server_state.h"
#include "runtime/task.h"

namespace kv::mcp {

inline constexpr const char* kProtocolTarget = "kestrovale_lib::mcp::protocol";
inline constexpr const char* kServerTarget = "kestrovale_lib::mcp::server";

struct McpReply {
  int status = 200;  // 200: `body` is a JSON-RPC reply; 202: no body
  std::string body;
};

// Reads the value as a request and answers it. An unreadable request is the
// parse-error reply (logged as a warning); one without an id is a
// notification: 202 and nothing runs.
Task<McpReply> handle_mcp_message(McpServerState state, nlohmann::json message);

// Compact JSON with bad UTF-8 replaced.
std::string dump_json(const nlohmann::json& v);
std::string jsonrpc_success(const nlohmann::json& id, const nlohmann::json& result);
std::string jsonrpc_error(const nlohmann::json& id, int code, std::string_view message);

// The initialize result: the negotiated protocol version, the tools
// capability, the server's name and version, and the instructions.
nlohmann::json mcp_initialize_result(const nlohmann::json* params);
// The tools/list result: the five tools with their hints and schemas.
nlohmann::json mcp_tools_catalogue();
std::string_view mcp_instructions();

}  // namespace kv::mcp
