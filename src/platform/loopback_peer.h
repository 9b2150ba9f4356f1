// Who is at the other end of a TCP connection on the loopback address: the
// owner (Unix user) of the peer's socket, read from the kernel's socket table.
// Servers on 127.0.0.1 use it to serve only their own user, since any account
// on the machine can connect to a loopback port.
//
//   platform::LoopbackPeerOwners owners("127.0.0.1", 36158);   // once, for the listener
//   auto uid = owners.owner_of({"127.0.0.1", 51234, "127.0.0.1", 36158});
//   if (!uid || *uid != geteuid()) refuse();
//
// A peer whose socket no process holds any more (closed, or in TIME_WAIT) has
// no owner to tell: that is an error, never uid 0. IPv4 only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kv::platform {

// One accepted connection as the server sees it.
struct LoopbackConnection {
  std::string_view peer_address;  // dotted IPv4, e.g. "127.0.0.1"
  int peer_port = -1;
  std::string_view local_address;  // the server's side
  int local_port = -1;
};

// The owners of one listener's peers. The kernel's exact lookup (sock_diag
// netlink, INET_DIAG) is the way whenever it answers for the listener itself;
// its answer is final: a peer it finds gone, or does not find, is refused at
// once. Only where it does not answer (no netlink socket, no TCP handler in
// the kernel) are /proc/net/tcp and tcp6 read, once for every batch of
// connections. Holds one netlink socket. One thread at a time.
class LoopbackPeerOwners {
 public:
  enum class Way { SocketDiag, ProcTable };

  // Asks sock_diag about the listener at local_address:local_port (listening
  // already) to choose the way. `table`: where the IPv4 table is read when
  // the tables are the way ("tcp6" beside a "tcp"); tests give their own.
  LoopbackPeerOwners(std::string_view local_address, int local_port,
                     std::filesystem::path table = "/proc/net/tcp");
  // The way given (tests: the tables, which a kernel with sock_diag never
  // needs).
  explicit LoopbackPeerOwners(Way way, std::filesystem::path table = "/proc/net/tcp");
  ~LoopbackPeerOwners();
  LoopbackPeerOwners(LoopbackPeerOwners&& other) noexcept;
  LoopbackPeerOwners& operator=(LoopbackPeerOwners&& other) noexcept;
  LoopbackPeerOwners(const LoopbackPeerOwners&) = delete;
  LoopbackPeerOwners& operator=(const LoopbackPeerOwners&) = delete;

  Way way() const { return way_; }
  // The owner of each connection, in order; the error text says why none was found.
  std::vector<Result<uid_t, std::string>> owners_of(
      std::span<const LoopbackConnection> connections);
  Result<uid_t, std::string> owner_of(const LoopbackConnection& connection);

 private:
  Way way_;
  std::filesystem::path table_;
  int netlink_ = -1;  // SocketDiag: kept open for every lookup
  unsigned sequence_ = 0;
};

// One connection's owner, the way chosen for its listener as above.
Result<uid_t, std::string> loopback_peer_uid(const LoopbackConnection& connection);

// The uid the kernel shows for a user that the reader's user namespace does
// not map (/proc/sys/kernel/overflowuid; 65534 when that cannot be read).
// When a program's own uid reads as this one, the owners of its peers cannot
// be told apart from it: every peer then reads as the same uid.
uid_t overflow_uid();

// The two ways on their own, each for one connection.
Result<uid_t, std::string> peer_uid_from_socket_diag(const LoopbackConnection& connection);
Result<uid_t, std::string> peer_uid_from_proc_table(
    const LoopbackConnection& connection, const std::filesystem::path& table = "/proc/net/tcp");

}  // namespace kv::platform
