// The detector's range state machine, fed frame flags directly.
#include "transcribe_core/vad_engine/vad_segment_state.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/log.h"

namespace kv::vad {
namespace {

// Runs of (speech?, frames); the stream's last frame is flagged when `flush`.
std::vector<SpeechRange> run_script(const std::vector<std::pair<bool, int>>& runs,
                                    bool flush = false) {
  // The expected frame counts and milliseconds below hold for the default options, so a changed
  // default shows up as failing rows.
  VadOptions options;
  VadSegmentState st(options);
  std::uint64_t total = 0;
  // The length is summed before the first step because the last frame is recognised by t + 1 ==
  // total.
  for (auto [speech, n] : runs) total += n;
  std::uint64_t t = 0;
  for (auto [speech, n] : runs) {
    // The step takes a silence flag, the reverse of the script's speech flag. t runs on across the
    // runs, so frame indexes count from the start of the stream.
    for (int i = 0; i < n; ++i, ++t) vad_state_step(st, !speech, t, flush && t + 1 == total);
  }
  // Closes a range that the flagged step left open. The end here would be total, one past the last
  // index: 210 frames would give 2100 ms, while the table expects 2090, so in that row the flagged
  // step has to close the range itself.
  if (flush && st.in_range && st.start_frame >= 0) close_speech_range(st, total);
  return st.take_ranges();
}

// Expected ranges are {start, end} in milliseconds, at 10 ms a frame. In the first row the last
// speech frame is 299, and 299 + 50 = 349 gives 3490. With the pause at 12.0 s, silence covers
// frames 1200 to 1219 and the cut falls in its middle, 1210, so one range ends and the next starts
// at 12100. Neighbours may overlap: after the 46-frame silence the second range starts at 5340,
// before the first ends at 5490.
TEST(VadSegmentState, RangesFromFrameScripts) {
  struct Case {
    const char* what;
    std::vector<std::pair<bool, int>> runs;
    bool flush;
    std::vector<SpeechRange> expected;
  } cases[] = {
      {"speech from frame 0 opens at 0 and closes 50 frames after its last speech frame",
       {{true, 300}, {false, 100}},
       false,
       {{0, 3490}}},
      {"speech from frame 100 starts 40 frames before the window turned (frame 114)",
       {{false, 100}, {true, 300}, {false, 100}},
       false,
       {{740, 4490}}},
      {"after 10 s of speech the end comes 30 frames after the last speech frame",
       {{true, 1200}, {false, 100}},
       false,
       {{0, 12290}}},
      {"a 46-frame silence ends the range, a 45-frame one does not",
       {{true, 500}, {false, 46}, {true, 454}, {false, 45}, {true, 455}, {false, 100}},
       false,
       {{0, 5490}, {5340, 15490}}},
      {"continuous speech is forced closed at 25 s; the next range overlaps it by 250 ms",
       {{true, 3000}},
       true,
       {{0, 25000}, {24750, 29990}}},
      {"a 200 ms pause at 12.0 s is where the 25 s range is cut",
       {{true, 1200}, {false, 20}, {true, 1780}, {false, 100}},
       false,
       {{0, 12100}, {12100, 30290}}},
      {"a pause less than 10 s into the range never qualifies: the cut is forced",
       {{true, 900}, {false, 30}, {true, 2200}},
       true,
       {{0, 25000}, {24750, 31290}}},
      {"of equal pauses the later one wins",
       {{true, 1100}, {false, 20}, {true, 180}, {false, 20}, {true, 1500}, {false, 100}},
       false,
       {{0, 13100}, {13100, 28490}}},
      {"a range open at the last frame closes at that frame index (speech)",
       {{false, 10}, {true, 200}},
       true,
       {{0, 2090}}},
      {"a range open at the last frame closes there (silence still going on)",
       {{true, 200}, {false, 30}},
       true,
       {{0, 2290}}},
      {"nothing but silence gives nothing", {{false, 500}}, true, {}},
      {"14 speech frames never turn the window", {{true, 14}, {false, 200}}, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_script(c.runs, c.flush), c.expected) << c.what;
  }
}

// Frames 0 to 99 are silent, so frame 114 is the 15th speech frame, the one that turns the window.
// The start is set 40 frames back from there, 114 - 40 = 74, inside the silence.
TEST(VadSegmentState, WindowTurnsAtTheDocumentedFrames) {
  VadOptions options;
  VadSegmentState st(options);
  // -1 stands for not opened yet, so only the first frame with in_range set is kept.
  std::int64_t opened_at = -1;
  for (std::uint64_t t = 0; t < 130; ++t) {
    vad_state_step(st, t < 100, t, false);
    if (st.in_range && opened_at < 0) opened_at = static_cast<std::int64_t>(t);
  }
  EXPECT_EQ(opened_at, 114);
  EXPECT_EQ(st.start_frame, 74);
  EXPECT_FALSE(st.window_silent);
}

TEST(VadSegmentState, PauseCutLogsWhereAndHowLong) {
  log::ScopedCapture cap;
  run_script({{true, 1200}, {false, 20}, {true, 1780}, {false, 100}});
  // The message gives the middle of the pause, frame 1210, and its full length, 20 frames or 200
  // ms.
  EXPECT_EQ(cap->matching("在 12100ms 的停顿处切割 pause_ms=200").size(), 1u);
  log::ScopedCapture cap2;
  run_script({{true, 3000}}, true);
  // 3000 frames pass the 25 s limit once; the 5 s left over stay below it, hence one forced cut.
  EXPECT_EQ(cap2->matching("兜底限制，强制切割").size(), 1u);
}

TEST(VadSegmentState, ZeroLengthRangesAreDropped) {
  VadOptions options;
  VadSegmentState st(options);
  // The state is set by hand, without any steps, to reach ends that lie at or before the start.
  st.start_frame = 30;
  close_speech_range(st, 30);
  close_speech_range(st, 10);
  EXPECT_TRUE(st.ranges.empty());
  // A negative start means no range has begun, the same test run_script makes before closing, so
  // even a late end must add nothing.
  st.start_frame = -1;
  close_speech_range(st, 100);
  EXPECT_TRUE(st.ranges.empty());
}

// With the default options scores[0] is the silence score. The noise level moves on model silence
// only: from -100 it is replaced outright by -40, and from -40 a frame at -20 gives (-20 - 3960) /
// 100 = -39.8. Speech and frames below -100 dB leave it alone.
TEST(VadFrameDecision, SilenceSpeechAndTheNoiseLevel) {
  VadOptions o;
  struct Case {
    const char* what;
    float db;
    std::vector<float> scores;
    float noise_before;
    bool silence;
    float noise_after;
  } cases[] = {
      {"below -100 dB is silence whatever the model says",
       -100.5f,
       {0.0f, 1.0f},
       -100.0f,
       true,
       -100.0f},
      {"the model's speech", -40.0f, {0.0f, 1.0f}, -100.0f, false, -100.0f},
      {"the first model silence sets the noise level", -40.0f, {1.0f, 0.0f}, -100.0f, true, -40.0f},
      {"later silences average into it",
       -20.0f,
       {1.0f, 0.0f},
       -40.0f,
       true,
       (-20.0f + -40.0f * 99.0f) / 100.0f},
      {"a speech score short of the margin is silence",
       -40.0f,
       {0.3f, 0.7f},
       -100.0f,
       true,
       -40.0f},
      {"NaN scores are silence", -40.0f, {std::nanf(""), 0.0f}, -100.0f, true, -40.0f},
  };
  for (const auto& c : cases) {
    // frame_is_silence updates the level in place, so each row works on its own copy.
    float noise = c.noise_before;
    EXPECT_EQ(frame_is_silence(c.db, c.scores, noise, o), c.silence) << c.what;
    EXPECT_FLOAT_EQ(noise, c.noise_after) << c.what;
  }
  VadOptions two_ids;
  // The ids index into the scores, and those of both ids add up to the silence score.
  two_ids.sil_pdf_ids = {0, 2};
  float noise = -100.0f;
  std::vector<float> scores{0.25f, 0.5f, 0.25f};  // silence 0.5: short of the margin
  EXPECT_TRUE(frame_is_silence(-30.0f, scores, noise, two_ids));
}

}  // namespace
}  // namespace kv::vad
