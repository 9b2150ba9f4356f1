// The speech stages of a task run on the generated models (scripted detector,
// Paraformer, CT-Transformer, CAM++), the speaker pieces, and the task progress
// of each stage report, and the task error of a failed run. A scripted
// recogniser only where the generated models cannot produce the text (lines of
// punctuation only).
#include "task/speech_stages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "base/log.h"
#include "task/generated_engines.h"

namespace kv {
namespace {

// Records every report; fails from report number `fail_at` (1-based) on.
class RecordingReporter : public ProgressReporter {
 public:
  // The entry is stored before the count is tested, so a refused report is recorded as well: with
  // fail_at 1 the first call leaves one entry in reports and still returns the error. The body
  // never suspends, so the lock is held only for the push and the comparison.
  Task<CoreStatus> report(StageProgress p) override {
    std::lock_guard lock(mu_);
    reports.push_back(p);
    if (reports.size() >= fail_at) co_return TranscribeCoreError("task t1 not found");
    co_return CoreStatus{};
  }
  std::vector<StageProgress> reports;
  // The default is a count that the list cannot reach, so a reporter left as it is accepts each
  // report. A test that wants a failure sets this before the run starts.
  std::size_t fail_at = SIZE_MAX;

 private:
  std::mutex mu_;
};

// Blocks the test thread until the coroutine has finished. That is what lets the local options,
// and the audio and reporter passed by reference, be used inside the coroutine: none of them can
// go away while it is still running.
CoreResult<std::vector<TimedLine>> run(const model::RecognitionPipeline& e,
                                       const AudioBuffer& audio, ProgressReporter& reporter) {
  RecognizeOptions options;
  return runtime().block_on(run_speech_stages(e, audio, options, reporter));
}

// The rows fix one band per stage: detection 18 to 20, diarization 20 to 57, speaker organisation
// 57 to 58, and recognition up to 98 from 58 with diarization or from 20 without. Inside a band
// the share is rounded down: 1000 of 4000 ms without diarization is 20 + 78 / 4 = 39.5, so 39. The
// rows near UINT64_MAX need exact wide arithmetic: one below the total must give 97, where a share
// rounded to a double would be 1.0 and give 98.
TEST(StageProgressPercent, TaskProgressOfEachStage) {
  using K = ProgressKind;
  const struct {
    StageProgress p;
    bool diarization;
    int expected;
  } cases[] = {
      {{0, 1, K::SpeechDetection}, false, 18},
      {{1, 2, K::SpeechDetection}, false, 19},
      {{1, 1, K::SpeechDetection}, true, 20},
      {{0, 1, K::Diarization}, false, 20},
      {{1, 2, K::Diarization}, true, 38},
      {{5, 5, K::Diarization}, true, 57},
      {{0, 3, K::SpeakerOrganisation}, true, 57},
      {{3, 3, K::SpeakerOrganisation}, true, 58},
      {{0, 4000, K::Recognition}, true, 58},
      // Pieces of 1000, 3000 and 0 ms without diarization.
      {{0, 4000, K::Recognition}, false, 20},
      {{1000, 4000, K::Recognition}, false, 39},
      {{4000, 4000, K::Recognition}, false, 98},
      {{4000, 4000, K::Recognition}, false, 98},
      // A total of 0 gives the start value; done beyond total counts as total.
      {{0, 0, K::Recognition}, false, 20},
      {{7, 0, K::Recognition}, true, 98},
      {{9, 4, K::Recognition}, false, 98},
      {{UINT64_MAX - 1, UINT64_MAX, K::Recognition}, false, 97},
      {{UINT64_MAX / 2, UINT64_MAX, K::Diarization}, true, 38},
  };
  for (const auto& c : cases) {
    // The rows carry no label, so the trace prints the progress value to tell which one failed.
    SCOPED_TRACE(::testing::PrintToString(c.p));
    EXPECT_EQ(stage_progress_percent(c.p, c.diarization), c.expected);
  }
}

// Pieces are cut to the range and leave no part of it out. For the range 1000 to 5000 with speaker
// 0 at 0 to 2000 and speaker 1 at 3000 to 6000, the first piece starts at 1000 and runs through
// the gap to 3000, and the second ends at 5000 rather than 6000. An empty range still yields a
// piece, so each range keeps at least one.
TEST(SpeechPieces, RangesSplitBySpeakerOrWhole) {
  using S = SpeakerSegment;
  using A = AlignedRange;
  const struct {
    const char* what;
    std::vector<SpeechRange> ranges;
    std::vector<S> segments;
    std::vector<A> expected;
  } cases[] = {
      {"no segments: each range whole, no speaker",
       {{0, 1000}, {2000, 3000}},
       {},
       {{std::nullopt, 0, 1000}, {std::nullopt, 2000, 3000}}},
      {"the gap goes to the previous speaker",
       {{1000, 5000}},
       {{0, 2000, 0}, {3000, 6000, 1}},
       {{0, 1000, 3000}, {1, 3000, 5000}}},
      {"a leading gap and the tail go to the only speaker",
       {{1000, 5000}},
       {{2000, 3000, 1}},
       {{1, 1000, 5000}}},
      {"no segment overlaps: one piece without a speaker",
       {{1000, 2000}},
       {{3000, 4000, 0}},
       {{std::nullopt, 1000, 2000}}},
      {"a range folded into its predecessor stays one empty piece",
       {{0, 5000}, {1000, 1000}},
       {{0, 5000, 2}},
       {{2, 0, 5000}, {std::nullopt, 1000, 1000}}},
  };
  // The ranges in the table are raw: they pass through resolve_range_overlaps first, and the
  // expected pieces describe the result of both steps together.
  for (const auto& c : cases)
    EXPECT_EQ(speech_pieces(resolve_range_overlaps(c.ranges, c.segments), c.segments), c.expected)
        << c.what;
}

TEST(SpeechStages, DetectRecogniseAndReportWithoutDiarization) {
  const auto e = engines(false);
  // The capture has to exist before the run, since the log checks at the end read what it
  // collected.
  log::ScopedCapture cap;
  RecordingReporter reporter;
  const auto audio = tone(6000);
  // Detection is run once on its own so that the expected bounds come from the detector itself and
  // not from fixed numbers. The pipeline must then find the same range in the same audio.
  const auto detected = runtime().block_on(e.vad->detect_speech(audio));
  ASSERT_TRUE(detected);
  // The checks below rest on there being one range: the final recognition total is the length of
  // this range alone, and the log records are expected with ranges=1 and total_segments=1.
  ASSERT_EQ(detected->size(), 1u);
  const SpeechRange range = (*detected)[0];
  auto lines = run(e, audio, reporter);
  ASSERT_TRUE(lines) << lines.error().message;
  ASSERT_FALSE(lines->empty());
  for (const auto& l : *lines) {
    EXPECT_EQ(l.speaker, std::nullopt);
    EXPECT_GE(l.start_ms, range.start_ms);
    EXPECT_LE(l.end_ms, range.end_ms);
  }
  // Recognition counts the piece's milliseconds.
  EXPECT_EQ(reporter.reports.back(),
            (StageProgress{range.end_ms - range.start_ms, range.end_ms - range.start_ms,
                           ProgressKind::Recognition}));
  EXPECT_NE((*lines)[0].text.find("你好"), std::string::npos) << (*lines)[0];

  const auto& r = reporter.reports;
  ASSERT_GE(r.size(), 5u);
  EXPECT_EQ(r.front(), (StageProgress{0, 1, ProgressKind::SpeechDetection}));
  // The 0 of 1 diarization report serves as the divider: what comes before it must belong to
  // detection, and what follows it to recognition.
  const auto diar = std::find(r.begin(), r.end(), StageProgress{0, 1, ProgressKind::Diarization});
  ASSERT_NE(diar, r.end()) << "the diarization report is made without a speaker engine too";
  for (auto it = r.begin(); it != diar; ++it) EXPECT_EQ(it->kind, ProgressKind::SpeechDetection);
  // Makes sure that a report follows the divider, because the next line dereferences that
  // position.
  ASSERT_EQ(diar + 1 < r.end(), true);
  const StageProgress first_asr = *(diar + 1);
  EXPECT_EQ(first_asr.kind, ProgressKind::Recognition);
  // Recognition announces itself with nothing done but with the total already known, so a progress
  // display has a valid share from the first report on.
  EXPECT_EQ(first_asr.done, 0u);
  EXPECT_GT(first_asr.total, 0u);
  EXPECT_EQ(r.back().kind, ProgressKind::Recognition);
  EXPECT_EQ(r.back().done, r.back().total);

  EXPECT_EQ(
      cap->matching("[transcribe_core][stage] vad_complete ranges=1 audio_duration_ms=6000").size(),
      1u);
  // Without a speaker engine the log says that diarization was skipped, even though its progress
  // report was made.
  EXPECT_EQ(cap->matching("[transcribe_core][stage] speaker_diarize_skipped ranges=1").size(), 1u);
  // With no speaker segments the one raw range comes through alignment as one piece. The pattern
  // stops at elapsed_ms= because the time differs from run to run.
  EXPECT_EQ(cap->matching("[transcribe_core][stage] speaker_align_done aligned_ranges=1 "
                          "raw_ranges=1 speaker_segments=0 elapsed_ms=")
                .size(),
            1u);
  EXPECT_EQ(cap->matching("[transcribe_core][segment] first_asr_start total_segments=1 "
                          "range_start_ms=")
                .size(),
            1u);
  const auto ready = cap->matching("[transcribe_core][stage] first_asr_ready total_segments=1 ");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].target, "kestrovale_lib::transcribe_core");
}

TEST(SpeechStages, DiarizationLabelsThePieces) {
  const auto e = engines(true);
  log::ScopedCapture cap;
  RecordingReporter reporter;
  auto lines = run(e, tone(6000), reporter);
  ASSERT_TRUE(lines) << lines.error().message;
  // The expected speaker is an optional holding 0, which differs from an empty optional: speaker
  // numbers start at 0, and a line without a speaker would fail here.
  for (const auto& l : *lines) EXPECT_EQ(l.speaker, std::optional<std::size_t>(0));
  // Gathers over the whole list, since the test asks only that the organising stage was reported
  // at some point, not where or how often.
  bool organised = false;
  for (const auto& p : reporter.reports) organised |= p.kind == ProgressKind::SpeakerOrganisation;
  EXPECT_TRUE(organised);
  EXPECT_EQ(cap->matching("[transcribe_core][stage] speaker_diarize_start ranges=1 "
                          "audio_duration_ms=6000")
                .size(),
            1u);
  EXPECT_EQ(cap->matching("[transcribe_core][stage] speaker_audio_ready sample_rate=16000 "
                          "channels=1 elapsed_ms=")
                .size(),
            1u);
  EXPECT_EQ(cap->matching("[transcribe_core][stage] speaker_diarize_done speaker_segments=").size(),
            1u);
}

TEST(SpeechStages, Failures) {
  auto e = engines(false);
  {
    RecordingReporter reporter;
    // The buffer itself may be created without samples. The refusal comes from the stages, and it
    // comes before the first progress report, so the list stays empty.
    const auto empty = *new_audio_buffer({}, 16000, 1);
    auto r = run(e, empty, reporter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TranscribeCoreError("audio buffer is empty"));
    EXPECT_TRUE(reporter.reports.empty());
  }
  {
    // The scripted speech starts at 1.0 s: 0.9 s of audio hold none.
    RecordingReporter reporter;
    auto r = run(e, tone(900), reporter);
    ASSERT_FALSE(r);
    // The second argument is the no-speech mark, which task_state_check turns into code 409006
    // whatever the stage.
    EXPECT_EQ(r.error(), TranscribeCoreError("no speech segments detected", true));
  }
  {
    // A failing report ends the run with the reporter's own error.
    RecordingReporter reporter;
    reporter.fail_at = 1;
    auto r = run(e, tone(6000), reporter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TranscribeCoreError("task t1 not found"));
    // One entry means that the run stopped at the refused report and did not go on to announce
    // further progress.
    EXPECT_EQ(reporter.reports.size(), 1u);
  }
  {
    // Lines of punctuation only are no transcript.
    auto marks = e;
    marks.asr = std::make_shared<FixedAsr>("。");
    RecordingReporter reporter;
    auto r = run(marks, tone(6000), reporter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TranscribeCoreError("all speech segments produced empty results"));
    // The last report shows that recognition was reached, so the error is about its empty results
    // and not about an earlier stage.
    EXPECT_EQ(reporter.reports.back().kind, ProgressKind::Recognition);
  }
}

// The stage recorded last picks the code, and the no-speech mark overrides it. The codes 409009
// and 409010 share one message, so only the code tells a failed recognition from a failure before
// any report.
TEST(TaskStateCheck, ErrorsByTheLastReportedStage) {
  struct Case {
    const char* what;
    std::optional<ProgressKind> stage;
    bool no_speech;
    const char* code;
    const char* message;
  } cases[] = {
      {"nothing reported yet", std::nullopt, false, "409010", "语音识别失败"},
      {"during detection", ProgressKind::SpeechDetection, false, "409007", "语音检测失败"},
      {"during diarization", ProgressKind::Diarization, false, "409008", "说话人区分失败"},
      {"while organising speakers", ProgressKind::SpeakerOrganisation, false, "409008",
       "说话人区分失败"},
      {"during recognition", ProgressKind::Recognition, false, "409009", "语音识别失败"},
      {"the no-speech mark wins over any stage", ProgressKind::Recognition, true, "409006",
       "没有检测到人声"},
  };
  for (const auto& c : cases) {
    StageTracker tracker;
    // An empty stage leaves the tracker untouched, which is the state of a run that failed before
    // its first report.
    if (c.stage) tracker.record(*c.stage);
    CodedError e = task_state_check(TranscribeCoreError("模型推理失败", c.no_speech), tracker);
    EXPECT_EQ(e.code(), c.code) << c.what;
    EXPECT_EQ(e.message(), c.message) << c.what;
    // The no-speech error carries no detail, so its debug form is the bare name. The others must
    // keep the original error text there, because the message shown to the user leaves it out.
    if (c.no_speech) {
      EXPECT_EQ(e.debug(), "NoSpeech") << c.what;
    } else {
      EXPECT_NE(e.debug().find("模型推理失败"), std::string::npos) << c.what << ": " << e.debug();
    }
  }
}

}  // namespace
}  // namespace kv
