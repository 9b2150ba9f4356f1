// Ports for the tests of the port search: a run of ports that nothing on the
// machine holds right now, for a manager told to search from its first, so the
// tests see the search's rule and not which ports other programs hold. The run
// lies above the kernel's range of ephemeral ports (those it hands to other
// programs' connections and port-0 listeners), away from 36158 upward (where
// running copies of the program and the other tests look), and starts at a
// place of its own for each call, so that copies of these tests running at
// the same time look at other ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>

namespace kv::mcp::testing {

// Whether the server could take `port` now, tried as it binds: 127.0.0.1
// with SO_REUSEADDR and listened on, and [::1] with no reuse option where the
// machine has ::1.
inline bool server_could_take(std::uint16_t port) {
  const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v4 < 0) return false;
  int one = 1;
  ::setsockopt(v4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool takes = ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(v4, 1) == 0;
  if (takes) {
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6 >= 0) {
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 b{};
      b.sin6_family = AF_INET6;
      b.sin6_port = htons(port);
      b.sin6_addr = in6addr_loopback;
      if (::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0)
        takes = errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;  // no ::1 here
      ::close(v6);
    }
  }
  ::close(v4);
  return takes;
}

// The first of `count` ports in a row that the server could take now; 0 when
// there is no such run.
inline std::uint16_t free_port_run(std::size_t count) {
  std::uint32_t first = 61000, last = 65535;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    std::uint32_t low = 0, high = 0;
    if (range >> low >> high) {
      if (high + 1 + 8 * count <= last)
        first = high + 1;
      else if (low > 20000 + 8 * count)
        first = 20000, last = low - 1;  // an ephemeral range reaching the top
    }
  }
  const std::uint32_t span = last - first + 1;
  if (span < count) return 0;
  std::uint32_t at = first + std::random_device{}() % (span - count + 1);
  // Every start once, cyclically from a random one; a taken port moves the
  // start past it.
  for (std::uint32_t tried = 0; tried < span;) {
    if (at + count - 1 > last) at = first;
    std::size_t k = 0;
    while (k < count && server_could_take(static_cast<std::uint16_t>(at + k))) ++k;
    if (k == count) return static_cast<std::uint16_t>(at);
    tried += static_cast<std::uint32_t>(k) + 1;
    at += static_cast<std::uint32_t>(k) + 1;
  }
  return 0;
}

}  // namespace kv::mcp::testing
