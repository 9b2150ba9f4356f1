/*
 * Calls the MCP commands by name, as the front end would, and checks each effect they have: the
 * answer, the running server, the stored setting, the log and the analytics event. A table crosses
 * the state before, the wanted state and the way the call goes, with a fresh core for each row.
 * Failures are brought about from outside, by a switch that refuses ports and by a folder put in
 * the place of the settings file. The switch must be set after the server of a row has been
 * started, since that start needs a port too.
 */
#include "mcp/mcp_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "analytics/analytics.h"
#include "base/log.h"
#include "mcp_test_support.h"

namespace kv::mcp::testing {
namespace {

namespace fs = std::filesystem;

// A case of set_mcp_enabled: the state before, the argument, how the call is made to go, and what
// must hold after it.
struct Row {
  bool running_before;
  bool enabled;
  enum Outcome { Saved, NoPort, SaveFailed } outcome;
  bool running_after;
  std::optional<bool> setting_after;  // none: unchanged (false)
  std::string answer;                 // the value, or the error code
};

TEST(McpCommands, SetEnabledTable) {
  // After a failed save the server is as it was before: still down in rows 3 and 9, still up in
  // rows 5 and 7. Only an actual start can meet NoPort, so that outcome appears once, in row 2.
  const std::vector<Row> rows = {
      {false, true, Row::Saved, true, true, R"({"enabled":true})"},
      {false, true, Row::NoPort, false, std::nullopt, "414001"},
      {false, true, Row::SaveFailed, false, std::nullopt, "412002"},
      {true, true, Row::Saved, true, true, R"({"enabled":true})"},
      {true, true, Row::SaveFailed, true, std::nullopt, "412002"},
      {true, false, Row::Saved, false, false, R"({"enabled":false})"},
      {true, false, Row::SaveFailed, true, std::nullopt, "412002"},
      {false, false, Row::Saved, false, false, R"({"enabled":false})"},
      {false, false, Row::SaveFailed, false, std::nullopt, "412002"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i + 1));
    // Shared with the callback, which the core keeps, and atomic because the runtime may call it
    // from another thread. It starts false so that rows with a running server can get a port.
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    kv::testing::TestCore t([refuse](AppCoreOptions& o) {
      o.mcp_refuse_port = [refuse](std::uint16_t) -> std::optional<std::string> {
        if (*refuse) return "taken";
        return std::nullopt;
      };
    });
    auto& runtime = t.core->runtime();
    std::optional<std::string> url_before;
    if (row.running_before) {
      ASSERT_TRUE(runtime.block_on(t.core->mcp_manager().start_mcp_server()));
      // Kept to show later that enabling a running server leaves it at its address.
      url_before = runtime.block_on(t.core->mcp_manager().mcp_server_info()).url;
    }
    const fs::path settings_file = t.paths.data_dir / kSettingsFileName;
    const std::string file_before = kv::testing::read_file(settings_file);
    if (row.outcome == Row::NoPort) *refuse = true;
    if (row.outcome == Row::SaveFailed) {
      // A non-empty folder where settings.json is: the rename over it fails.
      fs::remove(settings_file);
      kv::testing::write_file(settings_file / "keep", "x");
    }

    auto out = t.core->invoke("set_mcp_enabled", {{"enabled", row.enabled}});
    ASSERT_TRUE(out.answered);
    // An answer beginning with a brace is the JSON value of a resolved call; otherwise it is the
    // error code of a rejected one.
    if (row.answer.front() == '{') {
      ASSERT_TRUE(out.resolved) << out.value.dump();
      EXPECT_EQ(out.value.dump(), row.answer);
    } else {
      ASSERT_TRUE(out.rejected());
      EXPECT_EQ(out.code(), row.answer);
      // Code and message and nothing more, so an added detail would fail here.
      EXPECT_EQ(out.value.size(), 2u);
      EXPECT_EQ(out.value["message"], row.answer == "414001" ? "MCP 启动失败" : "设置写入失败");
    }

    auto info = runtime.block_on(t.core->mcp_manager().mcp_server_info());
    EXPECT_EQ(info.running, row.running_after);
    if (row.running_before && row.running_after && row.enabled) {
      EXPECT_EQ(info.url, url_before);  // the running server was not moved
    }
    // Asked of the command, not the file, since a SaveFailed row has a folder there. An unchanged
    // setting is false even where the server ran before, because that server was started directly
    // through the manager.
    const bool setting = t.core->invoke("get_mcp_settings").value["enabled"].get<bool>();
    EXPECT_EQ(setting, row.setting_after.value_or(false));
    if (row.outcome == Row::Saved) {
      // The match includes the line break and the indentation, so it also depends on how the file
      // is laid out.
      EXPECT_NE(kv::testing::read_file(settings_file)
                    .find(std::string("\"mcp\": {\n    \"enabled\": ") +
                          (row.enabled ? "true" : "false")),
                std::string::npos);
    }
    if (row.outcome == Row::NoPort) {
      // When no port is found, the file must stay the same byte for byte.
      EXPECT_EQ(kv::testing::read_file(settings_file), file_before);
    }

    auto* recorded = dynamic_cast<analytics::RecordingAnalytics*>(&t.core->analytics());
    ASSERT_NE(recorded, nullptr);
    // Only a change that was saved counts as a toggle, and it is recorded once. Row 4 counts too,
    // though its server was already running.
    std::size_t toggles = 0;
    for (const auto& e : recorded->events())
      if (e.name == "mcp_toggle") {
        ++toggles;
        EXPECT_EQ(e.props, (nlohmann::json{{"enabled", row.enabled}}));
      }
    EXPECT_EQ(toggles, row.outcome == Row::Saved ? 1u : 0u);
  }
}

TEST(McpCommands, ReadsAndRefusals) {
  kv::testing::TestCore t;
  kv::log::ScopedCapture logs;
  auto settings = t.core->invoke("get_mcp_settings");
  ASSERT_TRUE(settings.resolved);
  EXPECT_EQ(settings.value.dump(), R"({"enabled":false})");
  EXPECT_EQ(logs->matching("[mcp][command] get_mcp_settings").size(), 1u);

  // A string in place of a bool, then no argument at all. Both are refused before the command's
  // own code runs, so not even its opening log line appears.
  for (nlohmann::json args : {nlohmann::json{{"enabled", "true"}}, nlohmann::json::object()}) {
    logs->clear();
    auto refused = t.core->invoke("set_mcp_enabled", args);
    ASSERT_TRUE(refused.rejected()) << args.dump();
    EXPECT_NE(refused.text().find("invalid args `enabled` for command `set_mcp_enabled`"),
              std::string::npos)
        << refused.text();
    EXPECT_TRUE(logs->matching("[mcp]").empty());
  }

  logs->clear();
  auto on = t.core->invoke("set_mcp_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.resolved);
  EXPECT_EQ(logs->matching("[mcp][command] set_mcp_enabled enabled=true").size(), 1u);
  auto started = logs->matching("[mcp][manager] started on 127.0.0.1:");
  ASSERT_EQ(started.size(), 1u);
  auto info = t.core->invoke("get_mcp_server_info");
  ASSERT_TRUE(info.resolved);
  // The port is whatever follows the last colon of the log record, so the comparison below shows
  // that the log and the command name the same address.
  const std::string port = started[0].message.substr(started[0].message.rfind(':') + 1);
  EXPECT_EQ(info.value.dump(), R"({"running":true,"url":"http://127.0.0.1:)" + port + R"(/mcp"})");
  EXPECT_TRUE(t.core->invoke("set_mcp_enabled", {{"enabled", false}}).resolved);
  EXPECT_EQ(t.core->invoke("get_mcp_server_info").value.dump(), R"({"running":false,"url":null})");
}

}  // namespace
}  // namespace kv::mcp::testing
