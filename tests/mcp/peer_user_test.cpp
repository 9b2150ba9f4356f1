// The server answers only its own Unix user: a real client process running as
// "nobody" gets 403 on every path, the same requests from this user get through.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.h"
#include "mcp_test_support.h"
#include "support/loopback_child_client.h"

namespace kv::mcp::testing {
namespace {

using OtherUsers = McpServerTest;

std::uint16_t port_of_base(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// A whole request on a connection the server closes after its answer.
std::string raw_request(const std::string& method, const std::string& path, std::uint16_t port,
                        const std::string& body = {}) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n";
  if (!body.empty())
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

int status_of(const std::string& answer) {
  // "HTTP/1.1 403 Forbidden"
  if (answer.size() < 12 || answer.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::stoi(answer.substr(9, 3));
}

std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST_F(OtherUsers, AreRefusedOnEveryPathAndTheirRequestsDoNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  const std::uint16_t port = port_of_base(base);
  kv::log::ScopedCapture logs;

  // A file this user can read, and a request that would transcribe it.
  kv::testing::TempDir dir;
  const auto media = dir / "meeting.wav";
  kv::testing::write_file(media, "RIFF");
  const std::string submit =
      json{{"jsonrpc", "2.0"},
           {"id", 7},
           {"method", "tools/call"},
           {"params",
            {{"name", "transcribe_files"}, {"arguments", {{"file_paths", {media.string()}}}}}}}
          .dump();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

  struct Case {
    const char* what;
    std::string request;
    int own_status;  // what this user gets
  };
  const Case cases[] = {
      {"health", raw_request("GET", "/health", port), 200},
      {"event stream", raw_request("GET", "/mcp", port), 405},
      {"ping", raw_request("POST", "/mcp", port, ping), 200},
      {"unknown path", raw_request("GET", "/nothing", port), 404},
      {"transcribe a file", raw_request("POST", "/mcp", port, submit), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kv::testing::LoopbackChildClient foreign(port, c.request, nobody);
    const auto refused = foreign.finish();
    ASSERT_TRUE(refused.ok) << refused.failure;
    EXPECT_EQ(status_of(refused.received), 403) << refused.received;
    EXPECT_EQ(body_of(refused.received), R"({"error":"Connection from another user"})");
  }
  // Nothing the other user asked for was done.
  auto tasks = t.core->invoke("list_active_tasks");
  ASSERT_TRUE(tasks.resolved) << tasks.value.dump();
  EXPECT_EQ(tasks.value, json::array());
  // One line for the first refusal only, naming the other user.
  const auto refusals = logs->matching("[mcp][server] peer_refused");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].message.find("reason=other_user uid=" + std::to_string(nobody->uid)),
            std::string::npos)
      << refusals[0].message;

  // The same requests from this user get through.
  for (const Case& c : cases) {
    if (c.own_status < 0) continue;
    SCOPED_TRACE(c.what);
    kv::testing::LoopbackChildClient own(port, c.request, std::nullopt);
    const auto answered = own.finish();
    ASSERT_TRUE(answered.ok) << answered.failure;
    EXPECT_EQ(status_of(answered.received), c.own_status) << answered.received;
  }
  kv::testing::LoopbackChildClient own(port, raw_request("POST", "/mcp", port, ping), std::nullopt);
  EXPECT_EQ(body_of(own.finish().received), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

}  // namespace
}  // namespace kv::mcp::testing
