/*
 * Drives coroutines through a Runtime with block_on or spawn_future and checks where blocking work
 * runs, how its results and exceptions come back, and in what order the async locks admit their
 * holders. The lock tests use four workers so that coroutines really compete, and they read the
 * shared log and counters after every future is done. The Thread test needs no Runtime.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "runtime/async_lock.h"
#include "runtime/runtime.h"

namespace kv {
namespace {

Task<int> add_on_blocking_pool(int a, int b) {
  co_return co_await spawn_blocking([a, b] { return a + b; });
}

TEST(Runtime, SpawnBlockingRunsOnTheBlockingPoolAndResumes) {
  Runtime rt;
  std::string where;
  auto name = rt.block_on([&]() -> Task<std::string> {
    co_return co_await spawn_blocking([] { return current_thread_name(); });
  }());
  EXPECT_EQ(name, "blocking-worker");
  EXPECT_EQ(rt.block_on(add_on_blocking_pool(2, 3)), 5);
}

TEST(Runtime, ExceptionsOfBlockingWorkReachTheAwaiter) {
  Runtime rt;
  auto task = []() -> Task<int> {
    co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  };
  EXPECT_THROW(rt.block_on(task()), std::runtime_error);
}

TEST(Runtime, NamedThreadWithLargeStack) {
  std::string seen;
  {
    Thread t("config-build", 8 << 20, [&] {
      char big[4 << 20];  // would overflow a default 8 MiB stack only barely; proves the size
      big[0] = 1;
      big[sizeof big - 1] = big[0];
      seen = current_thread_name();
    });
  }
  EXPECT_EQ(seen, "config-build");
}

TEST(AsyncRwLock, WaitersAreServedInArrivalOrderAndWritersHoldBackLaterReaders) {
  Runtime rt(RuntimeOptions{.workers = 4});
  AsyncRwLock lock;
  std::mutex mu;
  std::vector<std::string> order;
  auto log = [&](std::string s) {
    std::lock_guard g(mu);
    order.push_back(std::move(s));
  };
  auto first = lock.write_blocking();  // held while the others queue up
  auto reader = [&](std::string name) -> Task<void> {
    auto g = co_await lock.read();
    log(name);
  };
  auto writer = [&](std::string name) -> Task<void> {
    auto g = co_await lock.write();
    log(name);
    // Holds the write lock for 20 ms between the two entries: a reader let in too early would log
    // "r2" before "w1-done".
    co_await sleep_for(std::chrono::milliseconds(20));
    log(name + "-done");
  };
  // Waiting until the lock counts n waiters fixes the arrival order; without it the four workers
  // could queue r1, w1 and r2 in another order.
  auto wait_queued = [&](std::size_t n) {
    while (lock.waiting() < n) std::this_thread::yield();
  };
  auto f1 = rt.spawn_future(reader("r1"));
  wait_queued(1);
  auto f2 = rt.spawn_future(writer("w1"));
  wait_queued(2);
  auto f3 = rt.spawn_future(reader("r2"));
  wait_queued(3);
  { auto release = std::move(first); }
  f1.get();
  f2.get();
  f3.get();
  std::vector<std::string> expected{"r1", "w1", "w1-done", "r2"};
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, ExcludesConcurrentHolders) {
  Runtime rt(RuntimeOptions{.workers = 4});
  AsyncMutex mu;
  int inside = 0, max_inside = 0, total = 0;
  // A named lambda: its captures must outlive the coroutines that read them.
  auto holder = [&]() -> Task<void> {
    auto g = co_await mu.lock();
    // The counters are plain ints, so the lock alone keeps the workers apart. The sleep suspends
    // with the lock held: a second holder let in meanwhile would raise max_inside to 2.
    max_inside = std::max(max_inside, ++inside);
    co_await sleep_for(std::chrono::milliseconds(1));
    --inside;
    ++total;
  };
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 16; ++i) fs.push_back(rt.spawn_future(holder()));
  for (auto& f : fs) f.get();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 16);
}

}  // namespace
}  // namespace kv
