// The core's own analytics queue: started at setup with the loaded section,
// "app_open" at the start, the switch's commands through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "analytics/queue.h"
#include "app_core.h"
#include "auth/access_token_store.h"
#include "platform/data_protection.h"
#include "support/fake_vendor.h"
#include "support/jwt_fixture.h"
#include "support/test_core.h"

namespace kv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kEvents = "/v1/analytics/events";

class AnalyticsCore : public ::testing::Test {
 protected:
  void use_queue(AppCoreOptions& o) {
    o.api_base_url = vendor.base_url();
    o.protection_keys = keys;
    o.analytics = nullptr;  // the core's own queue
  }
  void start_core() {
    test = std::make_unique<TestCore>([this](AppCoreOptions& o) { use_queue(o); });
  }
  void restart_core() {
    test->restart([this](AppCoreOptions& o) { use_queue(o); });
  }
  AppCore& core() { return *test->core; }
  InvokeOutcome invoke(std::string_view command, json args = json::object()) {
    return core().invoke(command, std::move(args));
  }
  std::vector<FakeRequest> batches() { return vendor.requests(kEvents); }
  bool batches_reach(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (batches().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The worker ends on its own thread once it has answered the final flush,
  // so the flush's return may come before it is gone.
  bool worker_ends() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (core().analytics_queue()->worker_running()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void final_flush() {
    core().runtime().block_on(core().analytics_queue()->flush_analytics_on_exit());
  }
  json settings_file() {
    std::ifstream in(test->paths.data_dir / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }

  FakeVendor vendor;
  std::shared_ptr<platform::MemoryKeySource> keys = std::make_shared<platform::MemoryKeySource>();
  std::unique_ptr<TestCore> test;
};

TEST_F(AnalyticsCore, AppOpenSaysWhetherAValidTokenIsStoredAndCarriesNoToken) {
  start_core();
  ASSERT_TRUE(batches_reach(1));
  auto first = json::parse(batches()[0].body);
  ASSERT_EQ(first["events"].size(), 1u);
  EXPECT_EQ(first["events"][0]["name"], "app_open");
  EXPECT_EQ(first["events"][0]["props"], json({{"logged_in", false}}));
  EXPECT_EQ(first["installId"], settings_file()["analytics"]["install_id"]);
  EXPECT_EQ(first["platform"], "linux");

  const std::string token = mint_jwt(4102444800, "signed-in");
  ASSERT_TRUE(
      auth::write_access_token(core().auth().token_store(), {token, "Bearer", 4102444800, {}})
          .ok());
  restart_core();
  ASSERT_TRUE(batches_reach(2));
  const FakeRequest second = batches()[1];
  EXPECT_EQ(json::parse(second.body)["events"][0]["props"], json({{"logged_in", true}}));
  EXPECT_FALSE(second.has_header("Authorization"));
  EXPECT_EQ(second.body.find(token), std::string::npos);
}

TEST_F(AnalyticsCore, TheSwitchIsSavedThenPublishedAndOffSendsNothing) {
  start_core();
  ASSERT_TRUE(batches_reach(1));  // app_open
  EXPECT_EQ(invoke("get_analytics_enabled").value, true);
  auto off = invoke("set_analytics_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.resolved) << off.value.dump();
  EXPECT_EQ(off.value, false);
  EXPECT_FALSE(core().analytics_queue()->analytics_enabled());
  EXPECT_EQ(invoke("get_analytics_enabled").value, false);
  EXPECT_EQ(settings_file()["analytics"]["enabled"], false);

  // Off from the start: no app_open, nothing from the frontend, nothing at the exit.
  restart_core();
  EXPECT_FALSE(core().analytics_queue()->analytics_enabled());
  ASSERT_TRUE(invoke("track_event", {{"name", "result_copy"}, {"props", json::object()}}).resolved);
  final_flush();
  EXPECT_TRUE(worker_ends());
  EXPECT_EQ(batches().size(), 1u);

  // A save that fails leaves the switch alone.
  const fs::path file = test->paths.data_dir / "settings.json";
  fs::remove(file);
  fs::create_directories(file / "x");
  EXPECT_EQ(invoke("set_analytics_enabled", {{"enabled", true}}).code(), "412002");
  EXPECT_FALSE(core().analytics_queue()->analytics_enabled());
}

}  // namespace
}  // namespace kv::testing
