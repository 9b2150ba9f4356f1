// The live state of a run and the throttle of its change events, on a
// scripted clock.
#include "ai_content/service/live_generation.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"
#include "dispatcher/app_handle.h"

namespace kv::ai_content {
namespace {

using namespace std::chrono_literals;
using Stage = GenerationProgress::Stage;

// A sink whose clock reads `t`, so a test sets the elapsed time by hand. `sink` is built from
// `live`, which must stay declared before it, and both lambdas capture `this`, so a feed must not
// be copied or moved.
struct ScriptedFeed {
  std::shared_ptr<SharedLiveGeneration> live = std::make_shared<SharedLiveGeneration>();
  std::chrono::steady_clock::time_point t{};
  std::vector<std::string> notified;
  LiveGenerationSink sink{live, [this](const std::string& id) { notified.push_back(id); }, "task-1",
                          [this] { return t; }};

  // The clock is set before the delta goes in, because the sink reads it while handling the piece.
  // Times count from the start of the clock, not from the previous call.
  void at(std::chrono::milliseconds since_start, DeltaKind kind, std::string_view text) {
    t = std::chrono::steady_clock::time_point{} + since_start;
    on_stream_delta(sink, {kind, text});
  }
};

TEST(LiveGeneration, TextPiecesAreAnnouncedFirstAtOnceThenEvery250Ms) {
  ScriptedFeed f;
  set_progress(f.sink, {GenerationProgress::section(1, 2), "前文\n\n", "", false, false});
  ASSERT_EQ(f.notified.size(), 1u) << "a stage change is announced at once";
  f.at(0ms, DeltaKind::Text, "a");
  f.at(100ms, DeltaKind::Text, "b");
  f.at(200ms, DeltaKind::Text, "c");
  f.at(300ms, DeltaKind::Text, "d");
  // One for the stage change plus two pieces: 100 and 200 ms lie within 250 ms of the piece at 0.
  // The held-back pieces still reach the draft.
  EXPECT_EQ(f.notified.size(), 3u) << "the pieces at 0 and 300 ms";
  const LiveGeneration v = f.live->snapshot();
  EXPECT_EQ(v.draft, "前文\n\nabcd");
  EXPECT_TRUE(v.has_text);
  EXPECT_EQ(v.progress, GenerationProgress::section(1, 2));
  EXPECT_EQ(f.notified.back(), "task-1");
}

TEST(LiveGeneration, ASuppressedRoundDropsTextButAnnouncesReasoningUnderTheThrottle) {
  ScriptedFeed f;
  f.at(0ms, DeltaKind::Thinking, "old");
  // With these flags the text pieces are dropped, so the draft stays empty to the end.
  set_progress(f.sink, {GenerationProgress{Stage::Outlining}, "", "ignored", true, true});
  EXPECT_EQ(f.live->snapshot().thinking, "") << "a stage change clears the reasoning";
  const std::size_t base = f.notified.size();
  f.at(1000ms, DeltaKind::Text, "hidden");
  EXPECT_EQ(f.notified.size(), base) << "dropped text sends nothing";
  f.at(1010ms, DeltaKind::Thinking, "t1");  // no time stored yet: at once
  f.at(1100ms, DeltaKind::Thinking, "t2");
  f.at(1259ms, DeltaKind::Thinking, "t3");
  // Sent at 1010, so 1259 is 249 ms later and stays quiet, while 1260 is exactly 250 ms later and
  // goes out: the bound is inclusive.
  f.at(1260ms, DeltaKind::Thinking, "t4");
  EXPECT_EQ(f.notified.size(), base + 2);
  const LiveGeneration v = f.live->snapshot();
  EXPECT_EQ(v.draft, "");
  EXPECT_EQ(v.thinking, "t1t2t3t4");
  EXPECT_FALSE(v.has_text);
}

TEST(LiveGeneration, TheFirstTextAfterReasoningGoesOutAtOnce) {
  ScriptedFeed f;
  set_progress(f.sink, {GenerationProgress{Stage::Organizing}, "", "", false, false});
  f.at(0ms, DeltaKind::Thinking, "t");
  f.at(10ms, DeltaKind::Text, "x");
  f.at(20ms, DeltaKind::Text, "y");
  // Stage change, "t" and "x". "x" passes although only 10 ms have gone by; "y" falls under the
  // throttle again.
  EXPECT_EQ(f.notified.size(), 3u);
}

TEST(LiveGeneration, ChangesGoOutAsEventsAndAFailedSendIsLogged) {
  ipc::AppHandle app;
  auto capture = std::make_shared<events::CapturingSink>();
  app.events().add_sink(capture);
  emit_ai_content_changed(app, "t-9");
  const auto events = capture->named("ai-content://changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), R"({"task_id":"t-9"})");

  log::ScopedCapture logs;
  make_change_notifier(app)(std::string("bad\xff"));  // not UTF-8: the channel refuses it
  // Still the one event from the first send.
  EXPECT_EQ(capture->size(), 1u);
  const auto lines = logs->matching("[ai][event] emit_failed task_id=bad");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
}

}  // namespace
}  // namespace kv::ai_content
