// The server answers only its own Unix user: a real client process running as
// "nobody" gets 403 on every path, before its request is read; the same
// requests from this user get through. Inside a user namespace that does not
// map the program's uid, where every peer reads as the same overflow uid, no
// one gets through.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>

#include "base/log.h"
#include "mcp_test_support.h"
#include "platform/loopback_peer.h"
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

TEST_F(OtherUsers, AreClosedAtOnceWithoutTheirHeadBeingRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  const std::uint16_t port = port_of_base(base);
  // A head that never ends: the server must not wait for the rest of it.
  const std::string started = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\n";
  for (const std::string& request : {std::string(), started}) {
    SCOPED_TRACE(request.empty() ? "nothing sent" : "half a head");
    kv::testing::LoopbackChildClient foreign(port, request, nobody);
    const auto refused = foreign.finish();  // the child reads until the server closes
    ASSERT_TRUE(refused.ok) << refused.failure;
    EXPECT_EQ(status_of(refused.received), 403) << refused.received;
    EXPECT_EQ(body_of(refused.received), R"({"error":"Connection from another user"})");
  }
}

// The test binary itself, run again inside a new user namespace that maps no
// uid: there the program and every peer read as the overflow uid.
struct NamespaceRun {
  bool started = false;  // false: the system refused a user namespace
  int status = -1;
  std::string output;
};

NamespaceRun run_in_unmapped_user_namespace(const std::string& gtest_filter) {
  NamespaceRun out;
  std::array<char, PATH_MAX> exe{};
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0) return out;
  const std::string command = "unshare --user '" +
                              std::string(exe.data(), static_cast<std::size_t>(n)) +
                              "' --gtest_filter='" + gtest_filter + "' 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return out;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, child)) > 0) out.output.append(buf, got);
  const int status = ::pclose(child);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.started = out.output.find("unshare failed") == std::string::npos &&
                out.output.find("not found") == std::string::npos;
  return out;
}

TEST(OverflowUid, EveryPeerIsRefusedAndTheRefusalIsLoggedOnce) {
  const uid_t overflow = platform::overflow_uid();
  if (::geteuid() != overflow) {
    const auto inner =
        run_in_unmapped_user_namespace("OverflowUid.EveryPeerIsRefusedAndTheRefusalIsLoggedOnce");
    if (!inner.started) GTEST_SKIP() << "no user namespace could be made: " << inner.output;
    EXPECT_EQ(inner.status, 0) << inner.output;
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
    return;
  }
  // Inside the namespace: this process, its own client and any other user
  // all read as the overflow uid, so the owner check cannot tell them apart.
  setenv("no_proxy", "*", 1);
  kv::testing::TestCore t;
  kv::log::ScopedCapture logs;
  ASSERT_TRUE(t.core->runtime().block_on(t.core->mcp_manager().start_mcp_server()));
  const auto info = t.core->runtime().block_on(t.core->mcp_manager().mcp_server_info());
  ASSERT_TRUE(info.url);
  const std::string base = info.url->substr(0, info.url->size() - 4);
  http::Client client;
  for (const char* path : {"/health", "/mcp", "/health"}) {
    SCOPED_TRACE(path);
    http::Request req(base + path, std::string_view(path) == "/mcp" ? "POST" : "GET");
    if (std::string_view(path) == "/mcp") {
      req.headers = {{"Content-Type", "application/json"}};
      req.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    }
    auto r = client.send_blocking(std::move(req));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, R"({"error":"Connection owner cannot be verified"})");
  }
  const auto refusals = logs->matching("[mcp][server] peer_refused");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(
      refusals[0].message.find("reason=own_uid_is_overflow_uid uid=" + std::to_string(overflow)),
      std::string::npos)
      << refusals[0].message;
}

}  // namespace
}  // namespace kv::mcp::testing
