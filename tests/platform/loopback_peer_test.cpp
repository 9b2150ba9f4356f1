// The owner of a loopback peer, found in the kernel's socket table for a real
// client process, running as this user or as "nobody".
#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/loopback_child_client.h"

namespace kv::platform {
namespace {

// A listener on 127.0.0.1, on a port the system picks.
class PeerTestListener {
 public:
  PeerTestListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~PeerTestListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // One accepted connection and both its ends as the server sees them.
  struct Accepted {
    int fd = -1;
    std::string peer_address;
    int peer_port = -1;
    int local_port = -1;
    LoopbackConnection view() const { return {peer_address, peer_port, "127.0.0.1", local_port}; }
  };
  Accepted accept_one() const {
    Accepted a;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    a.fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (a.fd < 0) return a;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    a.peer_address = text;
    a.peer_port = ntohs(peer.sin_port);
    a.local_port = port_;
    return a;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct PeerLookup {
  const char* name;
  std::function<Result<uid_t, std::string>(const LoopbackConnection&)> find;
};

const std::vector<PeerLookup>& peer_lookups() {
  static const std::vector<PeerLookup> lookups = {
      {"socket_diag", [](const LoopbackConnection& c) { return peer_uid_from_socket_diag(c); }},
      {"proc_table", [](const LoopbackConnection& c) { return peer_uid_from_proc_table(c); }},
      {"either", [](const LoopbackConnection& c) { return loopback_peer_uid(c); }},
  };
  return lookups;
}

TEST(LoopbackPeerOwner, IsTheUserOfTheClientProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const auto nobody = testing::nobody_user();
  ASSERT_TRUE(nobody);
  struct Case {
    const char* who;
    std::optional<testing::UnixUser> as_user;
    bool dual_stack;
    uid_t owner;
  };
  const Case cases[] = {
      {"this user", std::nullopt, false, ::geteuid()},
      {"nobody", nobody, false, nobody->uid},
      // Listed in the kernel's IPv6 table, with the IPv4 address mapped.
      {"nobody on a dual-stack socket", nobody, true, nobody->uid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    PeerTestListener listener;
    ASSERT_NE(listener.port(), 0);
    testing::LoopbackChildClient client(listener.port(), "hello", c.as_user,
                                        {.dual_stack = c.dual_stack});
    const auto accepted = listener.accept_one();
    ASSERT_GE(accepted.fd, 0);
    // The child holds its socket until this side closes.
    for (const auto& lookup : peer_lookups()) {
      auto owner = lookup.find(accepted.view());
      ASSERT_TRUE(owner) << lookup.name << ": " << owner.error();
      EXPECT_EQ(*owner, c.owner) << lookup.name;
    }
    ::close(accepted.fd);
    EXPECT_TRUE(client.finish().ok);
  }
}

TEST(LoopbackPeerOwner, AClosedPeerHasNoOwner) {
  // The table shows uid 0 for a socket no process holds: that must never
  // read as the root user.
  PeerTestListener listener;
  ASSERT_NE(listener.port(), 0);
  testing::LoopbackChildClient client(listener.port(), "hello", std::nullopt,
                                      {.read_answer = false});
  const auto accepted = listener.accept_one();
  ASSERT_GE(accepted.fd, 0);
  ASSERT_TRUE(client.finish().ok);  // the child has ended: its socket is closed
  char buf[64];
  while (::read(accepted.fd, buf, sizeof buf) > 0) {
  }
  for (const auto& lookup : peer_lookups()) {
    auto owner = lookup.find(accepted.view());
    EXPECT_FALSE(owner) << lookup.name << " found uid " << (owner ? *owner : 0);
  }
  ::close(accepted.fd);
}

TEST(LoopbackPeerOwner, NoOwnerForWhatIsNotAConnection) {
  PeerTestListener listener;
  ASSERT_NE(listener.port(), 0);
  struct Case {
    const char* what;
    LoopbackConnection connection;
  };
  // Nothing is connected to the listener; its own port is not a peer either.
  const Case cases[] = {
      {"no such peer", {"127.0.0.1", 1, "127.0.0.1", listener.port()}},
      // The kernel's lookup falls back to a listener on the peer's port.
      {"the listener itself", {"127.0.0.1", listener.port(), "127.0.0.1", listener.port()}},
      {"IPv6", {"::1", 40000, "::1", listener.port()}},
      {"not an address", {"localhost", 40000, "127.0.0.1", listener.port()}},
      {"no port", {"127.0.0.1", -1, "127.0.0.1", listener.port()}},
  };
  for (const Case& c : cases)
    for (const auto& lookup : peer_lookups())
      EXPECT_FALSE(lookup.find(c.connection)) << c.what << " via " << lookup.name;
}

}  // namespace
}  // namespace kv::platform
