// The refinement stage itself, with the deterministic embedder over tone
// "speakers": where it puts a change, what it leaves alone, what it reports.
#include <gtest/gtest.h>

#include "base/log.h"
#include "diarization_test_support.h"
#include "transcribe_core/speaker_diarization/campplus.h"
#include "transcribe_core/speaker_diarization/segmentation.h"

namespace kv::diarization {
namespace {

using testing::append_tone_speaker;
using testing::FakeEmbedder;
using testing::RecordingReporter;
using testing::test_runtime;

// The fixture holds the parts that the real stage needs: an engine built around the deterministic
// embedder, plus window embeddings and labels made from the same audio. A test calls label_windows
// first and refine second, because refine passes on whatever items_ and labels_ hold.
class RefineBoundariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_runtime();
    embedder_ = std::make_shared<FakeEmbedder>();
    // The engine gets the same embedder instance that the fixture keeps, so a test can script a
    // failure through embedder_ after the engine is built.
    engine_ = *make_campplus_diarizer(embedder_);
  }

  // Windows of 1500 ms every 1000 ms over the audio, embedded and labelled by
  // which tone their centre lies in.
  void label_windows(const AudioBuffer& audio, std::uint64_t change_ms, std::uint64_t end_ms) {
    items_.clear();
    labels_.clear();
    // Windows that would run past end_ms are left out. With end_ms 4500 the starts are 0, 1000,
    // 2000 and 3000, since 3000 + 1500 still fits.
    for (std::uint64_t s = 0; s + 1500 <= end_ms; s += 1000) {
      auto w = prepare_window_samples(audio, {s, s + 1500}, 0.0001f, 24000);
      auto f = speaker_features(engine_->extractor(), w->samples);
      std::vector<FeatureMatrix> m;
      m.push_back(std::move(*f));
      auto rows = test_runtime().block_on(embed_windows(embedder_, std::move(m)));
      items_.push_back({s, s + 1500, rows->rows[0]});
      // The label is pushed right after its item, so both vectors share one index. With a change
      // at 2600, window [1000, 2500] has centre 1750 and gets 0, while [2000, 3500] has centre
      // 2750 and gets 1.
      labels_.push_back((s + s + 1500) / 2 < change_ms ? 0 : 1);
    }
  }

  CoreStatus refine(std::vector<SpeakerSegment>& segments, const AudioBuffer& audio,
                    RecordingReporter& reporter) {
    // The hop of 1000 ms equals the step between windows in label_windows. It sets how far the
    // probed region reaches on each side of a change.
    const auto groups = boundary_groups(std::span<const SpeakerSegment>(segments), 1000);
    return test_runtime().block_on(
        refine_boundaries(segments, groups, items_, labels_, audio, *engine_, reporter));
  }

  std::shared_ptr<FakeEmbedder> embedder_;
  std::shared_ptr<CampplusDiarizer> engine_;
  std::vector<SpeakerEmbeddingItem> items_;
  Labels labels_;
};

TEST_F(RefineBoundariesTest, ChangeMovesBetweenTwoProbeCentresNearTheTruth) {
  std::vector<float> s;
  append_tone_speaker(s, 500, 2600);
  append_tone_speaker(s, 2500, 1900);
  const AudioBuffer audio = *new_audio_buffer(std::move(s), 16000, 1);
  label_windows(audio, 2600, 4500);
  // The starting boundary 2250 is the midpoint of window centres 1750 and 2750, so it is 350 ms
  // before the real tone change at 2600. The stage has to move it.
  std::vector<SpeakerSegment> segments = {{0, 2250, 0}, {2250, 4500, 1}};
  RecordingReporter reporter;
  log::ScopedCapture cap;
  ASSERT_TRUE(refine(segments, audio, reporter).ok());
  // Probe centres are 1250, 1450, ..., 3250: a boundary lies halfway between two.
  EXPECT_EQ((segments[0].end_ms - 1350) % 200, 0u) << segments[0].end_ms;
  // The halfway points run 1350, 1550, ..., 3150. Within 300 ms of the truth that leaves 2350,
  // 2550 and 2750, and the unrefined 2250 would fail.
  EXPECT_NEAR(double(segments[0].end_ms), 2600.0, 300.0);
  EXPECT_EQ(segments[1].start_ms, segments[0].end_ms);
  EXPECT_EQ(segments[0].start_ms, 0u);
  EXPECT_EQ(segments[1].end_ms, 4500u);
  EXPECT_EQ(segments[0].speaker, 0u);
  EXPECT_EQ(segments[1].speaker, 1u);
  EXPECT_EQ(reporter.reports,
            (std::vector<StageProgress>{{0, 1, ProgressKind::SpeakerOrganisation}}));
  // The elapsed time varies between runs, so the message is compared by its fixed prefix: rfind
  // with position 0 returns 0 just when the text starts with it.
  const auto done = cap->matching("boundaries_refined");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(
      done[0].message.rfind(
          "[transcribe_core][speaker] boundaries_refined groups=1 probes=11 moved=1 elapsed_ms=",
          0),
      0u)
      << done[0].message;
  EXPECT_EQ(done[0].target, "kestrovale_lib::transcribe_core::speaker_diarization::campplus");
}

TEST_F(RefineBoundariesTest, GroupsThatCannotBeProbedKeepTheirTimes) {
  std::vector<float> s;
  append_tone_speaker(s, 500, 3000);
  append_tone_speaker(s, 2500, 3000);
  const AudioBuffer audio = *new_audio_buffer(std::move(s), 16000, 1);
  label_windows(audio, 3000, 6000);
  struct Case {
    const char* name;
    std::vector<SpeakerSegment> segments;
    std::size_t probes;
  } cases[] = {
      // A 100 ms probe span: the region is clamped to the two short segments,
      // so it has fewer than 73 frames and no probe is embedded.
      {"probe span under 200 ms", {{2950, 3000, 0}, {3000, 3050, 1}}, 0},
      // The region lies beyond the audio's last sample: no frames.
      {"region beyond the audio", {{7000, 8000, 0}, {8000, 9000, 1}}, 0},
  };
  for (const auto& c : cases) {
    // refine changes its argument in place, so it works on a copy and c.segments stays as the
    // expected value.
    auto segments = c.segments;
    RecordingReporter reporter;
    log::ScopedCapture cap;
    ASSERT_TRUE(refine(segments, audio, reporter).ok()) << c.name;
    EXPECT_EQ(segments, c.segments) << c.name;
    EXPECT_EQ(reporter.reports.size(), 1u) << c.name;
    // The space after moved=0 ends the number, and the probe count is likewise bounded by the text
    // around it.
    EXPECT_EQ(cap->matching(fmt::format("groups=1 probes={} moved=0 ", c.probes)).size(), 1u)
        << c.name;
  }
}

TEST_F(RefineBoundariesTest, ReporterAndProbeModelErrorsEndTheStage) {
  std::vector<float> s;
  append_tone_speaker(s, 500, 3000);
  append_tone_speaker(s, 2500, 3000);
  const AudioBuffer audio = *new_audio_buffer(std::move(s), 16000, 1);
  label_windows(audio, 3000, 6000);
  {
    std::vector<SpeakerSegment> segments = {{0, 3000, 0}, {3000, 6000, 1}};
    RecordingReporter reporter;
    // The index is 0-based, so the very first report fails. The boundary must then still be at
    // 3000.
    reporter.fail_at = 0;
    auto r = refine(segments, audio, reporter);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "stopped by reporter");
    EXPECT_EQ(segments[0].end_ms, 3000u);
  }
  {
    std::vector<SpeakerSegment> segments = {{0, 3000, 0}, {3000, 6000, 1}};
    // The embedder's run counter already includes the runs made by label_windows, so with a
    // threshold of 1 the next run fails. Setting it before label_windows would break the setup
    // instead of the probes.
    embedder_->fail_from_run_ = 1;
    RecordingReporter reporter;
    auto r = refine(segments, audio, reporter);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "scripted model failure");
  }
}

}  // namespace
}  // namespace kv::diarization
