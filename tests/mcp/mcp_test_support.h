// A started core with its MCP server running on the first free port from
// 36158, and a libcurl client speaking to it over 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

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
