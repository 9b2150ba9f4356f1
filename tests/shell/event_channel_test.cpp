/*
 * Exercises an event channel that delivers each emitted event to its registered sinks, using
 * CapturingSink to record what arrives. The tests cover ordering under concurrent emitters,
 * refusal of unsendable names and payloads, and waiting for a recorded event.
 */
#include "events/event_channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kv::events {
namespace {

TEST(EventChannel, EveryWindowSeesEveryEventInOneOrder) {
  EventChannel channel;
  auto a = std::make_shared<CapturingSink>();
  auto b = std::make_shared<CapturingSink>();
  channel.add_sink(a);
  auto b_id = channel.add_sink(b);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(channel.emit("transcription://task-event", {{"t", t}, {"i", i}}).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto ea = a->events();
  auto eb = b->events();
  ASSERT_EQ(ea.size(), static_cast<std::size_t>(kThreads * kEach));
  ASSERT_EQ(ea.size(), eb.size());
  // Starting at -1 makes 0 the first number expected from each thread; the threads may interleave
  // freely.
  std::vector<int> last(kThreads, -1);
  for (std::size_t i = 0; i < ea.size(); ++i) {
    EXPECT_EQ(ea[i].payload, eb[i].payload) << "same order for every sink";
    int t = ea[i].payload["t"], n = ea[i].payload["i"];
    EXPECT_EQ(n, last[t] + 1) << "one thread's events keep their order";
    last[t] = n;
  }
  // eb is a snapshot of 200 events, so the next emit brings a to 201 and leaves b at 200.
  channel.remove_sink(b_id);
  ASSERT_TRUE(channel.emit("model://state-changed", nullptr).ok());
  EXPECT_EQ(a->size(), eb.size() + 1);
  EXPECT_EQ(b->size(), eb.size());
  EXPECT_TRUE(a->named("model://state-changed").at(0).payload.is_null());
}

TEST(EventChannel, NamesAndPayloadsThatCannotBeSentAreRefused) {
  EventChannel channel;
  auto sink = std::make_shared<CapturingSink>();
  channel.add_sink(sink);
  for (const char* bad : {"", "model://state changed", "a.b", "ai-content://changed?x", "事件"}) {
    EXPECT_FALSE(channel.emit(bad, nullptr).ok()) << bad;
  }
  // These bytes are not valid UTF-8, and emit reports that as an error result.
  EXPECT_FALSE(channel.emit("recording://event", {{"text", std::string("\xff\xfe")}}).ok());
  EXPECT_EQ(sink->size(), 0u);
  EXPECT_TRUE(channel.emit("recording://exit-requested", nullptr).ok());
  EXPECT_EQ(sink->size(), 1u);
}

TEST(CapturingSink, WaitsForAMatchingEvent) {
  EventChannel channel;
  auto sink = std::make_shared<CapturingSink>();
  channel.add_sink(sink);
  std::thread later([&] {
    for (int i = 0; i < 5; ++i) (void)channel.emit("recording://event", {{"seq", i}});
  });
  // The emitter may run before or during this wait; the match must be found either way.
  auto got = sink->wait_for("recording://event", std::chrono::seconds(5),
                            [](const CapturingSink::Event& e) { return e.payload["seq"] == 3; });
  later.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->index, 3u);
  EXPECT_TRUE(sink->wait_for_count("recording://event", 5, std::chrono::seconds(5)));
  // The five events hold positions 0 to 4, so a search from 5 has to time out.
  EXPECT_FALSE(
      sink->wait_for("recording://event", std::chrono::milliseconds(10), {}, 5).has_value())
      << "nothing after position 5";
}

}  // namespace
}  // namespace kv::events
