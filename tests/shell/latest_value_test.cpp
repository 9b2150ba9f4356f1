// The latest-value channel: the newest value wins, the initial one counts as
// seen, a waiting receiver wakes on a send or on the last sender's end, and a
// send without a receiver fails.
#include "runtime/latest_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace kv {
namespace {

// Reads every change until the channel closes.
Task<std::vector<int>> drain(LatestValueReceiver<int>& rx) {
  std::vector<int> seen;
  while (co_await rx.changed()) seen.push_back(rx.borrow_and_update());
  co_return seen;
}

TEST(LatestValueChannel, TheNewestValueWinsAndTheEndIsSeenAfterIt) {
  Runtime rt(RuntimeOptions{.workers = 2});
  auto [tx, rx] = latest_value_channel<int>(0);
  EXPECT_TRUE(tx.send(5));
  EXPECT_TRUE(tx.send(9));
  {
    auto copy = tx;  // a copy counts as a sender of its own
    EXPECT_TRUE(copy.send(11));
  }
  tx.reset();
  // Only the newest value is left; the channel ends after it.
  EXPECT_EQ(rt.block_on(drain(rx)), std::vector<int>{11});
  EXPECT_FALSE(rt.block_on(rx.changed()));
}

TEST(LatestValueChannel, TheInitialValueCountsAsSeen) {
  Runtime rt(RuntimeOptions{.workers = 2});
  auto [tx, rx] = latest_value_channel<int>(7);
  tx.reset();
  EXPECT_EQ(rt.block_on(drain(rx)), std::vector<int>{});
  EXPECT_EQ(rx.borrow_and_update(), 7);
}

TEST(LatestValueChannel, AWaitingReceiverWakesOnSendsFromAThreadAndOnTheEnd) {
  Runtime rt(RuntimeOptions{.workers = 2});
  auto [tx, rx] = latest_value_channel<int>(0);
  auto reading = rt.spawn_future(drain(rx));
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 100; ++i) tx.send(i);
  });  // the sender ends with the thread
  producer.join();
  const auto seen = reading.get();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

TEST(LatestValueChannel, ASendWithoutReceiverFails) {
  auto [tx, rx] = latest_value_channel<std::uint8_t>(0);
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  LatestValueSender<std::uint8_t> empty;
  EXPECT_FALSE(empty.send(3));
}

}  // namespace
}  // namespace kv
