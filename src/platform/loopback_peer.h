// Who is at the other end of a TCP connection on the loopback address: the
// owner (Unix user) of the peer's socket, read from the kernel's socket table.
// Servers on 127.0.0.1 use it to serve only their own user, since any account
// on the machine can connect to a loopback port.
//
//   auto uid = platform::loopback_peer_uid({"127.0.0.1", 51234, "127.0.0.1", 36158});
//   if (!uid || *uid != geteuid()) refuse();
//
// A peer whose socket no process holds any more (closed, or in TIME_WAIT) has
// no owner to tell: that is an error, never uid 0. IPv4 only. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::platform {

// One accepted connection as the server sees it.
struct LoopbackConnection {
  std::string_view peer_address;  // dotted IPv4, e.g. "127.0.0.1"
  int peer_port = -1;
  std::string_view local_address;  // the server's side
  int local_port = -1;
};

// The kernel's exact lookup (sock_diag netlink, INET_DIAG); when that is not
// available, the table in /proc/net/tcp. The error text says why no owner was found.
Result<uid_t, std::string> loopback_peer_uid(const LoopbackConnection& connection);

// The uid the kernel shows for a user that the reader's user namespace does
// not map (/proc/sys/kernel/overflowuid; 65534 when that cannot be read).
// When a program's own uid reads as this one, the owners of its peers cannot
// be told apart from it: every peer then reads as the same uid.
uid_t overflow_uid();

// The two ways on their own.
Result<uid_t, std::string> peer_uid_from_socket_diag(const LoopbackConnection& connection);
Result<uid_t, std::string> peer_uid_from_proc_table(
    const LoopbackConnection& connection, const std::filesystem::path& table = "/proc/net/tcp");

}  // namespace kv::platform
