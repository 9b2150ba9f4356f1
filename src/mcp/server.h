// The MCP server's HTTP side on 127.0.0.1: POST /mcp (the JSON-RPC endpoint,
// with its body, Origin and Host checks), GET /mcp (405: no event stream) and
// GET /health. Other methods on those paths get 405 with Allow, other paths
// 404, with empty bodies. No CORS header is ever sent. A connection whose peer
// socket belongs to another Unix user (or whose owner cannot be found) gets
// 403 {"error":"Connection from another user"} on every path, before its body
// is read: any account on the machine can reach 127.0.0.1.
//
// Each connection is served on a thread of its own (up to a generous cap);
// handlers reach the core through the state's runtime. stop() closes the
// listening socket and returns at once: requests in progress still deliver
// their replies on their own threads. The state is let go by the server
// object, never by those threads, so the core can wait for them to end
// (wait_ended) before its runtime goes.
//
//   auto server = mcp::McpHttpServer::create(state);
//   if (auto bound = server->bind(36158); !bound) log(bound.error());
//   server->start();   // returns once connections are accepted
//   server->stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/server_state.h"

namespace kv::mcp {

// Bodies of POST /mcp longer than this get 413.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;
// Nesting deeper than this is refused while the body is read.
inline constexpr std::size_t kMaxBodyDepth = 128;
// Connections served at once; later ones wait for a free thread.
inline constexpr std::size_t kMaxConnectionThreads = 256;

class McpHttpServer {
 public:
  static std::unique_ptr<McpHttpServer> create(McpServerState state);
  ~McpHttpServer();

  // Binds 127.0.0.1:<port> with no socket option set (no address or port
  // reuse); the OS error's text on failure.
  Result<void, std::string> bind(std::uint16_t port);
  // Starts accepting on its own thread; returns once the accept loop runs.
  void start();
  // Closes the listening socket; in-flight requests finish on their own.
  void stop();
  // After stop(): waits up to `limit` for the accept loop and the requests in
  // progress to end; false when some are still running.
  bool wait_ended(std::chrono::milliseconds limit);

  struct Impl;
  struct Ended;

 private:
  McpHttpServer(std::shared_ptr<Impl> impl, std::shared_ptr<Ended> ended)
      : impl_(std::move(impl)), ended_(std::move(ended)) {}
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Ended> ended_;
};

// The Origin rule of POST /mcp: no header, "null", or an origin whose host is
// localhost, 127.0.0.1, ::1 or [::1] (exact bytes).
bool check_mcp_origin(const std::optional<std::string_view>& origin);
// The DNS-rebinding guard: no Host header, or one whose host (port ignored) is
// 127.0.0.1, localhost or [::1].
bool check_mcp_host(const std::optional<std::string_view>& host);
// application/json or application/<x>+json, parameters allowed, case ignored.
bool is_json_content_type(std::string_view value);

}  // namespace kv::mcp
