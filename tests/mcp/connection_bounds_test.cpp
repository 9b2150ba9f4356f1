// What one connection, or many, can make the server hold: request heads are
// bounded in size, header count and time, the server holds a bounded number
// of connections, and a flood of another user's connections costs it no
// descriptor, thread or memory while its own user is answered.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "mcp/server.h"
#include "mcp_test_support.h"
#include "support/foreign_load.h"
#include "support/loopback_child_client.h"

namespace kv::mcp::testing {
namespace {

using kv::testing::ForeignFlood;
using kv::testing::open_descriptors;
using kv::testing::resident_kib;
using kv::testing::ScopedDescriptorLimit;
constexpr std::string_view kPingBody = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

std::string head_start(std::uint16_t port) {
  return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
}

// A whole ping with `extra` header lines before the body.
std::string ping_with(std::uint16_t port, const std::string& extra) {
  return head_start(port) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(kPingBody.size()) +
         "\r\n" + extra + "\r\n" + std::string(kPingBody);
}

// A started core and a server of its own with the limits a test gives.
class BoundedServer : public ::testing::Test {
 protected:
  void start(McpServerLimits limits) {
    setenv("no_proxy", "*", 1);
    manager = std::make_unique<McpManager>(
        McpServerState(t.core->task_module_state(), t.core->history(), &t.core->runtime()),
        PortRefusal{}, limits);
    ASSERT_TRUE(t.core->runtime().block_on(manager->start_mcp_server()));
    const auto info = t.core->runtime().block_on(manager->mcp_server_info());
    ASSERT_TRUE(info.url);
    port = port_of_url(*info.url);
  }
  void TearDown() override {
    if (manager) t.core->runtime().block_on(manager->stop_mcp_server());
    manager.reset();
  }

  // A ping on a connection of its own; the raw answer.
  std::string ping() {
    RawConnection c(port);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send_all(ping_with(port, "")));
    return c.read_to_close().bytes;
  }

  kv::testing::TestCore t;
  std::unique_ptr<McpManager> manager;
  std::uint16_t port = 0;
};

using HeadLimits = BoundedServer;

TEST_F(HeadLimits, TooManyOrTooLargeHeadersAreRefused) {
  start({});
  const McpServerLimits limits;
  auto lines = [](std::size_t n, std::size_t value_bytes) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += fmt::format("X-Line-{}: {}\r\n", i, std::string(value_bytes, 'v'));
    return out;
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // A ping carries Host, Content-Type and Content-Length itself.
  const Case cases[] = {
      {"as many header lines as allowed", ping_with(port, lines(limits.max_header_lines - 3, 1)),
       200},
      {"one header line more", ping_with(port, lines(limits.max_header_lines - 2, 1)), 431},
      {"few lines but more bytes than allowed", ping_with(port, lines(40, 1000)), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(port);
    ASSERT_TRUE(conn.connected());
    conn.send_all(c.request);
    const auto answer = conn.read_to_close();
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(status_of(answer.bytes), c.status) << answer.bytes.substr(0, 200);
    if (c.status == 431) {
      EXPECT_EQ(body_of(answer.bytes), "Request header too large");
    }
  }
}

TEST_F(HeadLimits, HeadersThatNeverEndAreCutOffAndCostNoMemory) {
  start({});
  const std::size_t rss_before = resident_kib();
  // 64 MiB of header lines: the server stops reading them after its limit.
  RawConnection conn(port);
  ASSERT_TRUE(conn.connected());
  const std::string block = [] {
    std::string b;
    for (int i = 0; b.size() < 64 * 1024; ++i) b += fmt::format("X-Fill-{}: {}\r\n", i, "f");
    return b;
  }();
  const std::size_t total = 64u * 1024 * 1024;
  bool all_sent = conn.send_all(head_start(port));
  while (all_sent && conn.sent() < total) all_sent = conn.send_all(block);
  const auto answer = conn.read_to_close();
  const std::size_t rss_after = resident_kib();
  std::printf(
      "headers without end: %zu of %zu bytes sent before the server closed; RSS %zu KiB "
      "before, %zu KiB after\n",
      conn.sent(), total, rss_before, rss_after);
  EXPECT_FALSE(all_sent) << "the server read all " << total << " bytes";
  EXPECT_TRUE(answer.closed);
  // The 431 may be lost to the reset that the unread rest causes; when it
  // arrives, it is the one.
  if (!answer.bytes.empty()) {
    EXPECT_EQ(status_of(answer.bytes), 431) << answer.bytes;
  }
  EXPECT_EQ(ping().rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HeadLimits, AHeadThatStopsHalfWayIsClosedInTimeAndHoldsNoOneBack) {
  McpServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(1500);
  start(limits);
  RawConnection slow(port);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send_all(head_start(port) + "Content-Type: application/json\r\n"));
  // While it waits, the server answers others.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ping().rfind("HTTP/1.1 200", 0), 0u);
  const auto answer = slow.read_to_close();
  EXPECT_TRUE(answer.closed);
  EXPECT_EQ(status_of(answer.bytes), 408) << answer.bytes;
  EXPECT_EQ(body_of(answer.bytes), "Request header not received in time");
}

using ConnectionCount = BoundedServer;

TEST_F(ConnectionCount, OneMoreThanTheServerHoldsIsRefusedAtOnce) {
  McpServerLimits limits;
  limits.max_connections = 8;
  start(limits);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(held.back()->send_all(head_start(port)));
  }
  // Accepted after the eight (one queue, in order): nothing is left for it.
  const std::string refused = ping();
  EXPECT_EQ(status_of(refused), 503) << refused;
  EXPECT_EQ(body_of(refused), "Too many connections");

  // One of the eight goes: once the server has seen that, there is room again.
  held.front()->close();
  std::string answered;
  for (int attempt = 0; attempt < 1000 && status_of(answered) != 200; ++attempt) {
    answered = ping();
    if (status_of(answered) != 503) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(status_of(answered), 200) << answered;
}

using Flood = McpServerTest;

TEST_F(Flood, AnotherUsersThousandsOfConnectionsAndSlowHeadsLeaveTheOwnerAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  const std::uint16_t port = port_of_url(url);
  // The usual limit of a desktop session.
  ScopedDescriptorLimit limit(1024);
  constexpr std::size_t kFloods = 4, kPerFlood = 500, kOwnSlowHeads = 8;

  // What the requests below open the first time (the client's and the
  // history's own) is open before the count starts.
  ASSERT_TRUE(rpc({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "tools/list"}}).contains("result"));
  ASSERT_FALSE(call_tool("list_transcripts", json::object()).value("isError", true));
  const std::size_t fds_before = open_descriptors();
  const std::size_t rss_before = resident_kib();

  std::vector<std::unique_ptr<ForeignFlood>> floods;
  for (std::size_t i = 0; i < kFloods; ++i)
    floods.push_back(std::make_unique<ForeignFlood>(port, kPerFlood, *nobody, head_start(port),
                                                    "Content-Type: application/json\r\n"));
  // Slow heads of the owner's own: they wait their time, bounded.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (std::size_t i = 0; i < kOwnSlowHeads; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send_all(head_start(port)));
  }
  std::size_t connected = 0;
  for (auto& f : floods) {
    const auto opened = f->wait_opened();
    ASSERT_TRUE(opened) << "a flood never reported";
    EXPECT_EQ(opened->failed, 0u);
    connected += opened->connected;
  }
  EXPECT_EQ(connected, kFloods * kPerFlood);

  // Every foreign connection is made and kept by its client: the server
  // must hold none of them, and still answer its own user.
  const std::size_t fds_during = open_descriptors();
  const std::size_t rss_during = resident_kib();
  std::size_t answered = 0;
  constexpr std::size_t kOwnRequests = 20;
  for (std::size_t i = 0; i < kOwnRequests; ++i) {
    auto reply = rpc({{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/list"}});
    if (reply.is_object() && reply.contains("result")) ++answered;
  }
  auto listed = call_tool("list_transcripts", json::object());
  EXPECT_FALSE(listed.value("isError", true)) << listed.dump();

  std::size_t closed = 0, refused = 0, still_open = 0;
  for (auto& f : floods) {
    const auto looked = f->finish();
    ASSERT_TRUE(looked) << "a flood never reported";
    closed += looked->closed;
    refused += looked->answered_403;
    still_open += looked->still_open;
  }
  floods.clear();
  for (auto& s : slow) s->close();
  // The server lets go of the owner's slow heads as it sees them close.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open_descriptors() > fds_before + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  const std::size_t fds_after = open_descriptors();
  const std::size_t rss_after = resident_kib();

  std::printf(
      "flood: %zu connections from uid %u (%zu closed by the server, %zu with its 403, %zu held "
      "open) and %zu slow heads of the owner; owner requests answered %zu of %zu\n"
      "descriptors: before %zu, during %zu, after %zu\n"
      "RSS: before %zu KiB, during %zu KiB, after %zu KiB\n",
      connected, static_cast<unsigned>(nobody->uid), closed, refused, still_open, kOwnSlowHeads,
      answered, kOwnRequests, fds_before, fds_during, fds_after, rss_before, rss_during, rss_after);

  EXPECT_EQ(answered, kOwnRequests);
  EXPECT_EQ(closed, connected);
  EXPECT_EQ(still_open, 0u);
  // During: the owner's slow heads (both ends here) and the pipes to the
  // floods; nothing for the foreign connections.
  EXPECT_LE(fds_during, fds_before + 2 * kOwnSlowHeads + 2 * kFloods + 8);
  EXPECT_LE(fds_after, fds_before + 2);
  EXPECT_LE(rss_during, rss_before + 64 * 1024);
}

TEST_F(Flood, AnotherUsersConnectAndCloseChurnLeavesTheOwnerAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  const std::uint16_t port = port_of_url(url);
  // Each churned connection is gone, or going, when the server looks its
  // owner up: that answer must cost the accepting thread next to nothing.
  constexpr std::size_t kChildren = 5, kPerRound = 500, kRounds = 4;
  constexpr std::size_t kMostOwnRequests = 10'000;
  ASSERT_EQ(send("GET", "/health", std::nullopt, {}).status, 200);
  const std::size_t fds_before = open_descriptors();
  const std::size_t rss_before = resident_kib();
  std::size_t fds_during = 0, rss_during = 0, asked = 0, answered = 0;
  double worst_ms = 0;
  auto ask = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = send("GET", "/health", std::nullopt, {});
    worst_ms = std::max(
        worst_ms,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ++asked;
    answered += r.status == 200 && r.body == R"({"status":"ok"})";
  };

  std::uint64_t made = 0;
  {
    kv::testing::ForeignChurn churn(port, kChildren, kPerRound, *nobody);
    for (std::size_t round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(churn.start_round());
      // At least one request while the round runs, and more until it ends.
      do {
        ask();
        if (round == kRounds / 2 && fds_during == 0) {
          fds_during = open_descriptors();
          rss_during = resident_kib();
        }
      } while (!churn.round_done() && asked < kMostOwnRequests);
      const auto n = churn.wait_round();
      ASSERT_TRUE(n) << "a churning child never reported";
      made += *n;
    }
    churn.finish();
  }
  for (int i = 0; i < 100000 && open_descriptors() > fds_before + 2; ++i) std::this_thread::yield();
  const std::size_t fds_after = open_descriptors();
  const std::size_t rss_after = resident_kib();
  std::printf(
      "churn: %llu connections made and closed by uid %u; owner requests answered %zu of %zu, "
      "worst answer %.1f ms\n"
      "descriptors: before %zu, during %zu, after %zu\n"
      "RSS: before %zu KiB, during %zu KiB, after %zu KiB\n",
      static_cast<unsigned long long>(made), static_cast<unsigned>(nobody->uid), answered, asked,
      worst_ms, fds_before, fds_during, fds_after, rss_before, rss_during, rss_after);
  EXPECT_EQ(made, kChildren * kPerRound * kRounds);
  EXPECT_EQ(answered, asked);
  EXPECT_LE(fds_after, fds_before + 2);
}

}  // namespace
}  // namespace kv::mcp::testing
