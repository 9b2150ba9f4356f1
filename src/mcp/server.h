// The MCP server's HTTP side on 127.0.0.1: POST /mcp (the JSON-RPC endpoint,
// with its body, Origin and Host checks), GET /mcp (405: no event stream) and
// GET /health. Other methods on those paths get 405 with Allow, other paths
// 404, with empty bodies. No CORS header is ever sent.
//
// It runs on the program's loopback server (platform/loopback_http_server.h):
// another Unix user's connection gets 403 {"error":"Connection from another
// user"} as soon as it is accepted, before a byte of it is read or a thread
// is spent on it; every one does when the program's own uid is the overflow
// uid; request heads are bounded in size, header count and time, and the
// connections held in number. The same port of the IPv6 loopback, [::1], is
// held too (bound, never listening: connections there are refused) so that
// no one else can listen where "localhost" may lead.
//
// Handlers reach the core through the state's runtime. stop() closes the
// sockets and returns: requests in progress still deliver their replies on
// their own threads. The state is let go by the server object, never by those
// threads, so the core can wait for them to end (wait_ended) before its
// runtime goes.
//
//   auto server = mcp::McpHttpServer::create(state);
//   if (auto bound = server->bind(36158); !bound) log(bound.error());
//   server->start();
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
#include "platform/loopback_http_server.h"

namespace kv::mcp {

// Bodies of POST /mcp longer than this get 413.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;
// Nesting deeper than this is refused while the body is read.
inline constexpr std::size_t kMaxBodyDepth = 128;

// What one server holds and waits for; the defaults are the program's:
// 256 connections, heads of 32 KiB and 100 header lines within 10 s.
using McpServerLimits = platform::LoopbackServerLimits;

class McpHttpServer {
 public:
  static std::unique_ptr<McpHttpServer> create(McpServerState state, McpServerLimits limits = {});
  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  // Listens on 127.0.0.1:<port> (SO_REUSEADDR only, never SO_REUSEPORT) and
  // holds [::1]:<port> (no reuse option at all). A port whose IPv6 side is
  // taken is refused like one whose IPv4 side is; a machine without ::1 needs
  // no hold. The OS error's text on failure.
  Result<void, std::string> bind(std::uint16_t port);
  // Starts accepting connections on its own thread. Connections made before
  // wait in the socket's queue.
  void start();
  // Closes the sockets (new connections are refused once it returns) and
  // the heads being read; requests being served finish on their own.
  void stop();
  // After stop(): waits up to `limit` for the accepting thread and the
  // requests in progress to end; false when some are still running.
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  explicit McpHttpServer(std::unique_ptr<platform::LoopbackHttpServer> server);
  std::unique_ptr<platform::LoopbackHttpServer> server_;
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
