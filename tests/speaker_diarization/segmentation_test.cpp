/*
 * Checks how speech ranges become embedding windows, how window samples are cut from audio, and
 * how labelled windows turn back into speaker segments. Ranges are first padded and clamped to the
 * audio, then sorted, merged and split into overlapping windows. Each window is brought to a fixed
 * sample count or dropped. The last tests cover the probes used in refinement: their centre times,
 * and the feature slices cut for them from one region.
 */
#include "transcribe_core/speaker_diarization/segmentation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "transcribe_core/feature_processor.h"

namespace kv::diarization {
namespace {

using W = EmbeddingWindow;

// Runs padding and window building with the default configuration. The audio length of 1,000,000
// ms lies far beyond the ranges used here, so clamping to the audio plays no part.
std::vector<W> windows_of(std::vector<SpeechRange> ranges) {
  const SpeakerDiarizationConfig c;
  return build_embedding_windows(pad_speech_ranges(ranges, c.range_padding_ms, 1'000'000),
                                 c.range_merge_gap_ms, c.window_ms, c.hop_ms, c.min_window_ms);
}

TEST(EmbeddingWindows, DefaultExamples) {
  struct Case {
    const char* name;
    std::vector<SpeechRange> ranges;
    // Windows start every 1000 ms and the last one is cut at the range end, then dropped if
    // shorter than 750 ms. For 3600 ms the piece [3000, 3600] has 600 ms and goes; for 4200 ms the
    // piece [3000, 4200] has 1200 ms and stays.
    std::vector<W> expected;
  } cases[] = {
      {"600 ms gives none", {{1000, 1600}}, {}},
      {"750 ms gives one", {{1000, 1750}}, {{1000, 1750}}},
      {"1500 ms gives one", {{0, 1500}}, {{0, 1500}}},
      {"touching ranges merge", {{0, 1000}, {1000, 2000}}, {{0, 1500}, {1000, 2000}}},
      {"3600 ms gives three", {{0, 3600}}, {{0, 1500}, {1000, 2500}, {2000, 3500}}},
      {"4200 ms gives four", {{0, 4200}}, {{0, 1500}, {1000, 2500}, {2000, 3500}, {3000, 4200}}},
      {"sorted by start, gaps keep ranges apart",
       {{5000, 6000}, {0, 800}},
       {{0, 800}, {5000, 6000}}},
      {"empty and reversed ranges are skipped", {{500, 500}, {900, 100}}, {}},
      {"a contained range does not shorten",
       {{0, 3000}, {500, 1000}},
       {{0, 1500}, {1000, 2500}, {2000, 3000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_of(c.ranges), c.expected) << c.name;
}

TEST(EmbeddingWindows, PaddingClampsToTheAudioAndMergeGapJoins) {
  // With 200 ms of padding, 100 goes down to 0 and 2000 goes up to 2200, cut to the audio's 2100.
  // The padded ranges overlap between 1000 and 1100 and stay separate, since merging belongs to
  // the window builder. The empty range gives nothing.
  const std::vector<SpeechRange> ranges = {{100, 900}, {1200, 2000}, {3000, 3000}};
  const auto padded = pad_speech_ranges(ranges, 200, 2100);
  EXPECT_EQ(padded, (std::vector<SpeechRange>{{0, 1100}, {1000, 2100}}));
  // Both ends would wrap around in unsigned arithmetic: 5 - 10 must stop at 0, and UINT64_MAX - 1
  // + 10 at UINT64_MAX.
  const auto saturating =
      pad_speech_ranges(std::vector<SpeechRange>{{5, UINT64_MAX - 1}}, 10, UINT64_MAX);
  EXPECT_EQ(saturating, (std::vector<SpeechRange>{{0, UINT64_MAX}}));
  EXPECT_TRUE(pad_speech_ranges(std::vector<SpeechRange>{{3000, 4000}}, 0, 2000).empty());
  // Joined within a 300 ms gap: [0, 800] and [1100, 2000] become [0, 2000].
  EXPECT_EQ(build_embedding_windows({{1100, 2000}, {0, 800}}, 300, 1500, 1000, 750),
            (std::vector<W>{{0, 1500}, {1000, 2000}}));
}

TEST(WindowSamples, SizeIsTheCeilingOfRateTimesLength) {
  EXPECT_EQ(embedding_window_samples(16000, 1500), 24000u);
  EXPECT_EQ(embedding_window_samples(16000, 1), 16u);
  EXPECT_EQ(embedding_window_samples(44100, 1), 45u);  // 44.1 rounds up
}

AudioBuffer ramp_audio(std::size_t samples) {
  std::vector<float> v(samples);
  // The offset of 0.01 keeps the samples above the silence limit used below. The ramp repeats
  // after 97 samples, and 19200 is not a multiple of 97, so the repeated tail cannot match the
  // window's start by the ramp's own period.
  for (std::size_t i = 0; i < samples; ++i) v[i] = 0.01f + 0.001f * static_cast<float>(i % 97);
  return *new_audio_buffer(std::move(v), 16000, 1);
}

TEST(WindowSamples, ShortLastWindowRepeatsFromItsStart) {
  // The audio has 67200 samples and the window begins at 48000, so 19200 are available. The
  // missing 4800 are filled from the window's first samples.
  const AudioBuffer audio = ramp_audio(16 * 4200);
  const auto w = prepare_window_samples(audio, {3000, 4200}, 0.0001f, 24000);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->lengthened);
  ASSERT_EQ(w->samples.size(), 24000u);
  for (std::size_t j = 0; j < 4800; ++j) ASSERT_EQ(w->samples[19200 + j], w->samples[j]) << j;
  EXPECT_EQ(w->samples[0], audio.samples()[48000]);
  EXPECT_EQ(w->samples[19199], audio.samples()[67199]);

  const auto full = prepare_window_samples(audio, {1000, 2500}, 0.0001f, 24000);
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->lengthened);
  EXPECT_EQ(full->samples.size(), 24000u);
}

TEST(WindowSamples, Drops) {
  struct Case {
    const char* name;
    std::size_t audio_samples;
    W window;
    bool silent;
    // The start of 999 ms is sample 15984. Audio of 15990 samples leaves 6, too few to keep, while
    // 16000 leaves exactly 16, which is enough and is then repeated up to 24000.
    bool kept;
  } cases[] = {
      {"wholly beyond the audio", 16000, {2000, 3500}, false, false},
      {"fewer than 16 samples", 15990, {999, 2000}, false, false},  // 15984 .. 15990
      {"exactly 16 samples", 16000, {999, 2000}, false, true},
      {"digital silence", 32000, {0, 1500}, true, false},
  };
  for (const auto& c : cases) {
    std::vector<float> v(c.audio_samples, c.silent ? 0.0f : 0.3f);
    const AudioBuffer audio = *new_audio_buffer(std::move(v), 16000, 1);
    const auto w = prepare_window_samples(audio, c.window, 0.0001f, 24000);
    EXPECT_EQ(w.has_value(), c.kept) << c.name;
    if (w) {
      EXPECT_EQ(w->samples.size(), 24000u) << c.name;
    }
  }
  // A quiet window just below and just above the limit; a NaN sample keeps it.
  for (auto [level, kept] : {std::pair{0.00009f, false}, std::pair{0.00011f, true},
                             std::pair{std::numeric_limits<float>::quiet_NaN(), true}}) {
    std::vector<float> v(24000, level);
    const AudioBuffer audio = *new_audio_buffer(std::move(v), 16000, 1);
    EXPECT_EQ(prepare_window_samples(audio, {0, 1500}, 0.0001f, 24000).has_value(), kept) << level;
  }
}

// Each item carries the same one-value embedding, so the expected segments depend on times and
// labels alone.
std::vector<SpeakerEmbeddingItem> items_on(const std::vector<W>& windows) {
  std::vector<SpeakerEmbeddingItem> items;
  for (const W& w : windows) items.push_back({w.start_ms, w.end_ms, {1.0f}});
  return items;
}

TEST(SegmentsFromLabels, TrimBetweenCentresThenMerge) {
  const std::vector<W> w4200 = {{0, 1500}, {1000, 2500}, {2000, 3500}, {3000, 4200}};
  const std::vector<W> w4500 = {{0, 1500}, {1000, 2500}, {2000, 3500}, {3000, 4500}};
  struct Case {
    const char* name;
    std::vector<W> windows;
    std::vector<std::size_t> labels;
    std::uint64_t gap;
    // Overlapping neighbours are cut at the midpoint of their centres. In w4200 the shorter last
    // window has centre 3600, so its cut against 2750 is at 3175, not 3250. Pieces of one speaker
    // join when the gap is at most the given value: 3000 - 1500 = 1500 still joins.
    std::vector<SpeakerSegment> expected;
  } cases[] = {
      {"one speaker merges", w4200, {0, 0, 0, 0}, 0, {{0, 4200, 0}}},
      {"alternating keeps the trimmed pieces",
       w4200,
       {0, 1, 0, 1},
       0,
       {{0, 1250, 0}, {1250, 2250, 1}, {2250, 3175, 0}, {3175, 4200, 1}}},
      {"two speakers", w4500, {0, 0, 1, 1}, 0, {{0, 2250, 0}, {2250, 4500, 1}}},
      {"separate ranges are no neighbours",
       {{0, 1500}, {3000, 4500}},
       {0, 0},
       0,
       {{0, 1500, 0}, {3000, 4500, 0}}},
      {"a merge gap joins them", {{0, 1500}, {3000, 4500}}, {0, 0}, 1500, {{0, 4500, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segments_from_labels(items_on(c.windows), c.labels, c.gap), c.expected) << c.name;
  }
}

TEST(ProbePositions, EveryTwoHundredMsIncludingTheEnd) {
  const auto p = probe_positions(1250, 3250);
  // 2000 ms in steps of 200 gives 10 steps, and so 11 probes with both ends included.
  ASSERT_EQ(p.size(), 11u);
  EXPECT_EQ(p.front(), 1250u);
  EXPECT_EQ(p[1], 1450u);
  EXPECT_EQ(p.back(), 3250u);
  EXPECT_EQ(probe_positions(500, 650), (std::vector<std::uint64_t>{500}));
  EXPECT_EQ(probe_positions(7, 7), (std::vector<std::uint64_t>{7}));
  // Adding 200 to this start would overflow, so the stepping has to stop after the first position
  // instead of wrapping to a small time.
  EXPECT_EQ(probe_positions(UINT64_MAX - 100, UINT64_MAX),
            (std::vector<std::uint64_t>{UINT64_MAX - 100}));
}

TEST(ProbeFeatures, SlicesStartBeforeTheCentreAndSlideBackAtTheEnd) {
  FeatureMatrix region(150, 3);
  for (std::size_t r = 0; r < 150; ++r) {
    // The rows grow with the square of their index on purpose. On a straight ramp, slices from
    // different starts would be identical once the mean is removed, and a wrong first row would go
    // unnoticed.
    for (std::size_t c = 0; c < 3; ++c) region.at(r, c) = float(r * r) * 0.01f + float(c);
  }
  const std::uint64_t centres[] = {1250, 1850, 3250};
  const std::size_t first_rows[] = {0, 60, 77};  // offsets 0, 600 ms and 2000 ms (capped at 77)
  // The region starts at 875 ms and a slice starts 375 ms before its centre, so 1250 gives row 0
  // and 1850 gives row 60 at 10 ms per row. For 3250 the offset would be row 200, but 150 - 73 =
  // 77 is the last start that fits.
  const auto probes = probe_features(region, 875, centres);
  ASSERT_EQ(probes.size(), 3u);
  for (std::size_t p = 0; p < 3; ++p) {
    const std::size_t first = first_rows[p];
    FeatureMatrix expected(73, 3);
    std::copy(region.data.begin() + first * 3, region.data.begin() + (first + 73) * 3,
              expected.data.begin());
    // The mean is taken over the slice itself, not over the region. The data is compared for exact
    // equality.
    subtract_mean(expected);
    EXPECT_EQ(probes[p].rows, 73u);
    EXPECT_EQ(probes[p].cols, 3u);
    EXPECT_EQ(probes[p].data, expected.data) << centres[p];
  }
  // One row fewer than a slice needs, so no probe can be cut, whatever the centres are.
  FeatureMatrix small(72, 3);
  EXPECT_TRUE(probe_features(small, 0, centres).empty());
}

}  // namespace
}  // namespace kv::diarization
