// Admitted local files over HTTP on 127.0.0.1, for the page's media elements.
//
// WebKitGTK's media player reads only http(s) and blob addresses: a source on the
// shell's own local-file scheme never reaches its handler. This route serves the
// same files by the same scope to the web view's player:
//
//   http://127.0.0.1:<port>/<token>/<percent-encoded path>
//
// The token is random per run and known only to the app page; Host must name the
// loopback address and port exactly. One range per request (206/416); the answer
// always runs to the end of the range asked, because the player takes an answer's
// length for the rest of the file; it is read and sent in small pieces.
#pragma once

#include <memory>
#include <string>

#include "app/path_scope.h"
#include "base/result.h"

namespace kv::platform {

class LocalFileRoute {
 public:
  // Listens on 127.0.0.1 (a port of the system's choice) and serves what `scope`
  // admits; `scope` outlives the route.
  static Result<std::unique_ptr<LocalFileRoute>> start(const app::PathScope& scope,
                                                       std::string token);
  ~LocalFileRoute();
  LocalFileRoute(const LocalFileRoute&) = delete;
  LocalFileRoute& operator=(const LocalFileRoute&) = delete;

  // "http://127.0.0.1:<port>/<token>/": the page appends the encoded path.
  const std::string& base_url() const { return base_; }

 private:
  struct Impl;
  explicit LocalFileRoute(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string base_;
};

}  // namespace kv::platform
