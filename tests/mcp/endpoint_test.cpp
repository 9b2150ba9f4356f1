/*
 * Pins down what the MCP endpoint answers, for many replies to the exact byte. The first tests
 * call the origin, host and content-type rules directly with accepted and refused values. The
 * others send requests to the server of the fixture: send() sets method, path and headers, post()
 * takes just a body, and rpc() takes and returns parsed JSON. Where replies are compared as text,
 * a change in member order or wording fails a test even if the meaning stays the same.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "mcp_test_support.h"
#include "support/temp_dir.h"

namespace kv::mcp::testing {
namespace {

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

TEST(OriginRule, AllowedAndRefused) {
  for (const char* ok : {"http://localhost:5173", "https://127.0.0.1", "http://[::1]:8080",
                         "http://user@localhost:1", "localhost:3000", "null"})
    EXPECT_TRUE(check_mcp_origin(std::string_view(ok))) << ok;
  // The whole host must match, and in the same case: LOCALHOST, a trailing dot and a longer name
  // that starts with localhost all fail.
  for (const char* bad :
       {"http://LOCALHOST", "http://localhost.", "http://192.168.1.5:8080", "NULL", "file:///x", "",
        "http://::1", "http://evil.com@", "http://localhost:80x", "http://local\xC3\xA9host",
        "http://localhost.evil.com"})
    EXPECT_FALSE(check_mcp_origin(std::string_view(bad))) << bad;
  // An absent header passes, whereas an empty one is refused above.
  EXPECT_TRUE(check_mcp_origin(std::nullopt));
}

TEST(HostRule, LoopbackNamesOnly) {
  for (const char* ok : {"127.0.0.1", "127.0.0.1:36158", "localhost:1", "[::1]:36158", "[::1]"})
    EXPECT_TRUE(check_mcp_host(std::string_view(ok))) << ok;
  for (const char* bad : {"evil.com", "evil.com:36158", "127.0.0.1.nip.io:36158", "LOCALHOST", "",
                          "::1", "user@127.0.0.1", "localhost:x", "192.168.1.5:36158"})
    EXPECT_FALSE(check_mcp_host(std::string_view(bad))) << bad;
  EXPECT_TRUE(check_mcp_host(std::nullopt));
}

TEST(ContentTypeRule, JsonMediaTypes) {
  for (const char* ok : {"application/json", "Application/JSON; charset=utf-8",
                         "application/vnd.api+json", " application/json "})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  // The +json suffix needs a name before it, a single slash and the application type, so text/json
  // fails as well.
  for (const char* bad : {"text/plain", "application/jsonx", "application/+json", "json", "",
                          "text/json", "application/x/y+json"})
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
}

using Endpoint = McpServerTest;

// Some cases break two rules at once to show which check comes first. A missing content type with
// a foreign origin gives 415, and broken JSON with a foreign origin gives 400, so the origin is
// judged after both.
TEST_F(Endpoint, OutcomesInTheirOrder) {
  kv::log::ScopedCapture logs;
  struct Case {
    const char* what;
    std::optional<std::string> content_type;
    std::string body;
    http::Headers extra;
    int status;
    std::string content;  // expected Content-Type ("" none)
    std::string reply;
  };
  const std::string big(kMaxBodyBytes + 1, ' ');
  // A null id counts as no id, so that ping is answered 202 like a notification. A batch is
  // refused as a whole, with a single error instead of a list.
  const std::vector<Case> cases = {
      {"text/plain",
       "text/plain",
       kPing,
       {},
       415,
       "text/plain; charset=utf-8",
       "Expected request with `Content-Type: application/json`"},
      {"no content type",
       std::nullopt,
       kPing,
       {{"Origin", "http://evil.com"}},
       415,
       "text/plain; charset=utf-8",
       "Expected request with `Content-Type: application/json`"},
      {"one byte too many",
       "application/json",
       big,
       {},
       413,
       "text/plain; charset=utf-8",
       "Failed to buffer the request body: length limit exceeded"},
      {"foreign origin, not JSON",
       "application/json",
       "{",
       {{"Origin", "http://evil.com"}},
       400,
       "text/plain; charset=utf-8",
       ""},
      {"foreign origin",
       "application/json",
       kPing,
       {{"Origin", "http://evil.com"}},
       403,
       "application/json",
       R"({"error":"Invalid origin"})"},
      {"foreign host",
       "application/json",
       kPing,
       {{"Host", "evil.com:80"}},
       403,
       "application/json",
       R"({"error":"Invalid host"})"},
      {"batch",
       "application/json",
       std::string("[") + kPing + "]",
       {},
       200,
       "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"notification",
       "application/json",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {},
       202,
       "",
       ""},
      {"null id",
       "application/json",
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       {},
       202,
       "",
       ""},
      {"version",
       "application/json",
       R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       {},
       200,
       "application/json",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"jsonrpc must be 2.0"}})"},
      {"unknown method",
       "application/json",
       R"({"jsonrpc":"2.0","id":"a","method":"Ping"})",
       {},
       200,
       "application/json",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found"}})"},
      {"ping",
       "application/json",
       kPing,
       {{"Origin", "null"}},
       200,
       "application/json",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
  };
  for (const auto& c : cases) {
    http::Headers h = c.extra;
    if (c.content_type) h.push_back({"Content-Type", *c.content_type});
    auto r = send("POST", "/mcp", c.body, h);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(header_of(r, "Content-Type"), c.content) << c.what;
    // Compares through std::string because two const char* would be compared by address. This case
    // checks just the prefix, as the parser's own message follows it.
    if (c.what == std::string("foreign origin, not JSON")) {
      EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.what;
    }
    EXPECT_FALSE(has_header(r, "Access-Control-Allow-Origin")) << c.what;
  }
  // Only the unreadable request was logged.
  auto lines = logs->matching("[mcp]");
  // ASSERT, since lines[0] is read next. The 403, 413 and 415 cases must leave no [mcp] record.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kv::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "kestrovale_lib::mcp::server");
  EXPECT_EQ(lines[0].message.rfind("[mcp][server] parse request failed: ", 0), 0u);
}

TEST_F(Endpoint, RequestReadingEdges) {
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  // Readable JSON of the wrong shape gets status 200 and -32700, unlike the 400 for text that is
  // not JSON. A numeric jsonrpc is such a shape error, not the -32600 of a wrong version string.
  // An id may even be an object and comes back unchanged; given twice, the last one wins, so the
  // reply carries 2; and 0 is a real id, not a missing one.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", parse_error},
      {R"("ping")", parse_error},
      {"{}", parse_error},
      {R"({"jsonrpc":"2.0","id":1})", parse_error},
      {R"({"jsonrpc":"2.0","id":{"k":1},"method":"x"})",
       R"({"jsonrpc":"2.0","id":{"k":1},"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping","extra":true})",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping","params":[1]})",
       R"({"jsonrpc":"2.0","id":0,"result":{}})"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // A version mismatch without an id is still a notification.
  EXPECT_EQ(post(R"({"jsonrpc":"1.0","method":"ping"})").status, 202);
  // A tool call without an id starts nothing.
  auto quiet = post(
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"transcribe_files","arguments":{"file_paths":["/etc/hostname"]}}})");
  EXPECT_EQ(quiet.status, 202);
  EXPECT_TRUE(quiet.body.empty());
  // The 202 alone would not show that the call was dropped; the empty task list does.
  EXPECT_TRUE(run(t.core->task_state().tasks().list_tasks()).empty());
}

// Counts the request object itself as one level, so nested(128) holds 127 arrays inside it. depth
// must be at least 1, or the subtraction wraps.
std::string nested(std::size_t depth) {
  return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

TEST_F(Endpoint, BodySizeAndDepthLimits) {
  // Exactly 2 MiB is read; nesting of 128 levels is read, 129 refused.
  std::string body = kPing;
  // Pads before the closing brace, where spaces are legal JSON. kPing has 40 bytes, so 2,097,112
  // spaces bring it to 2,097,152.
  body.insert(body.size() - 1, std::string(kMaxBodyBytes - body.size(), ' '));
  ASSERT_EQ(body.size(), kMaxBodyBytes);
  EXPECT_EQ(post(body).body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(post(nested(128)).status, 200);
  auto deep = post(nested(129));
  EXPECT_EQ(deep.status, 400);
  EXPECT_NE(deep.body.find("recursion limit exceeded"), std::string::npos) << deep.body;
}

TEST_F(Endpoint, InitializeNegotiatesTheVersion) {
  // A discarded value stands for leaving params out, which null could not, as null can itself be
  // sent. The version is returned by value, so it outlives the temporary reply.
  auto version_of = [&](const json& params) {
    json req = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}};
    if (!params.is_discarded()) req["params"] = params;
    return rpc(req)["result"]["protocolVersion"];
  };
  EXPECT_EQ(version_of({{"protocolVersion", "2025-06-18"}}), "2025-06-18");
  EXPECT_EQ(version_of({{"protocolVersion", "2024-11-05"}}), "2024-11-05");
  // From here on the client asks for nothing the server knows: a later date, a number, an array as
  // params, no params. Each gets 2025-11-25 and no error.
  EXPECT_EQ(version_of({{"protocolVersion", "2026-01-01"}}), "2025-11-25");
  EXPECT_EQ(version_of({{"protocolVersion", 20250618}}), "2025-11-25");
  EXPECT_EQ(version_of(json::array()), "2025-11-25");
  EXPECT_EQ(version_of(json(json::value_t::discarded)), "2025-11-25");

  auto r = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  const std::string expected =
      R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{}},"instructions":)" +
      json(std::string(mcp_instructions())).dump() +
      R"(,"protocolVersion":"2025-11-25","serverInfo":{"name":"kestrovale","version":"0.5.1"}}})";
  EXPECT_EQ(r.body, expected);
  // The expected reply is built with the same function, so it would follow any edit of the text;
  // the fixed length catches an edit that changes the size.
  EXPECT_EQ(mcp_instructions().size(), 623u);
}

TEST_F(Endpoint, OtherRoutesAndMethods) {
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  };
  // An empty allow means the header is not checked, not that it must be absent. GET stands in the
  // Allow list for /mcp although it is answered with 405, as that answer comes with a JSON body of
  // its own.
  const std::vector<Case> cases = {
      {"GET", "/mcp", 405, R"({"error":"SSE stream is not supported"})", ""},
      {"GET", "/health", 200, R"({"status":"ok"})", ""},
      {"HEAD", "/health", 200, "", ""},
      {"HEAD", "/mcp", 405, "", ""},
      {"PUT", "/mcp", 405, "", "GET, HEAD, POST"},
      {"DELETE", "/mcp", 405, "", "GET, HEAD, POST"},
      {"OPTIONS", "/mcp", 405, "", "GET, HEAD, POST"},
      {"POST", "/health", 405, "", "GET, HEAD"},
      {"GET", "/other", 404, "", ""},
      {"POST", "/mcp/x", 404, "", ""},
  };
  for (const auto& c : cases) {
    // The foreign origin goes with each request and still none gets 403, so these answers do not
    // depend on the origin check.
    http::Headers h{{"Origin", "http://evil.com"}};
    std::optional<std::string> body;
    if (c.method == "PUT" || c.method == "POST") body = "{}";
    if (body) h.push_back({"Content-Type", "application/json"});
    auto r = send(c.method, c.path, body, h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    if (!c.allow.empty()) {
      EXPECT_EQ(header_of(r, "Allow"), c.allow) << c.method << " " << c.path;
    }
    if (c.method == "HEAD" && c.path == "/health") {
      EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
    }
    for (const auto& hd : r.headers)
      EXPECT_EQ(hd.name.rfind("Access-Control", 0), std::string::npos) << hd.name;
  }
  // The connection stays usable after refusals that left a body unread.
  EXPECT_EQ(post(kPing).status, 200);
}

TEST_F(Endpoint, ToolsListIsTheCatalogue) {
  // The cursor has no effect: the whole list comes back without a nextCursor, and the request
  // without params at the end must give the same result.
  auto list =
      rpc({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}, {"params", {{"cursor", "x"}}}});
  const json& tools = list["result"]["tools"];
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_FALSE(list["result"].contains("nextCursor"));
  std::vector<std::string> names;
  std::vector<std::size_t> sizes;
  for (const auto& tool : tools) {
    names.push_back(tool["name"]);
    sizes.push_back(tool["description"].get<std::string>().size());
    EXPECT_EQ(tool.size(), 4u);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"transcribe_files", "get_transcript", "save_transcript",
                                      "list_transcripts", "cancel_transcription"}));
  // Byte lengths of the descriptions in the same order as the names; an edit to a description has
  // to be matched here and in the fixture.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{493, 667, 422, 507, 129}));
  EXPECT_EQ(tools[1]["annotations"].dump(), R"({"openWorldHint":false,"readOnlyHint":true})");
  EXPECT_EQ(
      tools[4]["annotations"].dump(),
      R"({"destructiveHint":true,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false})");
  EXPECT_FALSE(tools[3]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[2]["inputSchema"]["required"].dump(), R"(["task_id","output_path"])");
  const json& language = tools[0]["inputSchema"]["properties"]["language"];
  EXPECT_EQ(language["enum"].size(), 31u);
  EXPECT_EQ(language["enum"][0], "auto");
  EXPECT_EQ(language["enum"][30], "mk");
  EXPECT_EQ(language["default"], "auto");
  const std::string diar =
      tools[0]["inputSchema"]["properties"]["speaker_diarization_enabled"].dump();
  EXPECT_EQ(diar.rfind(R"({"default":false,"description":")", 0), 0u) << diar;
  // Sorted keys put default first and type last. The last 18 bytes are exactly that ending, so the
  // description in between is not compared here.
  EXPECT_EQ(diar.substr(diar.size() - 18), R"(,"type":"boolean"})");

  // Byte for byte the committed catalogue the agents' SDK sees.
  const std::string fixture = kv::testing::read_file(std::filesystem::path(KV_SOURCE_DIR) /
                                                     "tests/mcp/fixtures/tools_list.json");
  // json::parse would throw on an empty text, so an empty fixture stops the test here with a plain
  // failure.
  ASSERT_FALSE(fixture.empty());
  EXPECT_EQ(json::parse(fixture), list["result"]);
  auto raw = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  // The fixture is parsed and dumped again, so its own spacing and key order do not matter, while
  // those of the reply do.
  EXPECT_EQ(raw.body, R"({"jsonrpc":"2.0","id":3,"result":)" + json::parse(fixture).dump() + "}");
}

}  // namespace
}  // namespace kv::mcp::testing
