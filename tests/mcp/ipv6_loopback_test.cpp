// The server's port on the IPv6 loopback: "localhost" may lead a client to
// [::1], so the server holds that address at its port too. No other user can
// listen there, a connection there is refused (the client goes on to
// 127.0.0.1), and a port whose IPv6 side someone else has is passed over.
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/log.h"
#include "free_ports.h"
#include "mcp_test_support.h"
#include "support/loopback_child_client.h"

namespace kv::mcp::testing {
namespace {

struct Listen {
  int family;
  bool any_address;  // [::] or 0.0.0.0, else the loopback address
  bool v6only;
};

// A listener as `l` says, with every reuse option set (as a rival would);
// -1 when it cannot bind or listen, with errno set.
int listen_as(const Listen& l, std::uint16_t port) {
  const int fd = ::socket(l.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, only = l.v6only ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  int rc;
  if (l.family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = l.any_address ? in6addr_any : in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(l.any_address ? INADDR_ANY : INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 4) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The errno of listen_as in a child that is `user`; 0 when it listened.
int listen_as_user(const kv::testing::UnixUser& user, const Listen& l, std::uint16_t port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
      ::_exit(255);
    ::_exit(listen_as(l, port) >= 0 ? 0 : (errno & 0x7F));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool machine_has_ipv6_loopback() {
  const int fd = listen_as({AF_INET6, false, true}, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

using Ipv6Loopback = McpServerTest;

TEST_F(Ipv6Loopback, NoOtherUserCanListenThereAndConnectionsThereAreRefused) {
  if (!machine_has_ipv6_loopback()) GTEST_SKIP() << "this machine has no ::1";
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  const std::uint16_t port = port_of_url(url);
  struct Case {
    const char* what;
    Listen listen;
  };
  const Case cases[] = {
      {"[::1]", {AF_INET6, false, true}},
      {"[::] for IPv6 only", {AF_INET6, true, true}},
      {"[::] for both", {AF_INET6, true, false}},
      {"127.0.0.1", {AF_INET, false, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(listen_as_user(*nobody, c.listen, port), EADDRINUSE) << c.what;

  // This user's own connection to [::1] is refused, not answered by anyone.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
  // 127.0.0.1 answers as ever.
  EXPECT_EQ(send("GET", "/health", std::nullopt, {}).status, 200);

  // Once stopped, the port is free on both sides at once.
  run(t.core->mcp_manager().stop_mcp_server());
  for (const Listen& l : {Listen{AF_INET6, false, true}, Listen{AF_INET, false, false}}) {
    const int again = listen_as(l, port);
    EXPECT_GE(again, 0) << (l.family == AF_INET6 ? "[::1]" : "127.0.0.1");
    if (again >= 0) ::close(again);
  }
}

TEST(Ipv6LoopbackPort, APortWhoseIpv6SideIsTakenIsPassedOver) {
  if (!machine_has_ipv6_loopback()) GTEST_SKIP() << "this machine has no ::1";
  kv::testing::TestCore t;
  // A run of free ports of the test's own, where the search starts; the
  // first one's IPv6 side held here.
  const std::uint16_t first = free_port_run(4);
  ASSERT_NE(first, 0);
  const int held = listen_as({AF_INET6, false, true}, first);
  ASSERT_GE(held, 0);
  McpManager manager(
      McpServerState(t.core->task_module_state(), t.core->history(), &t.core->runtime()), {}, {},
      first);
  kv::log::ScopedCapture logs;
  ASSERT_TRUE(t.core->runtime().block_on(manager.start_mcp_server()));
  const auto info = t.core->runtime().block_on(manager.mcp_server_info());
  ASSERT_TRUE(info.url);
  EXPECT_EQ(port_of_url(*info.url), first + 1);
  const auto failed =
      logs->matching(fmt::format("[mcp][manager] bind 127.0.0.1:{} failed: ", first));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].message.find(fmt::format("[::1]:{}: ", first)), std::string::npos)
      << failed[0].message;
  t.core->runtime().block_on(manager.stop_mcp_server());
  ::close(held);
}

}  // namespace
}  // namespace kv::mcp::testing
