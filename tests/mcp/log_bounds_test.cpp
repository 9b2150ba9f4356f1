// Text that agents send must not flood the log: each outside value in a record
// is cut to a few hundred bytes with its whole length noted.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "mcp_test_support.h"

namespace kv::mcp::testing {
namespace {

using LogBounds = McpServerTest;

TEST_F(LogBounds, HugeValuesFromAgentsAreCutInTheLog) {
  const std::string huge_id(1'000'000, 'B');
  auto call = [](const char* tool, json arguments) {
    return json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}}
        .dump();
  };
  struct Case {
    const char* what;
    std::string body;
    std::string record;  // the start of the record the value goes into
    std::string note;    // the length note it must carry
  };
  const Case cases[] = {
      {"a body that is one 2 MB string", "\"" + std::string(2'000'000, 'A') + "\"",
       "[mcp][server] parse request failed: invalid type: string \"AAAA", " bytes]"},
      {"cancel a task with a 1 MB id", call("cancel_transcription", {{"task_id", huge_id}}),
       "[task][service] discard_task id=BBBB", fmt::format("\u2026[{} bytes]", huge_id.size())},
      {"read a task with a 1 MB id",
       call("get_transcript", {{"task_id", huge_id}, {"wait_seconds", 0}}),
       "[history][repository] get task_id=BBBB", fmt::format("\u2026[{} bytes]", huge_id.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kv::log::ScopedCapture logs;
    auto reply = post(c.body);
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    const auto records = logs->records();
    bool found = false;
    for (const auto& r : records) {
      EXPECT_LE(r.message.size(), 1024u) << r.message.substr(0, 120);
      if (r.message.rfind(c.record, 0) != 0) continue;
      found = true;
      EXPECT_NE(r.message.find(c.note), std::string::npos) << r.message;
    }
    EXPECT_TRUE(found) << "no record starting with " << c.record;
  }
}

}  // namespace
}  // namespace kv::mcp::testing
