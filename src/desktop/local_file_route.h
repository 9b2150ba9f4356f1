// Admitted local files over HTTP on 127.0.0.1, for the page's media elements.
//
// WebKitGTK's media player reads only http(s) and blob addresses: a source on the
// shell's own local-file scheme never reaches its handler. This route serves the
// same files by the same scope to the web view's player:
//
//   http://127.0.0.1:<port>/<token>/<percent-encoded path>
//
// It runs on the program's loopback server (platform/loopback_http_server.h),
// as the MCP server does: another Unix user's connection is refused as soon as
// it is accepted, request heads are bounded in size, header count and time, and
// the connections held in number; one request per connection. The token is
// random per run and known only to the app page; Host must name the loopback
// address and port exactly. A file is opened once, by the path asked and
// through no symbolic link, and served from what was opened only when that is
// the admitted file. One range per request (206/416); the answer always runs to
// the end of the range asked, because the player takes an answer's length for
// the rest of the file; it is read and sent in small pieces.
#pragma once

#include <memory>
#include <string>

#include "app/path_scope.h"
#include "base/result.h"
#include "platform/loopback_http_server.h"

namespace kv::platform {

class LocalFileRoute {
 public:
  // Listens on 127.0.0.1 (a port of the system's choice) and serves what `scope`
  // admits; `scope` outlives the route. `limits`: the program's by default.
  static Result<std::unique_ptr<LocalFileRoute>> start(const app::PathScope& scope,
                                                       std::string token,
                                                       LoopbackServerLimits limits = {});
  // Stops accepting, ends the answers being sent at their next piece and
  // waits for them.
  ~LocalFileRoute();
  LocalFileRoute(const LocalFileRoute&) = delete;
  LocalFileRoute& operator=(const LocalFileRoute&) = delete;

  // "http://127.0.0.1:<port>/<token>/": the page appends the encoded path.
  const std::string& base_url() const { return base_; }

 private:
  struct State;
  LocalFileRoute(std::shared_ptr<State> state, std::unique_ptr<LoopbackHttpServer> server);
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackHttpServer> server_;
  std::string base_;
};

}  // namespace kv::platform
