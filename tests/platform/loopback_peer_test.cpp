// The owner of a loopback peer, found in the kernel's socket table for a real
// client process, running as this user or as "nobody"; sock_diag's answer is
// final where it answers, and the tables are read only where it does not.
#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/loopback_child_client.h"
#include "support/temp_dir.h"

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
      {"owners of the listener",
       [](const LoopbackConnection& c) {
         return LoopbackPeerOwners(c.local_address, c.local_port).owner_of(c);
       }},
      {"owners from the tables",
       [](const LoopbackConnection& c) {
         return LoopbackPeerOwners(LoopbackPeerOwners::Way::ProcTable).owner_of(c);
       }},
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

// A table in /proc/net/tcp's form that lists one connection's client socket
// (its own end the peer's) as held by `uid` with a live inode.
void write_table_claiming(const std::filesystem::path& file, const LoopbackConnection& c,
                          uid_t uid) {
  auto hex = [](std::string_view dotted, int port) {
    in_addr a{};
    ::inet_pton(AF_INET, std::string(dotted).c_str(), &a);
    return fmt::format("{:08X}:{:04X}", a.s_addr, port);
  };
  std::ofstream out(file);
  out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode\n";
  out << fmt::format(
      "   0: {} {} 01 00000000:00000000 00:00000000 00000000 {:5}        0 4242 1 "
      "0000000000000000 20 4 30 10 -1\n",
      hex(c.peer_address, c.peer_port), hex(c.local_address, c.local_port), uid);
}

TEST(LoopbackPeerOwners, SockDiagsAnswerIsFinalWhateverTheTablesSay) {
  // Reading the tables for a peer sock_diag has already found gone cost the
  // accepting thread a whole table read per connection under a flood: its
  // word stands, and tables that would say otherwise are never asked.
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
  struct Case {
    const char* what;
    LoopbackConnection connection;
  };
  const Case cases[] = {
      {"a peer that has closed", accepted.view()},
      {"a peer that never was", {"127.0.0.1", 1, "127.0.0.1", listener.port()}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto table = dir / "tcp";
    write_table_claiming(table, c.connection, ::geteuid());
    // What the tables say, when they are the way: the claim is read.
    LoopbackPeerOwners from_tables(LoopbackPeerOwners::Way::ProcTable, table);
    auto claimed = from_tables.owner_of(c.connection);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(*claimed, ::geteuid());
    // Where sock_diag answers for the listener, its answer is the one.
    LoopbackPeerOwners owners("127.0.0.1", listener.port(), table);
    EXPECT_EQ(owners.way(), LoopbackPeerOwners::Way::SocketDiag);
    auto owner = owners.owner_of(c.connection);
    EXPECT_FALSE(owner) << "found uid " << (owner ? *owner : 0);
  }
  ::close(accepted.fd);
}

TEST(LoopbackPeerOwners, ABatchGetsEachConnectionsOwnerInItsPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const auto nobody = testing::nobody_user();
  ASSERT_TRUE(nobody);
  PeerTestListener listener;
  ASSERT_NE(listener.port(), 0);
  struct Peer {
    std::optional<testing::UnixUser> as_user;
    bool dual_stack;
    uid_t owner;
  };
  const Peer peers[] = {
      {std::nullopt, false, ::geteuid()},
      {nobody, false, nobody->uid},
      {nobody, true, nobody->uid},
      {std::nullopt, true, ::geteuid()},
  };
  std::vector<std::unique_ptr<testing::LoopbackChildClient>> clients;
  std::vector<PeerTestListener::Accepted> accepted;
  for (const Peer& p : peers) {
    clients.push_back(std::make_unique<testing::LoopbackChildClient>(
        listener.port(), "hello", p.as_user,
        testing::LoopbackChildClient::Options{.dual_stack = p.dual_stack}));
    accepted.push_back(listener.accept_one());  // this client's, before the next connects
    ASSERT_GE(accepted.back().fd, 0);
  }
  std::vector<LoopbackConnection> batch;
  for (const auto& a : accepted) batch.push_back(a.view());
  // One with no owner among them: the lookups around it are not disturbed.
  batch.insert(batch.begin() + 2, {"127.0.0.1", 1, "127.0.0.1", listener.port()});

  LoopbackPeerOwners probed("127.0.0.1", listener.port());
  LoopbackPeerOwners from_tables(LoopbackPeerOwners::Way::ProcTable);
  for (LoopbackPeerOwners* owners : {&probed, &from_tables}) {
    SCOPED_TRACE(owners == &probed ? "sock_diag" : "tables");
    const auto found = owners->owners_of(batch);
    ASSERT_EQ(found.size(), batch.size());
    for (std::size_t i = 0, p = 0; i < batch.size(); ++i) {
      if (i == 2) {
        EXPECT_FALSE(found[i]);
        continue;
      }
      ASSERT_TRUE(found[i]) << i << ": " << found[i].error();
      EXPECT_EQ(*found[i], peers[p++].owner) << i;
    }
  }
  for (const auto& a : accepted) ::close(a.fd);
  for (auto& c : clients) EXPECT_TRUE(c->finish().ok);
}

}  // namespace
}  // namespace kv::platform
