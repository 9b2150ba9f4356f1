// A started core with its MCP server running on the first free port from
// 36158, and a libcurl client speaking to it over 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app_core.h"
#include "http/http_client.h"
#include "mcp/manager.h"
#include "support/temp_dir.h"
#include "support/test_core.h"
#include "task/task_service.h"

namespace kv::mcp::testing {

using nlohmann::json;

class McpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "*", 1);
    auto started = run(t.core->mcp_manager().start_mcp_server());
    ASSERT_TRUE(started) << started.error().debug();
    auto info = run(t.core->mcp_manager().mcp_server_info());
    ASSERT_TRUE(info.url);
    url = *info.url;
    base = url.substr(0, url.size() - 4);
  }

  template <class T>
  T run(Task<T> task) {
    return t.core->runtime().block_on(std::move(task));
  }

  http::Response send(std::string method, std::string path, std::optional<std::string> body,
                      http::Headers headers) {
    http::Request req(base + path, std::move(method));
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.total_timeout = std::chrono::seconds(120);
    auto r = client.send_blocking(std::move(req));
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : http::Response{};
  }

  // POST /mcp with a JSON body and the given extra headers.
  http::Response post(std::string body, http::Headers extra = {}) {
    http::Headers h{{"Content-Type", "application/json"}};
    for (auto& x : extra) h.push_back(std::move(x));
    return send("POST", "/mcp", std::move(body), std::move(h));
  }

  // A JSON-RPC call; the parsed reply.
  json rpc(const json& request) {
    auto r = post(request.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // tools/call; the tool result.
  json call_tool(const std::string& name, const json& arguments, int id = 1) {
    json reply = rpc({{"jsonrpc", "2.0"},
                      {"id", id},
                      {"method", "tools/call"},
                      {"params", {{"name", name}, {"arguments", arguments}}}});
    return reply.contains("result") ? reply["result"] : reply;
  }
  static std::string text_of(const json& result) {
    return result["content"][0]["text"].get<std::string>();
  }

  kv::testing::TestCore t;
  http::Client client;
  std::string url, base;
};

// A plain TCP connection of this user to 127.0.0.1:<port>, for what libcurl
// will not send: heads that stop half way, never end or never stop.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of it; false when the server closed the connection first.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent_ += static_cast<std::size_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::size_t sent() const { return sent_; }

  struct Answer {
    std::string bytes;
    bool closed = false;  // the server closed (false: still open after a minute)
  };
  // What the server sends until it closes the connection.
  Answer read_to_close() {
    Answer a;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        a.closed = true;
        break;
      }
      a.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return a;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::size_t sent_ = 0;
};

// The status of a raw HTTP answer ("HTTP/1.1 403 Forbidden"), -1 when it is none.
inline int status_of(std::string_view answer) {
  if (answer.size() < 12 || answer.substr(0, 9) != "HTTP/1.1 ") return -1;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}
inline std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

inline std::uint16_t port_of_url(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
}

inline std::string header_of(const http::Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(h.name[i])) !=
          std::tolower(static_cast<unsigned char>(name[i])))
        same = false;
    if (same) return h.value;
  }
  return {};
}

inline bool has_header(const http::Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  return false;
}

}  // namespace kv::mcp::testing
