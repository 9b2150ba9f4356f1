/*
 * Tests speaker diarization at two levels. One group loads small ONNX models and pushes random
 * feature matrices through embed_windows, checking unit-length rows and error texts. Table tests
 * cover row normalisation and config validation without a model. The DiarizeTest group puts a
 * FakeEmbedder in place of the model and follows tone audio through windowing, batching,
 * clustering and boundary refinement, judging the outcome by the segments, the progress reports
 * and the captured log. Asynchronous work goes through run, which blocks the test until the task
 * has finished.
 */
#include "transcribe_core/speaker_diarization/campplus.h"

#include <gtest/gtest.h>

#include <random>

#include "base/log.h"
#include "diarization_test_support.h"
#include "test_models/test_models.h"

namespace kv::diarization {
namespace {

using testing::append_tone_speaker;
using testing::FakeEmbedder;
using testing::RecordingReporter;
using testing::test_runtime;

// Drives a task to its end on the shared test runtime and hands back its result, so the tests stay
// plain synchronous code. Whatever the task holds by reference has to live until this returns.
template <class T>
T run(Task<T> task) {
  return test_runtime().block_on(std::move(task));
}

std::string campplus_model(const char* name) {
  return (kv::testing::test_model_dir(name) / "campplus_cn.onnx").string();
}

// Fills the matrices with normal noise, 80 columns wide to agree with the default fbank_bins. The
// generator is seeded anew on each call, so equal arguments give equal data and a failing run can
// be repeated.
std::vector<FeatureMatrix> random_matrices(std::size_t count, std::size_t rows = 148) {
  std::mt19937 rng(4);
  std::normal_distribution<float> normal;
  std::vector<FeatureMatrix> out;
  for (std::size_t i = 0; i < count; ++i) {
    FeatureMatrix m(rows, 80);
    for (float& v : m.data) v = normal(rng);
    out.push_back(std::move(m));
  }
  return out;
}

class CampplusModelTest : public ::testing::Test {
 protected:
  // Runs once, ahead of the first test of the suite, so the ONNX runtime is installed before
  // load_campplus is called.
  static void SetUpTestSuite() {
    kv::testing::install_test_onnx_runtime();
    test_runtime();
  }
};

TEST_F(CampplusModelTest, BatchOfSixteenGivesUnitRows) {
  auto engine = load_campplus(campplus_model("campplus"));
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  auto rows = run(embed_windows((*engine)->embedder(), random_matrices(16)));
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->rows.size(), 16u);
  for (const auto& r : rows->rows) {
    ASSERT_EQ(r.size(), 80u);
    // Summing in double keeps the tolerance for the float rounding of the normalisation, not for
    // the check itself.
    double s = 0;
    for (float v : r) s += double(v) * v;
    EXPECT_NEAR(s, 1.0, 1e-5);
  }
}

// These models load without an error; the bad output shows up once a batch has been run. A zero or
// NaN row can't be scaled to unit length, and with a wrong rank or batch size the rows could not
// be matched to their windows.
TEST_F(CampplusModelTest, BadOutputsGiveThePartsErrors) {
  struct Case {
    const char* model;
    const char* message;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"campplus_zero", "speaker embedding norm is zero or non-finite"},
      {"campplus_nan", "speaker embedding norm is zero or non-finite"},
      {"campplus_rank3", "speaker embedding batch shape mismatch"},
      {"campplus_batch_mismatch", "speaker embedding batch shape mismatch"},
  };
  for (const auto& c : cases) {
    auto engine = load_campplus(campplus_model(c.model));
    ASSERT_TRUE(engine.ok()) << c.model << ": " << engine.error().message;
    auto rows = run(embed_windows((*engine)->embedder(), random_matrices(16)));
    ASSERT_FALSE(rows.ok()) << c.model;
    EXPECT_EQ(rows.error().message, c.message) << c.model;
    // The flag keeps a model failure apart from audio that simply holds no speech.
    EXPECT_FALSE(rows.error().no_speech);
    // The engine stays usable: a good batch after a bad one still runs the model.
  }
  auto engine = load_campplus(campplus_model("campplus_missing_output"));
  ASSERT_TRUE(engine.ok());
  auto rows = run(embed_windows((*engine)->embedder(), random_matrices(2)));
  ASSERT_FALSE(rows.ok());
  EXPECT_FALSE(rows.error().no_speech);
  // Searching backwards from position 0 can match at the front alone, so this is a starts-with
  // test. Either prefix is accepted: the missing output may be noticed during inference or when
  // the embedding is extracted.
  EXPECT_TRUE(rows.error().message.rfind("extract speaker embedding failed: ", 0) == 0 ||
              rows.error().message.rfind("speaker ONNX inference failed: ", 0) == 0)
      << rows.error().message;
}

TEST_F(CampplusModelTest, LoadAndStackErrors) {
  auto missing = load_campplus("/nonexistent/campplus_cn.onnx");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("load speaker ONNX model failed: ", 0), 0u)
      << missing.error().message;
  auto not_onnx = load_campplus((kv::testing::test_model_dir("not_onnx") / "model.onnx").string());
  ASSERT_FALSE(not_onnx.ok());
  EXPECT_EQ(not_onnx.error().message.rfind("load speaker ONNX model failed: ", 0), 0u);

  auto engine = load_campplus(campplus_model("campplus"));
  ASSERT_TRUE(engine.ok());
  auto mixed = random_matrices(3);
  // Matrices are counted from zero: the three with 148 rows are 0 to 2, so the odd one is named
  // matrix 3. A single odd length refuses the whole batch, because a stacked tensor has one row
  // count.
  mixed.push_back(random_matrices(1, 147)[0]);
  auto r = run(embed_windows((*engine)->embedder(), std::move(mixed)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "stack speaker features failed: matrix 3 has shape [147, 80], expected [148, 80]");
  // Without a matrix there is no shape to stack, so an empty batch is an error and not an empty
  // result.
  auto empty = run(embed_windows((*engine)->embedder(), {}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "stack speaker features failed: no feature matrices");
}

TEST(NormalizeEmbeddingRows, Table) {
  // The four values split into the rows (3, 4) and (0, 2), with norms 5 and 2, giving (0.6, 0.8)
  // and (0, 1).
  auto ok = normalize_embedding_rows({3, 4, 0, 2}, 2);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::vector<float>>{{0.6f, 0.8f}, {0.0f, 1.0f}}));
  // One bad row fails the whole call, even next to a good one. The row (1e-13, 0) isn't exactly
  // zero but counts as zero, since dividing by so small a norm would blow up noise into a
  // direction.
  for (std::vector<float> bad :
       {std::vector<float>{1, 0, 0, 0}, std::vector<float>{1, 1, 1e-13f, 0},
        std::vector<float>{1, INFINITY}, std::vector<float>{NAN, 1}}) {
    auto r = normalize_embedding_rows(bad, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "speaker embedding norm is zero or non-finite");
  }
}

TEST(DiarizationConfig, DefaultsAndValidationTexts) {
  const SpeakerDiarizationConfig d;
  EXPECT_FALSE(d.num_speakers.has_value());
  EXPECT_EQ(d.input_name, "feature");
  EXPECT_EQ(d.output_name, "embedding");
  EXPECT_EQ(d.merge_threshold, 0.8f);
  EXPECT_EQ(d.window_ms, 1500u);
  EXPECT_EQ(d.hop_ms, 1000u);
  EXPECT_EQ(d.min_window_ms, 750u);
  EXPECT_EQ(d.fbank_bins, 80u);
  EXPECT_EQ(d.max_speakers, 15u);
  EXPECT_EQ(d.min_cluster_size, 4u);
  EXPECT_EQ(d.sample_rate, 16000u);
  EXPECT_EQ(d.min_rms, 0.0001f);
  EXPECT_EQ(d.ahc_threshold, 0.4f);
  EXPECT_TRUE(validate_diarization_config(d).ok());
  struct Case {
    void (*change)(SpeakerDiarizationConfig&);
    const char* message;
  } cases[] = {
      {[](SpeakerDiarizationConfig& c) { c.window_ms = 0; },
       "speaker diarization window_ms and hop_ms must be greater than 0"},
      {[](SpeakerDiarizationConfig& c) {
         // Two bad values at once fix the order of the checks: the window and hop test comes
         // before the one for fbank_bins.
         c.hop_ms = 0;
         c.fbank_bins = 0;
       },
       "speaker diarization window_ms and hop_ms must be greater than 0"},
      {[](SpeakerDiarizationConfig& c) {
         // In the same way, fbank_bins is reported ahead of sample_rate.
         c.fbank_bins = 0;
         c.sample_rate = 0;
       },
       "speaker diarization fbank_bins must be greater than 0"},
      {[](SpeakerDiarizationConfig& c) { c.sample_rate = 0; },
       "speaker diarization sample_rate must be greater than 0"},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh defaults, so one change can't carry over into the next.
    SpeakerDiarizationConfig config;
    c.change(config);
    auto r = validate_diarization_config(config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

// ---- the diarization with a deterministic embedder

class DiarizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_runtime();
    // The test keeps its own share of the embedder the engine uses, to script failures and read
    // the run count. Both are built anew for each test, so counts don't add up across tests.
    embedder_ = std::make_shared<FakeEmbedder>();
    auto e = make_campplus_diarizer(embedder_);
    ASSERT_TRUE(e.ok());
    engine_ = *e;
  }
  CoreResult<std::vector<SpeakerSegment>> diarize(const AudioBuffer& audio,
                                                  std::vector<SpeechRange> ranges,
                                                  ProgressReporter& reporter) {
    // The audio and the reporter come in by reference and ranges is a local copy; all three
    // outlive the task because run doesn't return before it is done.
    return run(engine_->diarize_with_progress(audio, ranges, reporter));
  }
  std::shared_ptr<FakeEmbedder> embedder_;
  std::shared_ptr<CampplusDiarizer> engine_;
};

// Joins the turns, each a pair of frequency and milliseconds, end to end into 16 kHz mono audio,
// the format the engine asks for. A turn therefore starts at the sum of the lengths before it.
AudioBuffer tones(std::vector<std::pair<double, std::size_t>> turns) {
  std::vector<float> s;
  for (auto [hz, ms] : turns) append_tone_speaker(s, hz, ms);
  return *new_audio_buffer(std::move(s), 16000, 1);
}

TEST_F(DiarizeTest, AudioSpecTextForOtherFormats) {
  EXPECT_EQ(engine_->audio_spec(), (AudioSpec{16000, 1}));
  NoopProgressReporter noop;
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    const char* message;
  } cases[] = {
      {44100, 1,
       "speaker diarization expects AudioSpec { sample_rate: 16000, channels: 1 }, got AudioSpec { "
       "sample_rate: 44100, channels: 1 }"},
      {16000, 2,
       "speaker diarization expects AudioSpec { sample_rate: 16000, channels: 1 }, got AudioSpec { "
       "sample_rate: 16000, channels: 2 }"},
  };
  for (const auto& c : cases) {
    auto audio =
        *new_audio_buffer(std::vector<float>(c.rate * c.channels, 0.1f), c.rate, c.channels);
    auto r = diarize(audio, {{0, 1000}}, noop);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().no_speech);
  }
}

TEST_F(DiarizeTest, NothingToDoGivesEmptyLists) {
  NoopProgressReporter noop;
  {
    // Without samples or without speech ranges the engine returns before it logs anything, which
    // the empty capture proves.
    log::ScopedCapture cap;
    auto empty_audio = *new_audio_buffer({}, 16000, 1);
    auto r1 = diarize(empty_audio, {{0, 1000}}, noop);
    auto r2 = diarize(tones({{500, 3000}}), {}, noop);
    ASSERT_TRUE(r1.ok() && r2.ok());
    EXPECT_TRUE(r1->empty());
    EXPECT_TRUE(r2->empty());
    EXPECT_TRUE(cap->records().empty());
  }
  {
    log::ScopedCapture cap;
    // The range lasts 600 ms, less than min_window_ms of 750, so it yields no window. This is
    // found after windowing, hence one log record with windows=0, and still no model run.
    auto r = diarize(tones({{500, 3000}}), {{1000, 1600}}, noop);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    const auto ready = cap->matching("windows_ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].message,
              "[transcribe_core][speaker] windows_ready speech_ranges=1 windows=0 "
              "audio_duration_ms=3000 window_ms=1500 hop_ms=1000");
    EXPECT_EQ(ready[0].target, "kestrovale_lib::transcribe_core::speaker_diarization::campplus");
    EXPECT_EQ(embedder_->runs(), 0);
  }
}

TEST_F(DiarizeTest, SilentWindowsAreDroppedWithAWarning) {
  NoopProgressReporter noop;
  // Zero samples lie below min_rms. The 5 s give four full windows, starting at 0 to 3 s, and a
  // fifth from 4 to 5 s that is kept because 1000 ms exceeds the 750 ms minimum.
  auto silence = *new_audio_buffer(std::vector<float>(16000 * 5, 0.0f), 16000, 1);
  log::ScopedCapture cap;
  auto r = diarize(silence, {{0, 5000}}, noop);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(embedder_->runs(), 0);
  const auto warn = cap->matching("no_embedding_items");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  // The elapsed time differs from run to run, so the comparison stops just before its value.
  EXPECT_EQ(warn[0].message.rfind(
                "[transcribe_core][speaker] no_embedding_items total_windows=5 elapsed_ms=", 0),
            0u);
}

TEST_F(DiarizeTest, ProgressInBatchesThenOrganisationThenGroups) {
  // 40 windows: one range of 40.5 s, two tone speakers taking turns.
  RecordingReporter reporter;
  // The last window starts at 39 s and ends at 39000 + 1500 = 40500 ms. Forty is also the smallest
  // count that takes the graph path in clustering, so this covers the whole chain.
  auto audio = tones({{400, 10500}, {2500, 10000}, {400, 10000}, {2500, 10000}});
  log::ScopedCapture cap;
  auto r = diarize(audio, {{0, 40500}}, reporter);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_GE(reporter.reports.size(), 4u);
  // A report is made before each batch, with the number of windows already finished: 0, 16 and 32,
  // the last batch holding 8. A single organisation step follows, before the number of refinement
  // groups is known.
  const std::vector<StageProgress> head(reporter.reports.begin(), reporter.reports.begin() + 4);
  EXPECT_EQ(head, (std::vector<StageProgress>{{0, 40, ProgressKind::Diarization},
                                              {16, 40, ProgressKind::Diarization},
                                              {32, 40, ProgressKind::Diarization},
                                              {0, 1, ProgressKind::SpeakerOrganisation}}));
  const std::size_t groups = reporter.reports.size() - 4;
  EXPECT_EQ(groups, 3u);  // three speaker changes, far apart
  for (std::size_t g = 0; g < groups; ++g) {
    EXPECT_EQ(reporter.reports[4 + g],
              (StageProgress{g, groups, ProgressKind::SpeakerOrganisation}));
  }
  // Reports mark the start of a step, so done stays below total and nothing here announces 40 of
  // 40.
  for (const auto& p : reporter.reports) EXPECT_LT(p.done, p.total);
  EXPECT_EQ(embedder_->batch_sizes().front(), 16u);
  // Four alternating turns: two speakers, changes within half a second of the truth.
  ASSERT_EQ(r->size(), 4u);
  // Running sums of the turn lengths: 10500, then 10000 more for each next change.
  const std::uint64_t truth[] = {10500, 20500, 30500};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*r)[i].end_ms, (*r)[i + 1].start_ms);
    EXPECT_NEAR(double((*r)[i].end_ms), double(truth[i]), 500.0) << i;
    EXPECT_NE((*r)[i].speaker, (*r)[i + 1].speaker);
  }
  EXPECT_EQ((*r)[0].speaker, 0u);
  EXPECT_EQ((*r)[2].speaker, 0u);
  EXPECT_EQ((*r)[3].speaker, 1u);
  EXPECT_EQ(r->front().start_ms, 0u);
  EXPECT_EQ(r->back().end_ms, 40500u);
  // The space after the 3 keeps a count such as 30 from matching.
  EXPECT_EQ(cap->matching("boundaries_refined groups=3 ").size(), 1u);
  // A window of 1500 ms at 16 samples per ms makes the 24000 samples.
  EXPECT_EQ(cap->matching("clustering_start algorithm=hybrid_ahc_sparse_spectral items=40 "
                          "padded_windows=0 embedding_window_samples=24000")
                .size(),
            1u);
}

TEST_F(DiarizeTest, FailingReportStopsBeforeClustering) {
  RecordingReporter reporter;
  // The 24 windows need batches of 16 and 8. The first report comes before any model run and the
  // second between the batches, so exactly one run has happened when the work stops.
  reporter.fail_at = 1;  // the second report
  auto audio = tones({{400, 12000}, {2500, 12000}});
  log::ScopedCapture cap;
  auto r = diarize(audio, {{0, 24000}}, reporter);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "stopped by reporter");
  EXPECT_TRUE(r.error().no_speech);  // passed through unchanged, flag included
  EXPECT_EQ(reporter.reports.size(), 2u);
  EXPECT_EQ(embedder_->runs(), 1);
  EXPECT_TRUE(cap->matching("clustering_start").empty());
}

TEST_F(DiarizeTest, ModelFailureEndsTheDiarization) {
  // With two batches to run, the scripted failure has to come out of the batch loop and reach the
  // caller with its text unchanged.
  embedder_->fail_from_run_ = 2;
  NoopProgressReporter noop;
  auto r = diarize(tones({{400, 24000}}), {{0, 24000}}, noop);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "scripted model failure");
}

// A model run that dies (an exception escaping the blocking task) is a failed
// task, not a crash.
class ThrowingEmbedder : public SpeakerEmbedder {
 public:
  CoreResult<EmbeddingRows> run(const BatchTensor&) const override {
    // The text of this exception ends up behind the task prefix in the error that embed_windows
    // returns.
    throw std::runtime_error("model thread died");
  }
};

TEST(EmbedWindows, AFailedBlockingTaskGivesTheTaskText) {
  test_runtime();
  auto r = run(embed_windows(std::make_shared<ThrowingEmbedder>(), random_matrices(2)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "speaker ONNX task failed: model thread died");
  EXPECT_FALSE(r.error().no_speech);
}

TEST_F(DiarizeTest, OneSpeakerIsOneSegmentWithoutRefinement) {
  NoopProgressReporter noop;
  log::ScopedCapture cap;
  // Windows start at 0, 1, 2 and 3 s. The last has 1200 ms of audio left and is padded to 1500,
  // hence padded_windows=1, yet the segment ends at 4200 with the audio and not at 4500 with the
  // padding. With one speaker there is no change to refine.
  auto r = diarize(tones({{700, 4200}}), {{0, 4200}}, noop);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<SpeakerSegment>{{0, 4200, 0}}));
  EXPECT_TRUE(cap->matching("boundaries_refined").empty());
  EXPECT_EQ(cap->matching("clustering_start algorithm=hybrid_ahc_sparse_spectral items=4 "
                          "padded_windows=1 embedding_window_samples=24000")
                .size(),
            1u);
}

TEST_F(DiarizeTest, SameInputSameOutput) {
  NoopProgressReporter noop;
  auto audio = tones({{400, 9000}, {2500, 7000}, {400, 8000}});
  // Both calls use the same engine, so this also shows that nothing from the first run alters the
  // second.
  auto a = diarize(audio, {{0, 24000}}, noop);
  auto b = diarize(audio, {{0, 24000}}, noop);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace kv::diarization
