// Binds a cpp-httplib server of the tests to 127.0.0.1 on a port of the
// kernel's choice, as the product's own loopback server listens: no
// SO_REUSEPORT (the library's default options set it, so a second server
// could share the port) and an accept queue of SOMAXCONN. The library's own
// queue holds 5 connections: when a test opens hundreds at once on a busy
// machine the kernel drops the handshakes past it, the client takes them for
// open, and only minutes of retransmission later is it reset.
//
//   httplib::Server http;
//   const int port = kv::testing::bind_loopback(http);  // -1 on failure
//   std::thread t([&] { http.listen_after_bind(); });
#pragma once

#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>

namespace kv::testing {

inline int bind_loopback(httplib::Server& server) {
  // The library calls the options with each socket it makes while binding;
  // the last one is its listener.
  socket_t made = INVALID_SOCKET;
  server.set_socket_options([&made](socket_t fd) { made = fd; });
  const int port = server.bind_to_any_port("127.0.0.1");
  server.set_socket_options([](socket_t) {});
  if (port <= 0 || made == INVALID_SOCKET) return -1;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int listening = 0;
  socklen_t flag_len = sizeof listening;
  if (::getsockname(made, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ntohs(addr.sin_port) != port ||
      ::getsockopt(made, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) != 0 || !listening)
    return -1;
  // Listening again on a listening socket sets its queue's length.
  if (::listen(made, SOMAXCONN) != 0) return -1;
  return port;
}

}  // namespace kv::testing
