// tools/call of the MCP endpoint: the five tools agents use to submit local
// files, wait for and read transcripts, save them, list the history and
// cancel tasks. A tool that fails answers a normal reply whose result is
// marked isError; only a missing params and an unknown tool name are JSON-RPC
// errors (-32602). Runs on the runtime; takes no lock of its own.
//
//   std::string body = co_await mcp::handle_mcp_tool_call(state, id, params);
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/server_state.h"
#include "runtime/task.h"

namespace kv::mcp {

// The longest wait of get_transcript, and the inline limit of its text.
inline constexpr std::uint64_t kMaxWaitSeconds = 50;
inline constexpr std::size_t kInlineTranscriptChars = 20'000;

// The whole JSON-RPC reply to tools/call with this id.
Task<std::string> handle_mcp_tool_call(McpServerState state, nlohmann::json id,
                                       std::optional<nlohmann::json> params);

// {"content":[{"text":...,"type":"text"}],"isError":...}
nlohmann::json mcp_tool_result(std::string text, bool is_error);

// The size of the regular file at the absolute path (links followed), or the
// agent's error text; a path holding a NUL byte is refused before anything reads it.
Result<std::uint64_t, std::string> check_input_file_path(const std::string& path);

}  // namespace kv::mcp
