// The headless core wired to a fake vendor service and an in-memory key store,
// for the account commands' tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics.h"
#include "auth/access_token_store.h"
#include "base/log.h"
#include "platform/data_protection.h"
#include "support/fake_vendor.h"
#include "support/jwt_fixture.h"
#include "support/test_core.h"

namespace kv::testing {

// Polls `done` until it holds or a generous deadline passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Holds the fake's answers until opened: a reply function waits on it, so a
// test can act while a request is known to be at the server.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mu_);
    if (!opened_) p_.set_value();
    opened_ = true;
  }
  // A reply function that counts its arrival, waits for open(), then answers.
  ReplyFn hold(Reply reply) {
    return [this, reply](const FakeRequest&) {
      ++arrived_;
      f_.wait();
      return reply;
    };
  }
  int arrived() const { return arrived_.load(); }

 private:
  std::mutex mu_;
  bool opened_ = false;
  std::promise<void> p_;
  std::shared_future<void> f_ = p_.get_future().share();
  std::atomic<int> arrived_{0};
};

struct AccountFixture : ::testing::Test {
  FakeVendor vendor;
  std::shared_ptr<platform::MemoryKeySource> keys = std::make_shared<platform::MemoryKeySource>();
  std::unique_ptr<TestCore> test;
  log::ScopedCapture capture;

  void SetUp() override {
    test = std::make_unique<TestCore>([this](AppCoreOptions& o) {
      o.api_base_url = vendor.base_url();
      o.protection_keys = keys;
    });
  }
  void TearDown() override { test.reset(); }

  AppCore& core() { return *test->core; }
  InvokeOutcome invoke(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    return core().invoke(command, std::move(args));
  }
  std::filesystem::path data_dir() const { return test->paths.data_dir; }
  std::filesystem::path token_file() const { return data_dir() / "access_token.json"; }
  std::filesystem::path user_file() const { return data_dir() / "user_info.json"; }

  // The usage events raised since the start (its own "app_open" left out).
  std::vector<analytics::RecordedEvent> events() {
    auto all = dynamic_cast<analytics::RecordingAnalytics&>(core().analytics()).events();
    std::erase_if(all, [](const analytics::RecordedEvent& e) { return e.name == "app_open"; });
    return all;
  }
  // The token written straight to the store.
  auth::StoredAccessToken store_token(std::int64_t exp,
                                      std::optional<std::string> avatar = std::nullopt,
                                      std::string tag = "stored") {
    auth::StoredAccessToken t{mint_jwt(exp, tag), "Bearer", exp, std::move(avatar)};
    EXPECT_TRUE(auth::write_access_token(core().auth().token_store(), t).ok());
    return t;
  }
  std::optional<auth::StoredAccessToken> stored() {
    auto r = auth::read_access_token(core().auth().token_store());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }
  // No captured record holds any of `secrets`.
  void expect_no_secret_in_logs(const std::vector<std::string>& secrets) {
    for (const auto& r : capture->records())
      for (const auto& s : secrets)
        EXPECT_EQ(r.message.find(s), std::string::npos) << "secret in: " << r.message;
  }
  std::size_t lines(std::string_view needle) { return capture->matching(needle).size(); }
};

}  // namespace kv::testing
