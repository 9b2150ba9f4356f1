// An HTTP server on 127.0.0.1 that serves only the program's own Unix user,
// for the program's loopback routes (the MCP server, the media route). Any
// account on the machine can reach the loopback, and read the port from
// /proc/net/tcp, so what a connection can make the server hold is bounded
// before a route ever sees it:
//
// - the owner of the peer's socket is looked up as soon as the connection is
//   accepted, before a byte of it is read or a thread is spent on it: another
//   user's connection (or one whose owner cannot be found, or whose peer has
//   already gone) gets 403 {"error":"Connection from another user"} and is
//   closed at once. When the program's own uid is the overflow uid (a user
//   namespace that does not map it), peers cannot be told apart and every one
//   gets 403 {"error":"Connection owner cannot be verified"};
// - the request head is bounded in size, header lines and time (431, 408);
// - the connections held at once, heads being read and requests being served
//   together, are bounded (503 for the next).
//
// One thread accepts and reads the heads of all connections; a complete head
// hands its connection to a thread of its own, which serves that one request
// through the router (cpp-httplib's routing and request handling) with
// "Connection: close". The routes are set on router() before start(). A
// route's thread holds the server's inner state, and with it `context`,
// until its reply is out: what the routes use lives in `context`, or outlives
// the server's threads (wait_ended).
//
//   platform::LoopbackServerOptions o{.log_area = "[app][media]"};
//   auto server = platform::LoopbackHttpServer::create(o, state);
//   server->router().Get("/x", handler);         // handlers see httplib's types
//   if (auto bound = server->bind(0); !bound) log(bound.error());
//   server->start();
//   server->stop();                              // new connections refused
//   server->wait_ended(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace httplib {
class Server;
}

namespace kv::platform {

// What one server holds and waits for; the defaults are the program's.
struct LoopbackServerLimits {
  // Connections held at once, heads being read and requests being served
  // together; one more gets 503 and is closed.
  std::size_t max_connections = 256;
  // The request line and headers, blank line included: longer, or with more
  // header lines, gets 431.
  std::size_t max_head_bytes = 32 * 1024;
  std::size_t max_header_lines = 100;
  // The whole head must arrive this soon after the connection is accepted;
  // later gets 408.
  std::chrono::milliseconds head_timeout{10'000};
};

struct LoopbackServerOptions {
  LoopbackServerLimits limits;
  // Log lines: "<area> peer_refused ...", "<area> connection_closed ...".
  const char* log_target = "kestrovale_lib";
  const char* log_area = "[app][loopback]";
  // The accepting thread's name and each request's (15 characters show).
  const char* thread_name = "loopback-http";
  const char* connection_thread_name = "loopback-conn";
  // SO_REUSEADDR on the listener, so that connections still in TIME_WAIT on
  // a fixed port do not push the server off it; a port another socket listens
  // on stays refused on Linux. Never SO_REUSEPORT.
  bool reuse_address = false;
  // Also hold [::1]:<port> (bound, never listening, no reuse option) so that
  // no one else can listen where "localhost" may lead; a port whose [::1]
  // side is taken is refused like one whose IPv4 side is.
  bool hold_ipv6 = false;
};

class LoopbackHttpServer {
 public:
  static std::unique_ptr<LoopbackHttpServer> create(LoopbackServerOptions options,
                                                    std::shared_ptr<void> context = {});
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // The routes; set them before start(). Handlers run on the requests' threads.
  httplib::Server& router();

  // Listens on 127.0.0.1:<port> (0: a port of the system's choice) and
  // chooses how the peers' owners are found. A new call first lets go of
  // what an earlier one bound. The OS error's text on failure.
  Result<void, std::string> bind(std::uint16_t port);
  // The port bound; 0 before.
  std::uint16_t port() const;
  // Starts accepting on its own thread. Connections made before wait in the
  // socket's queue.
  void start();
  // Closes the sockets (new connections are refused once it returns) and
  // the heads being read; requests being served finish on their own threads.
  void stop();
  // After stop(): waits up to `limit` for the accepting thread and the
  // requests in progress to end; false when some are still running.
  bool wait_ended(std::chrono::milliseconds limit);

  struct Impl;
  struct Ended;

 private:
  LoopbackHttpServer(std::shared_ptr<Impl> impl, std::shared_ptr<Ended> ended)
      : impl_(std::move(impl)), ended_(std::move(ended)) {}
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Ended> ended_;
};

}  // namespace kv::platform
