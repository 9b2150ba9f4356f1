#include "analytics/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/events.h"
#include "base/clock.h"
#include "base/log.h"
#include "runtime/runtime.h"
#include "support/fake_http_server.h"

namespace kv::analytics {
namespace {

using kv::testing::FakeHttpServer;
using kv::testing::Reply;
using namespace std::chrono_literals;

constexpr const char* kPath = "/v1/analytics/events";

bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

Reply accepted() { return Reply::text(R"({"code":"000000"})", "application/json"); }

class QueueTest : public ::testing::Test {
 protected:
  QueueTest() { collector.on("POST", kPath, accepted()); }

  void start(bool enabled = true) {
    AnalyticsQueueOptions o;
    o.install_id = "install-1";
    o.app_version = "0.5.1";
    o.api_base_url = collector.base_url();
    o.enabled = enabled;
    o.flush_interval = 24h;  // the timer never fires unless a test shortens it
    o.exit_flush_limit = exit_limit;
    queue.start(rt.executor(), std::move(o));
  }
  void enqueue(const std::string& prefix, int from, int to) {
    for (int i = from; i < to; ++i)
      queue.enqueue_analytics_event(prefix + std::to_string(i), nlohmann::json::object());
  }
  // The event names of request `i`.
  std::vector<std::string> names(std::size_t i) {
    std::vector<std::string> out;
    const auto body = nlohmann::json::parse(collector.requests().at(i).body);
    for (const auto& e : body["events"]) out.push_back(e["name"].get<std::string>());
    return out;
  }
  static std::vector<std::string> range(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }
  void final_flush() {
    rt.block_on(queue.request_analytics_flush());
    EXPECT_TRUE(eventually([&] { return !queue.worker_running(); }));
  }

  Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 2}};
  FakeHttpServer collector;
  std::chrono::milliseconds exit_limit = 2s;
  AnalyticsQueue queue;
};

TEST_F(QueueTest, ABatchIsItsFiveKeysCompactOldestFirst) {
  start();
  {
    clock::ScopedFixedClock fixed(1741327509000);
    queue.enqueue_analytics_event("result_copy", nlohmann::json::object());
  }
  {
    clock::ScopedFixedClock fixed(1741327509250);
    queue.enqueue_analytics_event("app_open", {{"logged_in", true}});  // flushes at once
  }
  ASSERT_TRUE(collector.wait_for_requests(1));
  const auto r = collector.requests()[0];
  EXPECT_EQ(
      r.body,
      R"({"installId":"install-1","channel":"website","platform":"linux",)"
      R"("appVersion":"0.5.1","events":[)"
      R"({"name":"result_copy","occurredAt":"2025-03-07T06:05:09Z","props":{}},)"
      R"({"name":"app_open","occurredAt":"2025-03-07T06:05:09.25Z","props":{"logged_in":true}}]})");
  EXPECT_FALSE(r.has_header("Authorization"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(QueueTest, TheFiftiethEventFlushesAndTheFinalFlushSendsTheRest) {
  start();
  enqueue("a", 0, 50);
  ASSERT_TRUE(collector.wait_for_requests(1));
  EXPECT_EQ(names(0), range("a", 0, 50));
  // 49 more do not flush: the "app_open" after them finds them all still queued.
  enqueue("b", 0, 49);
  queue.enqueue_analytics_event("app_open", nlohmann::json::object());
  ASSERT_TRUE(collector.wait_for_requests(2));
  auto second = range("b", 0, 49);
  second.push_back("app_open");
  EXPECT_EQ(names(1), second);
  // The final flush sends what is queued, then what still waits in the channel
  // (taken before the events that came ahead of it: possibly two batches).
  enqueue("c", 0, 10);
  final_flush();
  std::vector<std::string> rest;
  for (std::size_t i = 2; i < collector.request_count(); ++i)
    for (auto& n : names(i)) rest.push_back(n);
  EXPECT_EQ(rest, range("c", 0, 10));
  // After the worker ended: dropped, and a flush request returns at once.
  const std::size_t sent = collector.request_count();
  enqueue("d", 0, 1);
  rt.block_on(queue.request_analytics_flush());
  EXPECT_EQ(collector.request_count(), sent);
}

TEST_F(QueueTest, FailedBatchesLeadTheQueueWhichKeepsTheNewest150) {
  log::ScopedCapture capture;
  collector.on_sequence(
      "POST", kPath,
      {Reply::status_only(500), Reply::status_only(500), Reply::status_only(500), accepted()});
  start();
  for (int wave = 0; wave < 3; ++wave) {
    enqueue("e", wave * 50, wave * 50 + 50);  // the 50th triggers a flush, which fails
    ASSERT_TRUE(collector.wait_for_requests(wave + 1));
    ASSERT_TRUE(eventually([&] { return capture->matching("send_failed").size() == wave + 1u; }));
  }
  EXPECT_EQ(names(1), range("e", 0, 50)) << "the failed batch is sent first again";
  // The 151st drops the oldest; as an "app_open" it also flushes at once (a
  // final-flush request would be taken before it).
  queue.enqueue_analytics_event("app_open", nlohmann::json::object());
  ASSERT_TRUE(collector.wait_for_requests(6));
  final_flush();
  ASSERT_EQ(collector.request_count(), 6u);
  EXPECT_EQ(names(3), range("e", 1, 51));
  EXPECT_EQ(names(4), range("e", 51, 101));
  auto last = range("e", 101, 150);
  last.push_back("app_open");
  EXPECT_EQ(names(5), last);
  for (const auto& r : capture->matching("send_failed")) {
    EXPECT_EQ(r.target, "kestrovale_lib::analytics::queue");
    EXPECT_EQ(r.message, "[analytics][worker] send_failed count=50");
  }
}

TEST_F(QueueTest, AFlushOf120SendsBatchesOf50And50And20OneRequestAtATime) {
  log::ScopedCapture capture;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> answered;
  collector.on("POST", kPath, [&](const kv::testing::FakeRequest&) {
    std::lock_guard lock(mu);
    answered.push_back(std::chrono::steady_clock::now());
    return answered.size() <= 2 ? Reply::status_only(500) : accepted();
  });
  start();
  // Two failed triggers leave 100 waiting, the failed batch in front; 20 more join them.
  for (int wave = 0; wave < 2; ++wave) {
    enqueue("e", wave * 50, wave * 50 + 50);
    ASSERT_TRUE(eventually([&] { return capture->matching("send_failed").size() == wave + 1u; }));
  }
  // The 120th, an "app_open", flushes them all.
  enqueue("e", 100, 119);
  queue.enqueue_analytics_event("app_open", nlohmann::json::object());
  ASSERT_TRUE(collector.wait_for_requests(5));
  final_flush();
  ASSERT_EQ(collector.request_count(), 5u);
  EXPECT_EQ(names(2), range("e", 0, 50));
  EXPECT_EQ(names(3), range("e", 50, 100));
  auto last = range("e", 100, 119);
  last.push_back("app_open");
  EXPECT_EQ(names(4), last);
  // Each request arrives only after the one before it was answered.
  const auto requests = collector.requests();
  std::lock_guard lock(mu);
  for (std::size_t k = 1; k < requests.size(); ++k)
    EXPECT_GE(requests[k].at, answered[k - 1]) << "request " << k;
}

TEST_F(QueueTest, SwitchingOffSendsNothingAtAllAndSwitchingDropsWhatWaits) {
  start(/*enabled=*/false);
  const Analytics& producers_see = queue;
  EXPECT_FALSE(producers_see.analytics_enabled());
  queue.enqueue_analytics_event("app_open", {{"logged_in", false}});
  track_analytics_event(queue, AppOpen{false});
  final_flush();
  EXPECT_EQ(collector.request_count(), 0u);
  EXPECT_FALSE(queue.analytics_enabled());
}

// Events already in the worker's queue (a failed batch put back) and those still in the
// channel belong to the old generation: off and on again, or the same value again, drops them.
TEST_F(QueueTest, OffAndOnAgainOrTheSameValueDropsWhatIsQueued) {
  log::ScopedCapture capture;
  collector.on_sequence("POST", kPath,
                        {Reply::status_only(500), accepted(), Reply::status_only(500), accepted()});
  start();
  const struct {
    const char* what;
    std::vector<bool> switches;
  } rounds[] = {{"off and on again", {false, true}}, {"the same value", {true}}};
  std::size_t requests = 0, failures = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    enqueue("q", 0, 50);  // the 50th flushes; the batch fails and goes back into the queue
    ASSERT_TRUE(collector.wait_for_requests(++requests));
    EXPECT_EQ(names(requests - 1), range("q", 0, 50));
    // Its answer came: the worker puts the batch back before it looks at anything else.
    ++failures;
    ASSERT_TRUE(eventually([&] { return capture->matching("send_failed").size() == failures; }));
    enqueue("c", 0, 3);  // in the channel or the queue: old either way
    for (bool on : round.switches) queue.apply_analytics_enabled(on);
    queue.enqueue_analytics_event("new", nlohmann::json::object());
    queue.enqueue_analytics_event("app_open", nlohmann::json::object());
    ASSERT_TRUE(collector.wait_for_requests(++requests));
    EXPECT_EQ(names(requests - 1), (std::vector<std::string>{"new", "app_open"}));
  }
  final_flush();
  EXPECT_EQ(collector.request_count(), requests);
  EXPECT_EQ(capture->matching("send_failed").size(), 2u);
}

TEST_F(QueueTest, ASwitchDuringARequestAbandonsItsBatch) {
  Reply stalled = accepted();
  stalled.before_head = {kv::testing::hold()};
  collector.on_sequence("POST", kPath, {stalled, accepted()});
  start();
  queue.enqueue_analytics_event("app_open", {{"logged_in", false}});
  ASSERT_TRUE(collector.wait_for_requests(1));
  enqueue("old", 0, 3);                 // waits in the channel under the old generation
  queue.apply_analytics_enabled(true);  // the same value still starts a new generation
  ASSERT_TRUE(collector.wait_for_peer_close(0)) << "the request in flight is abandoned";
  queue.enqueue_analytics_event("new", nlohmann::json::object());
  final_flush();
  ASSERT_EQ(collector.request_count(), 2u);
  EXPECT_EQ(names(1), std::vector<std::string>{"new"});
}

TEST_F(QueueTest, TheExitFlushGivesUpAtItsLimit) {
  log::ScopedCapture capture;
  Reply never = accepted();
  never.before_head = {kv::testing::hold()};
  collector.on("POST", kPath, never);
  exit_limit = 300ms;
  start();
  queue.enqueue_analytics_event("app_open", {{"logged_in", false}});
  ASSERT_TRUE(collector.wait_for_requests(1));
  rt.block_on(queue.flush_analytics_on_exit());
  const auto lines = capture->matching("exit_flush_timeout");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "kestrovale_lib");
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  collector.release_holds();
}

TEST_F(QueueTest, TheTimerFlushesOnlyAQueueThatHoldsEvents) {
  AnalyticsQueueOptions o;
  o.install_id = "install-1";
  o.api_base_url = collector.base_url();
  o.flush_interval = 50ms;
  queue.start(rt.executor(), std::move(o));
  queue.enqueue_analytics_event("one", nlohmann::json::object());
  ASSERT_TRUE(collector.wait_for_requests(1));
  queue.enqueue_analytics_event("two", nlohmann::json::object());
  ASSERT_TRUE(collector.wait_for_requests(2));
  EXPECT_EQ(names(1), std::vector<std::string>{"two"});
  // Two more expiries with nothing queued.
  const std::uint64_t flushes = queue.flushes_done();
  ASSERT_TRUE(eventually([&] { return queue.flushes_done() >= flushes + 2; }));
  EXPECT_EQ(collector.request_count(), 2u) << "empty queues at the timer sent nothing";
  final_flush();
  EXPECT_EQ(collector.request_count(), 2u);
}

// The owner's shutdown: its runtime stops, then the queue, with a request at the collector.
TEST_F(QueueTest, StoppingCancelsTheRequestInFlightAndDropsLaterEvents) {
  Reply never = accepted();
  never.before_head = {kv::testing::hold()};
  collector.on("POST", kPath, never);
  start();
  queue.enqueue_analytics_event("app_open", {{"logged_in", false}});
  ASSERT_TRUE(collector.wait_for_requests(1));
  rt.shutdown();
  queue.stop();
  EXPECT_TRUE(collector.wait_for_peer_close(0));
  EXPECT_FALSE(queue.analytics_enabled());
  queue.apply_analytics_enabled(true);
  queue.enqueue_analytics_event("app_open", {{"logged_in", false}});
  EXPECT_FALSE(queue.analytics_enabled());
  queue.stop();
  EXPECT_EQ(collector.request_count(), 1u);
}

}  // namespace
}  // namespace kv::analytics
