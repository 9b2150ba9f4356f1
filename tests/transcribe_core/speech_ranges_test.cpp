// The speech-range helpers between detection, diarization and recognition, and
// the classification of a failed speech stage.
#include "transcribe_core/speech_ranges.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace kv {
namespace {

// Tests the speech-range helpers mostly through tables in which each row names the rule it covers.
// They cut audio into chunks under a size limit, share a range out between speakers, pick one
// speaker for a range, settle overlaps between ranges and drop short ones. The last tests follow
// the stage tracker, whose most recent stage decides how a failure is classified unless the error
// is marked as no speech.
AudioBuffer buffer(std::size_t samples, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
  std::vector<float> v(samples);
  // Every sample holds its own index, so the first sample of a chunk tells where it was cut. The
  // largest buffer here has 960000 samples, and a float holds whole numbers exactly up to
  // 16777216.
  for (std::size_t i = 0; i < samples; ++i) v[i] = static_cast<float>(i);
  return *new_audio_buffer(std::move(v), rate, channels);
}

TEST(SplitForAsr, ChunksOnWholeMilliseconds) {
  // The expected sizes share the total over as few chunks as the limit allows, with cuts on whole
  // milliseconds. For 400001 samples and a limit of 400000 that is two chunks: half is 200001
  // rounded up, the next multiple of 16 samples is 200016 or 12501 ms, and the range start of 1000
  // puts the cut at 13501. In stereo, samples of both channels count, so 32000 samples last 1000
  // ms.
  struct Case {
    const char* what;
    std::size_t samples;
    std::uint32_t rate;
    std::uint16_t channels;
    SpeechRange range;
    std::optional<std::size_t> limit;
    // (first sample, sample count, start_ms, end_ms) per chunk
    std::vector<std::tuple<std::size_t, std::size_t, std::uint64_t, std::uint64_t>> chunks;
  } cases[] = {
      {"no limit: one chunk", 5000, 16000, 1, {100, 412}, std::nullopt, {{0, 5000, 100, 412}}},
      {"total equal to the limit: one chunk",
       400000,
       16000,
       1,
       {0, 25000},
       400000,
       {{0, 400000, 0, 25000}}},
      {"60 s with the limit 400000: three equal chunks",
       960000,
       16000,
       1,
       {0, 60000},
       400000,
       {{0, 320000, 0, 20000}, {320000, 320000, 20000, 40000}, {640000, 320000, 40000, 60000}}},
      {"one sample over the limit: 200016 + 199985",
       400001,
       16000,
       1,
       {1000, 26000},
       400000,
       {{0, 200016, 1000, 13501}, {200016, 199985, 13501, 26000}}},
      {"stereo counts both channels",
       64000,
       16000,
       2,
       {0, 2000},
       40000,
       {{0, 32000, 0, 1000}, {32000, 32000, 1000, 2000}}},
      {"the last chunk ends at the range end even when the audio is longer",
       48000,
       16000,
       1,
       {0, 2900},
       20000,
       {{0, 16000, 0, 1000}, {16000, 16000, 1000, 2000}, {32000, 16000, 2000, 2900}}},
  };
  for (const auto& c : cases) {
    auto chunks = split_for_asr(buffer(c.samples, c.rate, c.channels), c.range, c.limit);
    ASSERT_TRUE(chunks) << c.what << ": " << chunks.error();
    ASSERT_EQ(chunks->size(), c.chunks.size()) << c.what;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto [first, count, start, end] = c.chunks[i];
      const auto& ch = (*chunks)[i];
      EXPECT_EQ(ch.audio.samples().size(), count) << c.what << " chunk " << i;
      // Together with the count, this fixes exactly which part of the source the chunk holds.
      EXPECT_EQ(ch.audio.samples().front(), static_cast<float>(first)) << c.what << " chunk " << i;
      EXPECT_EQ(ch.audio.sample_rate(), c.rate) << c.what;
      EXPECT_EQ(ch.audio.channels(), c.channels) << c.what;
      EXPECT_EQ(ch.start_ms, start) << c.what << " chunk " << i;
      EXPECT_EQ(ch.end_ms, end) << c.what << " chunk " << i;
    }
  }
}

TEST(SplitForAsr, RefusesLimitsBelowAMillisecond) {
  // At 800 Hz a millisecond is less than one sample, so no cut can fall on a whole millisecond. At
  // 16000 Hz it is 16 samples, which a limit of 15 cannot hold.
  struct Case {
    std::uint32_t rate;
    std::size_t limit;
    const char* message;
  } cases[] = {
      {800, 100, "ASR sample rate is too small for millisecond boundaries"},
      {16000, 15, "ASR input limit is too small"},
  };
  for (const auto& c : cases) {
    // 2000 samples exceed both limits, so a split is needed and the checks are reached.
    auto r = split_for_asr(buffer(2000, c.rate), {0, 100}, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // The refusal must not carry the no-speech mark, which would turn it into a NoSpeech failure.
    EXPECT_FALSE(r.error().no_speech);
  }
  // Within the limit nothing is checked.
  EXPECT_TRUE(split_for_asr(buffer(50, 800), {0, 100}, 100));
}

TEST(AlignRangeSpeakers, PiecesCoverTheRange) {
  using S = SpeakerSegment;
  using A = AlignedRange;
  // The field orders differ: a segment is start, end, speaker, while an expected piece is speaker,
  // start, end. The pieces of a row join end to end and span the whole range. Where segments of
  // two speakers overlap, the earlier one keeps the shared part: 0-2000 and 1500-4500 meet at
  // 2000, not at 1500.
  struct Case {
    const char* what;
    SpeechRange range;
    std::vector<S> segments;
    std::vector<A> expected;
  } cases[] = {
      {"a gap joins the speaker before it",
       {500, 2500},
       {{0, 1000, 0}, {1500, 3000, 1}},
       {{0, 500, 1500}, {1, 1500, 2500}}},
      {"two segments of one speaker with a gap give one piece",
       {0, 3000},
       {{0, 1000, 2}, {1500, 3000, 2}},
       {{2, 0, 3000}}},
      {"a segment inside a longer one of another speaker leaves no piece",
       {0, 4000},
       {{0, 4000, 0}, {1000, 2000, 1}},
       {{0, 0, 4000}}},
      {"a segment ending at the range start does not count",
       {1000, 2000},
       {{0, 1000, 5}, {1200, 1800, 1}},
       {{1, 1000, 2000}}},
      {"no segment touches: one piece without a speaker",
       {100, 900},
       {{1000, 2000, 0}},
       {{std::nullopt, 100, 900}}},
      {"a leading gap goes to the first segment's speaker",
       {0, 2000},
       {{500, 2000, 3}},
       {{3, 0, 2000}}},
      {"any order, touching and overlapping segments",
       {0, 6000},
       {{4000, 6000, 0}, {0, 2000, 0}, {1500, 4500, 1}},
       {{0, 0, 2000}, {1, 2000, 4500}, {0, 4500, 6000}}},
      {"a trailing rest goes to the last speaker",
       {0, 3000},
       {{0, 1000, 0}, {1000, 2000, 1}},
       {{0, 0, 1000}, {1, 1000, 3000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(align_range_speakers(c.range, c.segments), c.expected) << c.what;
  }
}

TEST(SpeakerOverlap, LargestPositiveOverlapLaterWinsTies) {
  using S = SpeakerSegment;
  // The result is the speaker number, not the index of the segment. For the range 1000-2000, the
  // segment 0-1200 shares 200 ms and 1200-3000 shares 800, so speaker 1 wins. Split at 1500, both
  // share 500 and the later list entry wins, as the row with the swapped order shows.
  struct Case {
    const char* what;
    std::vector<S> segments;
    SpeechRange range;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"largest overlap", {{0, 1200, 0}, {1200, 3000, 1}}, {1000, 2000}, 1},
      {"ties go to the later segment", {{0, 1500, 0}, {1500, 3000, 1}}, {1000, 2000}, 1},
      {"ties go to the later segment, whatever its time",
       {{1500, 3000, 1}, {0, 1500, 0}},
       {1000, 2000},
       0},
      {"ending at the range start does not count", {{0, 1000, 4}}, {1000, 2000}, std::nullopt},
      {"no segments", {}, {0, 100}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speaker_overlap(c.segments, c.range), c.expected) << c.what;
  }
}

TEST(ResolveRangeOverlaps, CutsAtASpeakerChangeOrTheMidpointAndFoldsContainedRanges) {
  using S = SpeakerSegment;
  using R = SpeechRange;
  // The ranges 0-2000 and 1500-4000 overlap in 1500-2000. A speaker change at 1600 lies inside and
  // becomes the cut; without one, the cut is the midpoint 1750. A contained range shrinks to zero
  // length at its own start instead of being removed, so the result has as many entries as the
  // input. After such a fold the container goes on: 0-5000 meets 4000-6000 and is cut at 4500.
  struct Case {
    const char* what;
    std::vector<R> ranges;
    std::vector<S> segments;
    std::vector<R> expected;
  } cases[] = {
      {"no segments: the midpoint", {{0, 2000}, {1500, 4000}}, {}, {{0, 1750}, {1750, 4000}}},
      {"a change of speaker inside the overlap",
       {{0, 2000}, {1500, 4000}},
       {{0, 1600, 0}, {1600, 4000, 1}},
       {{0, 1600}, {1600, 4000}}},
      {"a change at the overlap's end counts",
       {{0, 2000}, {1500, 4000}},
       {{0, 2000, 0}, {2000, 4000, 1}},
       {{0, 2000}, {2000, 4000}}},
      {"a change outside the overlap does not",
       {{0, 2000}, {1500, 4000}},
       {{0, 1000, 0}, {1000, 4000, 1}},
       {{0, 1750}, {1750, 4000}}},
      {"one segment is not a change",
       {{0, 2000}, {1500, 4000}},
       {{1600, 4000, 1}},
       {{0, 1750}, {1750, 4000}}},
      {"the same speaker twice is not a change",
       {{0, 2000}, {1500, 4000}},
       {{0, 1600, 2}, {1600, 4000, 2}},
       {{0, 1750}, {1750, 4000}}},
      {"the first change in list order wins",
       {{0, 3000}, {1000, 5000}},
       {{2500, 5000, 0}, {0, 1200, 1}, {1200, 2500, 0}},
       {{0, 1200}, {1200, 5000}}},
      {"a moved range is used as moved",
       {{0, 2000}, {1000, 3000}, {2200, 4000}},
       {},
       {{0, 1500}, {1500, 2600}, {2600, 4000}}},
      {"touching ranges stay", {{0, 1000}, {1000, 2000}}, {}, {{0, 1000}, {1000, 2000}}},
      {"a contained range is folded, the container kept whole",
       {{0, 5000}, {1000, 2000}},
       {},
       {{0, 5000}, {1000, 1000}}},
      {"an equal range is folded", {{0, 5000}, {0, 5000}}, {}, {{0, 5000}, {0, 0}}},
      {"after a fold the container meets the next range",
       {{0, 5000}, {1000, 2000}, {4000, 6000}},
       {},
       {{0, 4500}, {1000, 1000}, {4500, 6000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_range_overlaps(c.ranges, c.segments), c.expected) << c.what;
  }
}

TEST(FilterShortRanges, KeepsRangesOfAtLeastTheMinimum) {
  RecognizeOptions options;
  // The default is fixed here because the first expectation depends on it: 299 ms is dropped and
  // exactly 300 ms is kept.
  EXPECT_EQ(options.min_range_ms, 300u);
  std::vector<SpeechRange> ranges{{0, 299}, {1000, 1300}, {2000, 2000}, {3000, 2500}, {4000, 9000}};
  EXPECT_EQ(filter_short_ranges(ranges, options),
            (std::vector<SpeechRange>{{1000, 1300}, {4000, 9000}}));
  // Even with a minimum of zero, the empty range and the one that ends before it starts are
  // dropped. The zero-length ranges that resolve_range_overlaps leaves behind therefore go away
  // here whatever the minimum is.
  RecognizeOptions zero;
  zero.min_range_ms = 0;
  EXPECT_EQ(filter_short_ranges(ranges, zero),
            (std::vector<SpeechRange>{{0, 299}, {1000, 1300}, {4000, 9000}}));
}

TEST(SpeechStageError, KindByTheLastReportedStage) {
  // Diarization and speaker organisation share one failure kind. A row without a stage leaves the
  // tracker empty, which gives the general Inference kind.
  struct Case {
    const char* what;
    std::optional<ProgressKind> stage;
    bool no_speech;
    SpeechFailureKind kind;
  } cases[] = {
      {"nothing reported yet", std::nullopt, false, SpeechFailureKind::Inference},
      {"during detection", ProgressKind::SpeechDetection, false,
       SpeechFailureKind::SpeechDetection},
      {"during diarization", ProgressKind::Diarization, false,
       SpeechFailureKind::SpeakerDiarization},
      {"while organising speakers", ProgressKind::SpeakerOrganisation, false,
       SpeechFailureKind::SpeakerDiarization},
      {"during recognition", ProgressKind::Recognition, false, SpeechFailureKind::Recognition},
      {"the no-speech mark wins over any stage", ProgressKind::Recognition, true,
       SpeechFailureKind::NoSpeech},
      {"the no-speech mark with nothing reported", std::nullopt, true, SpeechFailureKind::NoSpeech},
  };
  for (const auto& c : cases) {
    // A new tracker for each row, since a stage left over from the row before would change the
    // result.
    StageTracker tracker;
    if (c.stage) {
      tracker.record(ProgressKind::SpeechDetection);  // an earlier stage never decides
      tracker.record(*c.stage);
    }
    SpeechStageError e =
        speech_stage_error(TranscribeCoreError("模型推理失败", c.no_speech), tracker);
    EXPECT_EQ(e.kind, c.kind) << c.what;
    // The message must come through unchanged, whichever kind was chosen.
    EXPECT_EQ(e.detail, "模型推理失败") << c.what;
  }
}

TEST(Progress, NoopAcceptsAndTrackerRemembersTheLastKind) {
  // The reporter's result is awaited through block_on, which needs a runtime; one thread of each
  // sort is enough.
  Runtime rt(RuntimeOptions{.workers = 1, .blocking_threads = 1});
  NoopProgressReporter noop;
  EXPECT_TRUE(rt.block_on(noop.report({1, 2, ProgressKind::Diarization})));
  StageTracker tracker;
  EXPECT_FALSE(tracker.last_kind());
  tracker.record(ProgressKind::SpeechDetection);
  tracker.record(ProgressKind::Recognition);
  EXPECT_EQ(tracker.last_kind(), ProgressKind::Recognition);
  // Fixes both the number and the name of each stage, so reordering or renaming the enumerators
  // fails here.
  struct Case {
    ProgressKind kind;
    int value;
    const char* name;
  } kinds[] = {{ProgressKind::SpeechDetection, 0, "SpeechDetection"},
               {ProgressKind::Diarization, 1, "Diarization"},
               {ProgressKind::SpeakerOrganisation, 2, "SpeakerOrganisation"},
               {ProgressKind::Recognition, 3, "Recognition"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(static_cast<int>(k.kind), k.value);
    EXPECT_EQ(progress_kind_name(k.kind), k.name);
  }
}

}  // namespace
}  // namespace kv
