#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analytics/events.h"
#include "analytics/frontend_events.h"

namespace kv::analytics {
namespace {

// "name props" of an event, or "-" when it is not recorded.
std::string parts_text(const AnalyticsEvent& e) {
  auto p = analytics_event_parts(e);
  return p ? p->name + " " + p->props.dump() : "-";
}

TEST(EventCatalogue, DurationBucketsCompareExactlyAtTheirEdges) {
  const struct {
    double seconds;
    const char* bucket;
  } cases[] = {
      {-1, "lt10m"},
      {0, "lt10m"},
      {599.9, "lt10m"},
      {600, "10to30m"},
      {1800, "30to40m"},
      {2400, "30to40m"},
      {2400.5, "40to60m"},
      {3600, "1to2h"},
      {7200, "1to2h"},
      {7200.1, "gt2h"},
      {std::numeric_limits<double>::quiet_NaN(), "gt2h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_bucket_props(c.seconds), (nlohmann::json{{"duration_bucket", c.bucket}}))
        << c.seconds;
  }
  EXPECT_EQ(parts_text(RecordingStop{2400}), R"(recording_stop {"duration_bucket":"30to40m"})");
}

TEST(EventCatalogue, ErrorCodesPassTheFilterOrTheEventIsDropped) {
  const std::string longest(32, 'a');
  const struct {
    std::string code;
    bool passes;
  } cases[] = {
      {"402011", true}, {"a_z_09", true}, {longest, true}, {"", false},
      {"Abc", false},   {"40-1", false},  {"40 1", false}, {longest + "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_code_props(c.code).has_value(), c.passes) << c.code;
    EXPECT_EQ(parts_text(LoginFail{c.code}) != "-", c.passes) << c.code;
  }
  EXPECT_FALSE(error_code_props("411007", {"411007"}));
  // The permission refusals are dropped for recordings alone.
  for (const char* code : {"415012", "415013"}) {
    EXPECT_EQ(parts_text(RecordingFail{code}), "-");
    EXPECT_EQ(parts_text(LoginFail{code}),
              std::string("login_fail {\"error_code\":\"") + code + "\"}");
  }
  EXPECT_EQ(parts_text(RecordingFail{"415014"}), R"(recording_fail {"error_code":"415014"})");
}

TEST(EventCatalogue, EachEventGivesItsNameAndObjectProps) {
  const struct {
    AnalyticsEvent event;
    const char* text;
  } cases[] = {
      {AppOpen{true}, R"(app_open {"logged_in":true})"},
      {LoginCodeSend{}, "login_code_send {}"},
      {LoginCodeFail{"401001", std::nullopt}, R"(login_code_fail {"error_code":"401001"})"},
      {LoginCodeFail{"401001", "dns"}, R"(login_code_fail {"cause":"dns","error_code":"401001"})"},
      {LoginSuccess{true, LoginMethod::Wechat},
       R"(login_success {"is_new":true,"method":"wechat"})"},
      {McpToggle{false}, R"(mcp_toggle {"enabled":false})"},
      {RecordingStart{}, "recording_start {}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parts_text(c.event), c.text);
}

// "name props" of a frontend event after decoding and splitting, or "-".
std::string frontend_text(const std::string& name, const nlohmann::json& props) {
  auto e = frontend::frontend_event_from_parts(name, props);
  if (!e) return "-";
  auto p = frontend::frontend_event_parts(*e);
  return p ? p->name + " " + p->props.dump() : "?";
}

TEST(FrontendEvents, OnlyTheCatalogueInItsCanonicalForm) {
  using nlohmann::json;
  const struct {
    std::string name;
    json props;
    const char* text;
  } cases[] = {
      {"result_copy", json::object(), "result_copy {}"},
      {"result_copy", {{"any", 1}}, "result_copy {}"},
      {"result_copy", nullptr, "-"},
      {"result_copy", json::array(), "-"},
      {"Result_copy", json::object(), "-"},
      {" result_copy", json::object(), "-"},
      {"", json::object(), "-"},
      {"result_export", {{"format", "srt"}, {"extra", "x"}}, R"(result_export {"format":"srt"})"},
      {"result_export", {{"format", {{"docx", nullptr}}}}, R"(result_export {"format":"docx"})"},
      {"result_export", {{"format", "DOCX"}}, "-"},
      {"result_export", {{"format", " docx"}}, "-"},
      {"result_export", {{"format", {{"docx", 1}}}}, "-"},
      {"result_export", {{"format", {{"docx", nullptr}, {"srt", nullptr}}}}, "-"},
      {"result_export", {{"format", json::object()}}, "-"},
      {"result_export", {{"format", {{"pdf", nullptr}}}}, "-"},
      {"result_export", {{"format", json::array({"srt"})}}, "-"},
      {"result_export", json::array({"srt"}), "-"},
      {"recording_fail",
       {{"error_code", "permission_screen"}},
       R"(recording_fail {"error_code":"permission_screen"})"},
      {"recording_fail",
       {{"error_code", "permission_microphone"}},
       R"(recording_fail {"error_code":"permission_microphone"})"},
      {"recording_fail", {{"error_code", "415012"}}, "-"},
      {"recording_fail", {{"code", "permission_screen"}}, "-"},
      {"recording_fail", {{"error_code", nullptr}}, "-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frontend_text(c.name, c.props), c.text) << c.name << " " << c.props.dump();
}

}  // namespace
}  // namespace kv::analytics
