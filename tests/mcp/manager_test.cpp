/*
 * Exercises the manager of the MCP server over real loopback sockets and checks its captured log
 * records word for word. The port search is tested by holding a port with a socket of the test's
 * own, or by a callback that refuses ports by number, so both the landing port and the log lines
 * can be foretold. Stopping is tested from the client's side, on a connection kept open and on a
 * tool call still waiting for its task. The last tests restart a whole core with the setting on
 * and look at what launch leaves running. Asynchronous calls are run to their end on the core's
 * runtime, so the steps of a test happen in the order written.
 */
#include "mcp/manager.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/log.h"
#include "free_ports.h"
#include "mcp_test_support.h"
#include "settings/settings_store.h"
#include "task/task_service.h"

namespace kv::mcp::testing {
namespace {

// A listening socket on 127.0.0.1:port; -1 when the port cannot be bound. It
// binds as the server does (SO_REUSEADDR), so both see the same ports as taken:
// those another socket listens on, not those with connections in TIME_WAIT.
int listen_on(std::uint16_t port, bool reuse_port = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listen belongs to the check: on Linux two sockets with SO_REUSEADDR may both bind a port
  // while neither listens, and the clash then shows only at the second listen.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(const McpServerInfo& info) {
  EXPECT_TRUE(info.url);
  if (!info.url) return 0;
  const auto colon = info.url->rfind(':');
  return static_cast<std::uint16_t>(std::stoi(info.url->substr(colon + 1)));
}

// Each test gets a core of its own. Tests of the search build their own managers from this core's
// task and history state, so they can choose the refusal callback and the first port.
class Manager : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return t.core->runtime().block_on(std::move(task));
  }
  McpManager& manager() { return t.core->mcp_manager(); }
  kv::testing::TestCore t;
};

TEST_F(Manager, TakesTheNextPortWhenOneIsHeld) {
  // A run of free ports of the test's own, the first held here: the search
  // starts there.
  const std::uint16_t first = free_port_run(4);
  // free_port_run answers 0 when it finds no run, and without one the expected port numbers below
  // would mean nothing.
  ASSERT_NE(first, 0);
  // Must stay open until the server has started: were it closed earlier, the search would take
  // `first` itself.
  const int held = listen_on(first);
  ASSERT_GE(held, 0);
  McpManager own(
      McpServerState(t.core->task_module_state(), t.core->history(), &t.core->runtime()), {}, {},
      first);

  kv::log::ScopedCapture logs;
  ASSERT_TRUE(run(own.start_mcp_server()));
  const auto info = run(own.mcp_server_info());
  EXPECT_TRUE(info.running);
  const std::uint16_t port = port_of(info);
  // With 61000 held, for example, the server must be on 61001: the search goes up one port at a
  // time and stops at the first it can bind.
  EXPECT_EQ(port, first + 1);
  EXPECT_EQ(*info.url, fmt::format("http://127.0.0.1:{}/mcp", port));
  EXPECT_EQ(logs->matching(fmt::format("[mcp][manager] bind 127.0.0.1:{} failed: ", first)).size(),
            1u);
  auto started = logs->matching("[mcp][manager] started on");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].message, fmt::format("[mcp][manager] started on 127.0.0.1:{}", port));
  EXPECT_EQ(started[0].target, "kestrovale_lib::mcp::manager");
  // The bind line counted above is thus the only failure of the whole start; passing over a port
  // is not also logged as a failed start.
  EXPECT_EQ(logs->matching("failed: ").size(), 1u);

  // The server set no reuse option: a listener asking for SO_REUSEPORT cannot share it.
  const int sharer = listen_on(port, /*reuse_port=*/true);
  EXPECT_LT(sharer, 0);
  if (sharer >= 0) ::close(sharer);

  // Start while running: nothing happens, nothing is logged.
  logs->clear();
  ASSERT_TRUE(run(own.start_mcp_server()));
  EXPECT_EQ(port_of(run(own.mcp_server_info())), port);
  EXPECT_TRUE(logs->matching("[mcp]").empty());

  run(own.stop_mcp_server());
  EXPECT_EQ(run(own.mcp_server_info()), (McpServerInfo{false, std::nullopt}));
  // Stop while stopped still logs.
  logs->clear();
  run(own.stop_mcp_server());
  EXPECT_EQ(logs->matching("[mcp][manager] stopped").size(), 1u);
  // ordered_json keeps keys in the order they were written, so the dump fixes the order of the
  // fields as well as the null for a missing url.
  nlohmann::ordered_json j = McpServerInfo{};
  EXPECT_EQ(j.dump(), R"({"running":false,"url":null})");
  ::close(held);
}

TEST_F(Manager, EveryPortRefused) {
  // No first port is given here, so the search starts at the manager's default. The callback
  // refuses each port it is asked about, so the result does not depend on what the machine has
  // free.
  McpManager refusing(
      McpServerState(t.core->task_module_state(), t.core->history(), &t.core->runtime()),
      [](std::uint16_t) { return std::optional<std::string>("refused"); });
  kv::log::ScopedCapture logs;
  auto started = run(refusing.start_mcp_server());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), "414001");
  EXPECT_EQ(started.error().message(), "MCP 启动失败");
  // One summary line for the whole search, not one line per port.
  EXPECT_TRUE(logs->matching("[mcp][manager] bind 127.0.0.1:").empty());
  auto summary = logs->matching("[mcp][manager] bind failed on ");
  ASSERT_EQ(summary.size(), 1u);
  // The count includes both ends: 65535 - 36158 + 1 = 29378.
  EXPECT_EQ(summary[0].message,
            "[mcp][manager] bind failed on 29378 ports from 127.0.0.1:36158 to 127.0.0.1:65535: "
            "refused");
  EXPECT_EQ(summary[0].level, kv::log::Level::Warn);
  EXPECT_EQ(logs->matching("[mcp]").size(), 2u);  // the summary and start_failed
  auto failed = logs->matching("start_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message,
            "[mcp][manager] start_failed error=No available port found from 36158");
  EXPECT_EQ(failed[0].level, kv::log::Level::Warn);
  EXPECT_EQ(failed[0].target, "kestrovale_lib::mcp::error");
  EXPECT_FALSE(run(refusing.mcp_server_info()).running);
}

TEST_F(Manager, FewFailedPortsGetALineEachMoreGetOneSummary) {
  // The first ports refused through the seam, from a run of free ports of the
  // test's own: the one after them is bound for real.
  const std::uint16_t first = free_port_run(41);
  ASSERT_NE(first, 0);
  struct Case {
    std::uint16_t refused;  // the first ports refused
    std::vector<std::string> lines;
  };
  // `k` counts from 0, so line(0) is about `first` itself.
  auto line = [&](int k) {
    return fmt::format("[mcp][manager] bind 127.0.0.1:{} failed: taken", first + k);
  };
  // The last port named is itself refused: four ports from 61000 end at 61003, which is first + n
  // - 1.
  auto summary = [&](int n) {
    return fmt::format("[mcp][manager] bind failed on {} ports from 127.0.0.1:{} to 127.0.0.1:{}: taken",
                       n, first, first + n - 1);
  };
  // The cases lie on both sides of the limit: three failures are still listed one by one, a fourth
  // turns them all into a single summary.
  const Case cases[] = {
      {1, {line(0)}},
      {3, {line(0), line(1), line(2)}},
      {4, {summary(4)}},
      {40, {summary(40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    McpManager refusing(
        McpServerState(t.core->task_module_state(), t.core->history(), &t.core->runtime()),
        [&c, first](std::uint16_t port) {
          // With `refused` at 3, the ports first to first + 2 are refused and first + 3 goes on to
          // a real bind, which is the port expected below.
          return port < first + c.refused ? std::optional<std::string>("taken") : std::nullopt;
        },
        {}, first);
    kv::log::ScopedCapture logs;
    ASSERT_TRUE(run(refusing.start_mcp_server()));
    EXPECT_EQ(port_of(run(refusing.mcp_server_info())), first + c.refused);
    std::vector<std::string> bind_lines;
    // The prefix ends after "bind ", so it catches the lines for single ports and the summary
    // alike. Comparing the whole list then shows that neither kind appears beside the other, and
    // that the lines come in port order.
    for (const auto& r : logs->matching("[mcp][manager] bind ")) {
      EXPECT_EQ(r.level, kv::log::Level::Warn);
      bind_lines.push_back(r.message);
    }
    EXPECT_EQ(bind_lines, c.lines);
    run(refusing.stop_mcp_server());
  }
}

// A request on a connection opened before the stop: what comes back, or "" when
// the server has closed the connection.
std::string exchange(int fd, const std::string& request) {
  // The peer may have closed the connection already. MSG_NOSIGNAL turns the SIGPIPE that would end
  // the test process into an error return.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  std::string got;
  char buf[4096];
  // The head, then the body its Content-Length gives: the two may come apart.
  auto complete = [&got] {
    const auto head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto at = got.find("Content-Length: ");
    // When the header is missing, `at` is npos, which is greater than `head_end`, so the length
    // counts as 0; the same comparison ignores a match inside the body. The 16 is the length of
    // "Content-Length: ".
    const std::size_t length = at < head_end ? std::stoul(got.substr(at + 16)) : 0;
    // The 4 is the blank line that ends the head: with head_end at 100 and a length of 36, the
    // reply is complete at 140 bytes.
    return got.size() >= head_end + 4 + length;
  };
  while (!complete()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means the peer closed, a negative value an error such as a reset. Both end the reading,
    // and the result is "" if nothing had come.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

using StoppedServer = McpServerTest;

TEST_F(StoppedServer, AnswersNothingMoreOnAConnectionOpenedBefore) {
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // There is no "Connection: close", and HTTP/1.1 keeps a connection open by default, so the same
  // socket can carry the second ping.
  const std::string ping = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      port, body.size(), body);
  // Shows that the connection was being served before the stop. Reading this reply to its end also
  // matters: bytes left over would be returned by the second exchange, which must be empty.
  EXPECT_EQ(exchange(fd, ping).rfind("HTTP/1.1 200", 0), 0u);

  run(t.core->mcp_manager().stop_mcp_server());
  // An agent that kept its connection must find the server gone, as a new
  // connection does.
  EXPECT_EQ(exchange(fd, ping), "");
  ::close(fd);
  const int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_NE(::connect(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(again);
}

using StopDuringWait = McpServerTest;

TEST_F(StopDuringWait, TheWaitingRequestStillGetsItsReply) {
  kv::testing::TempDir media;
  kv::testing::write_file(media / "a.wav", "RIFF");
  auto submitted = call_tool("transcribe_files", {{"file_paths", {(media / "a.wav").string()}}});
  const std::string id = json::parse(text_of(submitted))[0]["task_id"];

  // The call does not return until the task has an outcome, so it runs on a thread of its own with
  // its own client, while this thread stops the server.
  auto waiting = std::async(std::launch::async, [this, id] {
    http::Client own;
    http::Request req(url, "POST");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json{{"jsonrpc", "2.0"},
                    {"id", 5},
                    {"method", "tools/call"},
                    {"params", {{"name", "get_transcript"}, {"arguments", {{"task_id", id}}}}}}
                   .dump();
    auto r = own.send_blocking(std::move(req));
    // Nothing throws here: a body that is not JSON becomes a discarded value and a transport error
    // a JSON string. Neither contains "result", so the check at the end fails and prints what
    // came.
    return r ? json::parse(r->body, nullptr, false) : json(r.error().text);
  });
  // The stop must come while the call is inside the tool; before that it would meet a request not
  // yet taken up. The deadline makes a call that never arrives a failed assertion, not an endless
  // loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (t.core->mcp_manager().tool_calls_in_progress() == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(t.core->mcp_manager().tool_calls_in_progress(), 1u);

  run(t.core->mcp_manager().stop_mcp_server());
  // Stop did not wait for the request, and the manager says stopped at once.
  EXPECT_EQ(t.core->mcp_manager().tool_calls_in_progress(), 1u);
  EXPECT_FALSE(run(t.core->mcp_manager().mcp_server_info()).running);
  // A zero wait only asks whether the thread has finished: the reply must still be outstanding, or
  // the rest would not test a waiting request.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  history::TranscriptionResult r;
  r.task_id = id;
  r.file_name = "a.wav";
  history::TranscriptSegment s;
  s.id = "s0";
  s.text = "still answered";
  r.segments.push_back(s);
  // Saved before the task is removed, so that whoever sees the task gone can already find its
  // transcript.
  ASSERT_TRUE(run(t.core->history()->save_result(std::move(r))));
  run(t.core->task_state().tasks().remove_task(id));
  auto reply = waiting.get();
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(text_of(reply["result"]), "still answered");
}

TEST(Launch, SettingOnAndNoFreePortStillStarts) {
  kv::testing::TestCore t;
  auto on = t.core->runtime().block_on(
      t.core->settings()->update_settings([](AppSettings& s) { s.mcp.enabled = true; }));
  ASSERT_TRUE(on);
  kv::log::ScopedCapture logs;
  // The setting was saved by the first core; the restarted one reads it and tries to start the
  // server, with each port refused.
  t.restart([](AppCoreOptions& o) {
    o.mcp_refuse_port = [](std::uint16_t) { return std::optional<std::string>("taken"); };
  });
  EXPECT_FALSE(t.core->runtime().block_on(t.core->mcp_manager().mcp_server_info()).running);
  // A failed start at launch does not switch the user's setting off.
  EXPECT_TRUE(t.core->settings()->settings_snapshot_blocking().mcp.enabled);
  EXPECT_EQ(logs->matching("start_failed").size(), 1u);
  // The commands reach the manager registered by setup.
  auto info = t.core->invoke("get_mcp_server_info");
  ASSERT_TRUE(info.resolved) << info.value.dump();
  EXPECT_EQ(info.value.dump(), R"({"running":false,"url":null})");
}

TEST(Launch, SettingOnStartsTheServer) {
  kv::testing::TestCore t;
  ASSERT_TRUE(t.core->runtime().block_on(
      t.core->settings()->update_settings([](AppSettings& s) { s.mcp.enabled = true; })));
  t.restart();
  auto info = t.core->runtime().block_on(t.core->mcp_manager().mcp_server_info());
  EXPECT_TRUE(info.running);
  // Keeps a proxy set in the environment from receiving the request meant for loopback.
  setenv("no_proxy", "*", 1);
  http::Client client;
  auto health =
      client.send_blocking(http::Request(info.url->substr(0, info.url->size() - 4) + "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
}

}  // namespace
}  // namespace kv::mcp::testing
