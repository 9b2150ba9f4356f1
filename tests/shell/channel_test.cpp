/*
 * Tests unbounded, bounded and watch channels between threads and coroutines. Typically a
 * receiving coroutine is started on a Runtime, values are sent from the test or from a named
 * thread, and the result comes back through a future; where no waiting is involved, the try calls
 * are used without a Runtime. Lifetime is part of the interface: a channel ends when its last
 * sender goes and refuses values when its receiver goes. That is why ends are moved into a local
 * in a small block, which drops them at a known point.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/runtime.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Waits for a state, never for a time.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 20s) {
  // The state is checked at least once and again after each sleep, so false means that it was
  // still not reached at a check and the limit has passed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Collects values until recv gives nothing. The loop tests the optional and not the number, so a 0
// does not end it. The receiver is held by reference and must outlive the task.
Task<std::vector<int>> drain(Receiver<int>& rx) {
  std::vector<int> out;
  while (auto v = co_await rx.recv()) out.push_back(*v);
  co_return out;
}

TEST(Channel, ValuesArriveInOrderAndTheEndFollowsTheLastSender) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  auto received = rt.spawn_future(drain(rx));
  {
    Sender<int> copy = tx;
    Thread producer("producer", 0, [s = std::move(copy)]() mutable {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.send(i));
    });
  }
  // The producer's copy is not the last sender while tx lives. Only dropping tx below lets drain
  // finish; without that, received.get() would wait forever.
  EXPECT_FALSE(tx.is_closed());
  { auto last = std::move(tx); }
  std::vector<int> want(1000);
  for (int i = 0; i < 1000; ++i) want[i] = i;
  EXPECT_EQ(received.get(), want);
}

TEST(Channel, ManySendersOnManyThreadsKeepEachSendersOrder) {
  Runtime rt(RuntimeOptions{.workers = 2});
  constexpr int kThreads = 8, kEach = 2000;
  auto [tx, rx] = unbounded_channel<int>();
  auto received = rt.spawn_future(drain(rx));
  {
    std::vector<Thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back("producer", 0, [t, s = Sender<int>(tx)]() mutable {
        // Each value carries its sender: thread 3 sends 6005 as its sixth value, and 6005 / 2000
        // gives 3 again.
        for (int i = 0; i < kEach; ++i) s.send(t * kEach + i);
      });
    }
    auto gone = std::move(tx);  // the receiver ends once the threads' copies are gone too
  }
  const std::vector<int> got = received.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  // Starts at -1 so that sender 0's first value, 0, counts as larger. The strict comparison also
  // catches a value that arrives twice.
  std::vector<int> last(kThreads, -1);
  for (int v : got) {
    const int t = v / kEach;
    EXPECT_LT(last[t], v) << "sender " << t << " out of order";
    last[t] = v;
  }
}

TEST(Channel, AReceiverAwaitingWhenTheLastSenderDropsGetsNone) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  // The receiver is a parameter and not a capture, so the coroutine does not depend on the lambda
  // object staying alive.
  auto next = [](Receiver<int>& r) -> Task<std::optional<int>> { co_return co_await r.recv(); };
  auto pending = rt.spawn_future(next(rx));
  // The receive must already be waiting when the sender goes. Otherwise it could start on a
  // channel that has ended, and the wake-up would go untested.
  ASSERT_TRUE(eventually([&] { return tx.receiver_waiting(); }));
  { auto last = std::move(tx); }
  EXPECT_EQ(pending.get(), std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, ClosedOnlyOnceTheLastSenderIsGoneAndNothingIsQueued) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_FALSE(rx.is_closed());  // empty, but a sender is left
  ASSERT_TRUE(tx.send(1));
  { auto last = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());  // a value is still queued
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, AReceiverAwaitingIsWokenByASendFromAnotherThread) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<std::string>();
  auto next = [](Receiver<std::string>& r) -> Task<std::optional<std::string>> {
    co_return co_await r.recv();
  };
  auto pending = rt.spawn_future(next(rx));
  // With the receive already waiting, the value has to arrive by waking it and cannot simply be
  // found in the queue.
  ASSERT_TRUE(eventually([&] { return tx.receiver_waiting(); }));
  Thread("sender", 0, [&] { EXPECT_TRUE(tx.send("hello")); });
  EXPECT_EQ(pending.get(), std::optional<std::string>("hello"));
}

TEST(Channel, ClosingFromTheReceiverSide) {
  // The use count shows who holds the value: 1 is this test alone, 2 is the test and the queue.
  auto payload = std::make_shared<int>(7);
  {
    auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
    ASSERT_TRUE(tx.send(payload));
    rx.close();  // later values are refused, queued ones stay
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(payload));
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_recv(), payload);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
  {
    auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
    ASSERT_TRUE(tx.send(payload));
    EXPECT_EQ(payload.use_count(), 2);
    { auto gone = std::move(rx); }  // a dropped receiver frees what was queued
    EXPECT_EQ(payload.use_count(), 1);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(payload));
    EXPECT_EQ(payload.use_count(), 1) << "a refused value is dropped";
  }
}

TEST(Channel, ABoundedChannelRefusesWhenFullWithoutWaiting) {
  auto [tx, rx] = bounded_channel<int>(50);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Sent) << i;
  EXPECT_EQ(tx.try_send(50), SendStatus::Full);
  EXPECT_EQ(rx.size(), 50u);
  EXPECT_EQ(rx.try_recv(), 0);
  EXPECT_EQ(tx.try_send(51), SendStatus::Sent);
  BoundedSender<int> copy = tx;
  rx.close();
  // The queue is full again at this point, with 50 values, so this also shows that Closed is
  // reported ahead of Full.
  EXPECT_EQ(copy.try_send(52), SendStatus::Closed);
  std::vector<int> rest;
  while (auto v = rx.try_recv()) rest.push_back(*v);
  // What remains is 1 to 49 and then 51: 0 was taken and 50 was refused.
  ASSERT_EQ(rest.size(), 50u);
  EXPECT_EQ(rest.front(), 1);
  EXPECT_EQ(rest.back(), 51);
}

// recv() against a timer that has already expired: the timer wins, the receive
// is cancelled, and a value sent afterwards is not lost.
Task<std::variant<std::optional<int>, std::monostate>> recv_or_expired(Receiver<int>& rx) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
  // The operator cancels the side that lost and waits for it to finish. The variant's index names
  // the winner: 0 for the receive, 1 for the timer.
  co_return co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
}

TEST(Channel, ACancelledReceiveLosesNothing) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  auto first = rt.block_on(recv_or_expired(rx));
  EXPECT_EQ(first.index(), 1u) << "nothing was sent: the timer wins";
  EXPECT_FALSE(tx.receiver_waiting()) << "the cancelled receive left the queue";
  ASSERT_TRUE(tx.send(5));
  auto next = [](Receiver<int>& r) -> Task<std::optional<int>> { co_return co_await r.recv(); };
  EXPECT_EQ(rt.block_on(next(rx)), 5);
}

struct Progress {
  int percent = 0;
  bool operator==(const Progress&) const = default;
};

// Gives the position of the wait that ended first: 0 for a, 1 for b, 2 for w.
Task<std::size_t> first_ready(Receiver<int>& a, Receiver<int>& b, WatchReceiver<Progress>& w) {
  auto r = co_await (a.ready() || b.ready() || w.ready());
  co_return r.index();
}

// Readiness waits race without taking: every source keeps its value, whichever won.
TEST(Channel, ARaceOfReadinessWaitsTakesNothing) {
  Runtime rt;
  auto [atx, arx] = unbounded_channel<int>();
  auto [btx, brx] = unbounded_channel<int>();
  auto [wtx, wrx] = watch_channel(Progress{0});
  ASSERT_TRUE(atx.send(1));
  ASSERT_TRUE(btx.send(2));
  wtx.send({3});
  // All three are ready, so any may win and only the range is checked. What matters is the state
  // of the sources afterwards.
  EXPECT_LT(rt.block_on(first_ready(arx, brx, wrx)), 3u);
  EXPECT_EQ(arx.try_recv(), 1);
  EXPECT_EQ(brx.try_recv(), 2);
  EXPECT_TRUE(wrx.has_changed());
  EXPECT_EQ(wrx.get(), Progress{3});
  // Senders gone: the waits end at once and the ends say so.
  { auto gone = std::move(atx); }
  { auto gone = std::move(wtx); }
  // Now a and w have ended while b is merely empty with its sender alive, so b must not report
  // closed.
  EXPECT_LT(rt.block_on(first_ready(arx, brx, wrx)), 3u);
  EXPECT_TRUE(arx.is_closed());
  EXPECT_FALSE(brx.is_closed());
  EXPECT_TRUE(wrx.is_closed());
}

// Takes its receiver by value, so each task follows the channel with a copy of its own.
Task<std::vector<int>> watch_all(WatchReceiver<Progress> rx) {
  std::vector<int> out;
  while (auto p = co_await rx.changed()) out.push_back(p->percent);
  co_return out;
}

TEST(WatchChannel, AReceiverSeesTheNewestValueAndEndsWithTheSender) {
  Runtime rt;
  auto [tx, rx] = watch_channel(Progress{0});
  EXPECT_FALSE(rx.has_changed()) << "the initial value counts as seen";
  EXPECT_TRUE(tx.send({10}));
  EXPECT_TRUE(tx.send({20}));
  EXPECT_TRUE(rx.has_changed());
  auto next = [](WatchReceiver<Progress>& r) -> Task<std::optional<Progress>> {
    co_return co_await r.changed();
  };
  EXPECT_EQ(rt.block_on(next(rx)), Progress{20}) << "values not awaited are skipped";
  EXPECT_FALSE(rx.has_changed());
  // A value sent just before the sender goes is still seen, then the end.
  tx.send({30});
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.block_on(next(rx)), Progress{30});
  EXPECT_EQ(rt.block_on(next(rx)), std::nullopt);
  // The end is reported by changed() alone; the last value can still be read.
  EXPECT_EQ(rx.get(), Progress{30});
}

TEST(WatchChannel, EveryWaitingReceiverIsWokenAndTheLastValueReachesAll) {
  Runtime rt;
  auto [tx, rx] = watch_channel(Progress{0});
  WatchReceiver<Progress> other = tx.subscribe();
  auto a = rt.spawn_future(watch_all(rx));
  auto b = rt.spawn_future(watch_all(other));
  Thread producer("progress", 0, [&] {
    for (int i = 1; i <= 100; ++i) tx.send({i});
  });
  // The thread uses tx by reference, so it must be finished before tx is moved away.
  producer.join();
  { auto gone = std::move(tx); }
  for (auto* f : {&a, &b}) {
    const std::vector<int> seen = f->get();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    // Receivers may skip values but not repeat or reorder them: 3, 40, 100 passes, 3, 3, 100 does
    // not.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  }
}

TEST(WatchChannel, SendingWithoutReceiversKeepsTheValue) {
  auto [tx, rx] = watch_channel(Progress{0});
  { auto gone = std::move(rx); }
  // False reports that nobody received the value, but it is stored all the same, as the next line
  // shows.
  EXPECT_FALSE(tx.send({5}));
  EXPECT_EQ(tx.current(), Progress{5});
  auto late = tx.subscribe();
  // A new subscriber starts with the current value already seen, so it would wait for the next
  // one.
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.get(), Progress{5});
}

}  // namespace
}  // namespace kv
