// One task's transcription on the generated models through a transcriber slot:
// the task progress it reports, the stored form of its transcript and its
// failures. Scripted engines only where the generated models cannot produce
// the case (a speaker label of 15, punctuation-only text, a failing run).
#include "task/transcription_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/clock.h"
#include "base/log.h"
#include "model/model_error.h"
#include "tallisk/normalizer.h"
#include "task/generated_engines.h"
#include "task/media_decoder/ffmpeg.h"
#include "task/media_fixtures.h"

namespace kv {
namespace {
using namespace std::chrono_literals;
using task::TaskStage;

// Checks first and sleeps 1 ms between tries, so a condition that already holds returns at once.
// The result is false once 60 seconds have passed, which is why callers wrap it in an assertion.
// Predicates run on the test's thread while other threads change what they look at, so they must
// read atomics, locked counts or the file system.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Hands out the given engines; a load can be held open until the test lets it go.
class EngineLoader final : public model::TranscriberLoader {
 public:
  explicit EngineLoader(model::RecognitionPipeline p) : pipeline(std::move(p)) {}
  Task<Result<model::RecognitionPipeline>> load_default_transcriber() override {
    // Tested before anything else, so it has to be set before the first acquisition; the load then
    // ends with exactly this error.
    if (fail) co_return *fail;
    auto p = pipeline;
    // The default load never carries a speaker engine, even when the pipeline has one. It reaches
    // the slot only through load_speaker_engine, which lets a test have loaded models with the
    // speaker engine still outstanding.
    p.speaker = nullptr;
    co_return p;
  }
  Task<Result<std::shared_ptr<const SpeakerDiarizationEngine>>> load_speaker_engine() override {
    // Raised before the wait, so a test that sees it true while hold_speaker is set knows that the
    // load has begun and cannot finish yet.
    loading_speaker = true;
    while (hold_speaker) co_await sleep_for(1ms);
    co_return pipeline.speaker;
  }
  model::RecognitionPipeline pipeline;
  std::optional<CodedError> fail;
  std::atomic<bool> hold_speaker{false};
  std::atomic<bool> loading_speaker{false};
};

// Equality covers all three fields, so a wrong message fails a test as surely as a wrong
// percentage. The stream operator makes gtest print a readable triple when a comparison fails.
struct Report {
  int progress;
  TaskStage stage;
  std::string message;
  friend bool operator==(const Report&, const Report&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "(" << r.progress << " " << task::task_stage_text(r.stage) << " " << r.message
              << ")";
  }
};

// Records every report; fails from report number `fail_at` (1-based) on,
// counted from the first report for which `counting` holds (none: from the
// first report).
class RecordingSink final : public TaskProgressSink {
 public:
  // The report is stored before it is decided whether to refuse it, so the refused one is also the
  // last entry a stopped run leaves in `reports`.
  Task<Result<void, std::string>> report(std::uint8_t progress, TaskStage stage,
                                         std::string message) override {
    std::lock_guard lock(mu_);
    reports.push_back({progress, stage, std::move(message)});
    // Once one report has been counted, `counting` is not asked again and each later report
    // counts. With fail_at = 1 the first report for which it holds is refused, and so are those
    // after it, even if the condition stops holding.
    if (!counting || counted_ > 0 || counting()) ++counted_;
    if (counted_ >= fail_at) co_return std::string("task t1 not found");
    co_return Result<void, std::string>{};
  }
  // Takes the lock because it is polled while a run on another thread may still be adding reports.
  std::size_t count() {
    std::lock_guard lock(mu_);
    return reports.size();
  }
  // Read once the run has ended.
  std::vector<Report> reports;
  std::size_t fail_at = SIZE_MAX;
  std::function<bool()> counting;

 private:
  std::mutex mu_;
  std::size_t counted_ = 0;
};

// Speaker segments over the whole audio with one label.
class OneLabelSpeaker final : public SpeakerDiarizationEngine {
 public:
  explicit OneLabelSpeaker(std::size_t label) : label_(label) {}
  AudioSpec audio_spec() const override { return {16000, 1}; }
  Task<CoreResult<std::vector<SpeakerSegment>>> diarize(
      const AudioBuffer& a, std::span<const SpeechRange> r) const override {
    // Lives in this coroutine's frame, so it outlasts the awaited call that refers to it.
    NoopProgressReporter reporter;
    co_return co_await diarize_with_progress(a, r, reporter);
  }
  Task<CoreResult<std::vector<SpeakerSegment>>> diarize_with_progress(
      const AudioBuffer& a, std::span<const SpeechRange>, ProgressReporter&) const override {
    // A single segment from 0 to the end of the audio, whatever speech ranges are passed in. Each
    // recognised segment therefore overlaps this one label and no other.
    co_return std::vector<SpeakerSegment>{{0, audio_duration_ms(a), label_}};
  }

 private:
  std::size_t label_;
};

// Fails every run and asks for a reload from then on, as the speech library does.
class FailingAsr final : public AsrEngine {
 public:
  // A custom type, so this engine does not pass for one of the built-in recognisers.
  AsrEngineType engine_type() const override { return AsrEngineType::custom("failing"); }
  AudioSpec audio_spec() const override { return {16000, 1}; }
  std::optional<std::size_t> max_input_samples() const override { return std::nullopt; }
  bool needs_reload() const override { return failed_; }
  CoreResult<std::string> transcribe(const AudioBuffer&, TranscribeLanguage) const override {
    // Set before the error is returned: once a caller has seen the failure, needs_reload already
    // answers true. Nothing sets it back.
    failed_ = true;
    return TranscribeCoreError("run failed");
  }

 private:
  // Mutable because transcribe is const in the interface, and atomic so that needs_reload may be
  // read from another thread than the one running recognition.
  mutable std::atomic<bool> failed_{false};
};

// The values are fixed because the tests compare them later: "t1" comes back in log lines, and the
// file fields must reach the stored result unchanged. No file has to exist at this path for the
// transcribe_task tests, since those pass the audio in directly.
TaskTranscriptionInput task_input(bool diarization) {
  TaskTranscriptionInput in;
  in.id = "t1";
  in.file_path = "/media/talk.wav";
  in.file_name = "talk.wav";
  in.file_kind = history::FileKind::Audio;
  in.file_size = 1234;
  in.created_at_ms = 1700000000000;
  in.speaker_diarization_enabled = diarization;
  in.transcription_language = TranscribeLanguage::Zh;
  return in;
}

// Declaration order matters: `slot` is built from `loader`, and members are initialised in the
// order they are declared. The loader stays reachable so that a test can make it fail or hold a
// load after the slot has been built.
struct Fixture {
  explicit Fixture(model::RecognitionPipeline p)
      : loader(std::make_shared<EngineLoader>(std::move(p))), slot(loader) {}
  Result<history::TranscriptionResult> run(const TaskTranscriptionInput& in,
                                           std::uint64_t audio_ms = 6000) {
    // Blocks until the run has ended, so tests may read sink.reports afterwards without the lock.
    return runtime().block_on(transcribe_task(tone(audio_ms), slot, in, sink));
  }
  // Returns void because ASSERT_TRUE needs that. The acquired handle is dropped on return, so what
  // is left for the following run is a loaded slot rather than an acquisition in progress.
  void preload(bool with_speaker) {
    auto h = runtime().block_on(slot.acquire_transcriber(with_speaker));
    ASSERT_TRUE(h) << h.error().debug();
  }
  std::shared_ptr<EngineLoader> loader;
  model::TranscriberSlot slot;
  RecordingSink sink;
};

// Keeps the order of the reports, so front() and back() are the first and last report of that
// stage.
std::vector<Report> reports_of(const std::vector<Report>& all, TaskStage stage) {
  std::vector<Report> out;
  for (const auto& r : all)
    if (r.stage == stage) out.push_back(r);
  return out;
}

TEST(TranscribeTask, ProgressWithoutDiarizationAndTheStoredResult) {
  Fixture f(engines(false));
  log::ScopedCapture cap;
  // Taken before the run starts, as the lower bound for the completion time checked below.
  const auto before = kv::clock::now_ms();
  auto result = f.run(task_input(false));
  ASSERT_TRUE(result) << result.error().debug();

  const auto& r = f.sink.reports;
  // Guards the indexing below. Seven is the least that the checks allow: one each for decoded,
  // loading, detecting, diarizing and finalizing, and two for recognition.
  ASSERT_GE(r.size(), 7u);
  // Nothing loaded yet: the models are fetched under "loading".
  EXPECT_EQ(r[0], (Report{15, TaskStage::Decoding, "音频解码完成"}));
  EXPECT_EQ(r[1], (Report{15, TaskStage::LoadingModel, "加载转录模型"}));
  EXPECT_EQ(r[2], (Report{18, TaskStage::DetectingSpeech, "检测语音中"}));
  // Without diarization the diarizing report still comes, then recognition runs 20..98.
  const auto diar = reports_of(r, TaskStage::Diarizing);
  ASSERT_EQ(diar.size(), 1u);
  EXPECT_EQ(diar[0], (Report{20, TaskStage::Diarizing, "区分说话人中"}));
  const auto asr = reports_of(r, TaskStage::Transcribing);
  // Two at least, because the first must stand at 20 and the last at 98.
  ASSERT_GE(asr.size(), 2u);
  EXPECT_EQ(asr.front(), (Report{20, TaskStage::Transcribing, "识别中"}));
  EXPECT_EQ(asr.back(), (Report{98, TaskStage::Transcribing, "识别中"}));
  EXPECT_EQ(r.back(), (Report{98, TaskStage::Finalizing, "整理转录结果"}));
  // Progress may stand still but never go back. Equal neighbours are normal where stages meet: 15
  // for decoded and loading, 20 for diarizing and the start of recognition, 98 for its end and
  // finalizing.
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i].progress, r[i - 1].progress) << i;

  EXPECT_EQ(result->task_id, "t1");
  EXPECT_EQ(result->file_path, "/media/talk.wav");
  EXPECT_EQ(result->file_name, "talk.wav");
  EXPECT_EQ(result->file_kind, history::FileKind::Audio);
  EXPECT_EQ(result->file_size, std::optional<std::uint64_t>(1234));
  EXPECT_EQ(result->created_at_ms, 1700000000000u);
  EXPECT_GE(static_cast<std::int64_t>(result->completed_at_ms), before);
  ASSERT_FALSE(result->segments.empty());
  std::string last_id;
  for (const auto& s : result->segments) {
    EXPECT_EQ(s.speaker, std::nullopt);
    EXPECT_EQ(s.speaker_name, std::nullopt);
    EXPECT_EQ(s.id.size(), 36u);
    // Position 14 of a UUID in text form is its version digit: 8 digits, a dash, 4 digits and a
    // dash come before it.
    EXPECT_EQ(s.id[14], '7') << s.id;
    // Strictly greater, so ids are unique within the result and sorting them as text gives the
    // order of the transcript.
    EXPECT_GT(s.id, last_id);
    last_id = s.id;
    EXPECT_LE(s.start_ms, s.end_ms);
  }
  EXPECT_NE(result->segments[0].text.find("你好"), std::string::npos);
  EXPECT_TRUE(cap->matching("inference_failed").empty());
}

TEST(TranscribeTask, LoadedModelsAreReusedUnlessTheSlotIsBusy) {
  // The model_reused line is logged at debug level, so the maximum level is set to let it through
  // and put back to Info at the end.
  log::set_max_level(log::Level::Debug);
  {
    // Loaded and needing no reload: detection is shown at once.
    Fixture f(engines(false));
    f.preload(false);
    // Starts after the preload, so the lines counted come from the run alone.
    log::ScopedCapture cap;
    ASSERT_TRUE(f.run(task_input(false)));
    EXPECT_EQ(f.sink.reports[1], (Report{18, TaskStage::DetectingSpeech, "检测语音中"}));
    const auto reused = cap->matching("[task][transcription_service] model_reused");
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(reused[0].level, log::Level::Debug);
    EXPECT_EQ(reused[0].target, "kestrovale_lib::task::transcription_service");
  }
  {
    // Diarization asked for and no speaker engine loaded yet: loading.
    Fixture f(engines(true));
    // engines(true) includes a speaker engine, but the default load strips it, so the slot is
    // loaded and still lacks what this run asks for.
    f.preload(false);
    ASSERT_TRUE(f.run(task_input(true)));
    EXPECT_EQ(f.sink.reports[1], (Report{15, TaskStage::LoadingModel, "加载转录模型"}));
  }
  {
    // Loaded, but another acquisition holds the slot at that moment: loading.
    Fixture f(engines(true));
    f.preload(false);
    // Must be set before the other acquisition is spawned; otherwise that load could finish before
    // the run gets to look at the slot.
    f.loader->hold_speaker = true;
    auto other = runtime().spawn_future(f.slot.acquire_transcriber(true));
    // Only once the speaker load has been entered is the slot known to be busy, so the run must
    // not start earlier.
    ASSERT_TRUE(eventually([&] { return f.loader->loading_speaker.load(); }));
    // A named local, so the input stays alive until run.get() below has returned.
    const auto in = task_input(false);
    auto run = runtime().spawn_future(transcribe_task(tone(6000), f.slot, in, f.sink));
    // The second report is the one under test. Letting the loader go before it is out could free
    // the slot first and turn it into the detection report.
    ASSERT_TRUE(eventually([&] { return f.sink.count() >= 2; }));
    f.loader->hold_speaker = false;
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(run.get());
    EXPECT_EQ(f.sink.reports[1], (Report{15, TaskStage::LoadingModel, "加载转录模型"}));
  }
  log::set_max_level(log::Level::Info);
}

TEST(TranscribeTask, DiarizationStoresSpeakersFromOne) {
  Fixture f(engines(true));
  auto result = f.run(task_input(true));
  ASSERT_TRUE(result) << result.error().debug();
  ASSERT_FALSE(result->segments.empty());
  // Stored speaker numbers are the engine's labels plus one, so the first speaker is 1 and not 0.
  for (const auto& s : result->segments) EXPECT_EQ(s.speaker, std::optional<std::uint8_t>(1));
  const auto diar = reports_of(f.sink.reports, TaskStage::Diarizing);
  ASSERT_GE(diar.size(), 3u);
  EXPECT_EQ(diar.front(), (Report{20, TaskStage::Diarizing, "区分说话人中"}));
  EXPECT_EQ(diar.back().message, "整理说话人中");
  EXPECT_GE(diar.back().progress, 57);
  EXPECT_LE(diar.back().progress, 58);
  const auto asr = reports_of(f.sink.reports, TaskStage::Transcribing);
  ASSERT_FALSE(asr.empty());
  // With diarization the span is shared: diarizing takes 20 to 58 and recognition 58 to 98.
  // Without it, recognition starts at 20 and covers the whole span.
  EXPECT_EQ(asr.front().progress, 58);
  EXPECT_EQ(asr.back().progress, 98);
}

TEST(TranscribeTask, SegmentsOfTheTranscript) {
  auto base = engines(false);
  // The text expected below is exact and has no punctuation, hence this engine in place of the
  // generated one.
  base.punctuation = std::make_shared<PassthroughPunctuation>();
  {
    // Label 14 is stored as 15; the text stored is the normalised one.
    auto p = base;
    p.asr = std::make_shared<FixedAsr>("温度是负三点五度");
    p.speaker = std::make_shared<OneLabelSpeaker>(14);
    Fixture f(p);
    auto result = f.run(task_input(true));
    ASSERT_TRUE(result) << result.error().debug();
    ASSERT_EQ(result->segments.size(), 1u);
    EXPECT_EQ(result->segments[0].speaker, std::optional<std::uint8_t>(15));
    EXPECT_EQ(result->segments[0].text, "温度是-3.5度");
    // The literal above pins the wording, and this check ties it to the shared normalizer, so a
    // change in the normalizer's rules shows up as a failure of the literal alone.
    EXPECT_EQ(result->segments[0].text, tallisk::NORMALIZER->normalize("温度是负三点五度"));
  }
  {
    // Label 15 has no stored number: the whole run fails.
    auto p = base;
    // One above the highest label that can be stored: 14 becomes 15, while 15 would need 16. The
    // failure comes only when the results are put together, after recognition has reached 98.
    p.speaker = std::make_shared<OneLabelSpeaker>(15);
    Fixture f(p);
    auto result = f.run(task_input(true));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "409900");
    EXPECT_EQ(result.error().message(), "转录失败");
    EXPECT_EQ(result.error().debug(), "Failed { detail: \"说话人编号超出范围\" }");
    // Nothing is reported after the finalizing step failed.
    EXPECT_EQ(f.sink.reports.back(), (Report{98, TaskStage::Finalizing, "整理转录结果"}));
  }
}

TEST(TranscribeTask, Failures) {
  // A null `engines` leaves the generated pipeline as it is. `fail_at` counts from 1, and SIZE_MAX
  // means that the sink refuses nothing.
  struct Case {
    const char* what;
    std::function<void(model::RecognitionPipeline&)> engines;
    std::size_t fail_at;  // sink report that fails
    std::uint64_t audio_ms;
    std::string code;
    std::string debug;
  };
  // The last three cases follow the order of the reports: 1 is decoded, 2 is loading, 3 is the
  // first detection report. A refusal of the first two gives the general 409900, while the third
  // is raised inside speech detection and comes out as that step's own error, 409007, with the
  // same detail.
  const std::vector<Case> cases = {
      {"no range of 300 ms", nullptr, SIZE_MAX, 900, "409006", "NoSpeech"},
      {"punctuation only", [](auto& p) { p.asr = std::make_shared<FixedAsr>("。"); }, SIZE_MAX,
       6000, "409009",
       "RecognitionFailed { detail: \"all speech segments produced empty results\" }"},
      {"the sink refuses the decoded report", nullptr, 1, 6000, "409900",
       "Failed { detail: \"task t1 not found\" }"},
      {"the sink refuses the loading report", nullptr, 2, 6000, "409900",
       "Failed { detail: \"task t1 not found\" }"},
      {"the sink refuses the first detection report", nullptr, 3, 6000, "409007",
       "SpeechDetectionFailed { detail: \"task t1 not found\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, because the case's callback changes it.
    auto p = engines(false);
    if (c.engines) c.engines(p);
    Fixture f(p);
    f.sink.fail_at = c.fail_at;
    auto result = f.run(task_input(false), c.audio_ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().debug(), c.debug);
    // Holds when there are no more reports than fail_at, so a refused report must be the last one.
    // With fail_at = 2, a third report would make this compare 3 with 2. With SIZE_MAX the minimum
    // is the size itself and sets no limit.
    EXPECT_EQ(f.sink.reports.size(), std::min(c.fail_at, f.sink.reports.size()));
  }
  {
    // The slot's model error is carried with its own code and message.
    Fixture f(engines(false));
    const CodedError not_ready = model::default_not_ready();
    f.loader->fail = not_ready;
    auto result = f.run(task_input(false));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "411002");
    EXPECT_EQ(result.error().message(), not_ready.message());
    EXPECT_EQ(result.error().debug(), "Model(" + not_ready.debug() + ")");
    // The decoded and loading reports were already out when the load failed; nothing follows them.
    EXPECT_EQ(f.sink.reports.size(), 2u);
  }
}

TEST(TranscribeTask, ARecogniserThatAsksForAReloadIsReported) {
  auto p = engines(false);
  p.asr = std::make_shared<FailingAsr>();
  Fixture f(p);
  log::ScopedCapture cap;
  auto result = f.run(task_input(false));
  // Failing runs are skipped, which leaves no line.
  ASSERT_FALSE(result);
  // The same code as for punctuation-only text: a failed segment counts as an empty one, and a run
  // with nothing but empty segments is an error.
  EXPECT_EQ(result.error().code(), "409009");
  const auto warned =
      cap->matching("[task][transcription_service] inference_failed id=t1 action=reload_model");
  // One warning for the run, not one for each failed segment.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, "kestrovale_lib::task::transcription_service");
  // The next acquisition replaces the recogniser.
  EXPECT_EQ(f.slot.peek()->needs_reload, true);
}

TEST(DecodeTaskProgress, DecoderPercentagesInTaskSteps) {
  // The values fit 1 + percent * 14 / 100 in whole numbers, with percent capped at 100. 7 gives 98
  // / 100 = 0 and so 1; 8 gives 112 / 100 = 1 and so 2; 100 gives 15, where the decoded report
  // takes over. The pairs 7/8 and 14/15 sit on either side of a step.
  const std::pair<int, int> cases[] = {{0, 1},  {7, 1},   {8, 2},    {14, 2},   {15, 3},
                                       {50, 8}, {99, 14}, {100, 15}, {101, 15}, {255, 15}};
  for (const auto& [percent, progress] : cases)
    EXPECT_EQ(decode_task_progress(static_cast<std::uint8_t>(percent)), progress) << percent;
}

TEST(TranscriptionErrorOf, EachDecoderFailure) {
  // Cancelling has no code of its own: it becomes a decode failure, 409005, with "cancelled" as
  // its detail, and so shares that failure's message.
  const struct {
    MediaDecodeError error;
    const char* code;
    const char* debug;
  } cases[] = {
      {MediaDecodeError::ffmpeg_missing("spawn failed: x"), "409002",
       "FfmpegMissing { detail: \"spawn failed: x\" }"},
      {MediaDecodeError::no_audio_track(), "409003", "NoAudioTrack"},
      {MediaDecodeError::empty_audio(), "409004", "EmptyAudio"},
      {MediaDecodeError::decode_failed("open"), "409005", "DecodeFailed { detail: \"open\" }"},
      {MediaDecodeError::cancelled(), "409005", "DecodeFailed { detail: \"cancelled\" }"},
  };
  for (const auto& c : cases) {
    const CodedError e = transcription_error_of(c.error);
    EXPECT_EQ(e.code(), c.code) << c.debug;
    EXPECT_EQ(e.debug(), c.debug);
  }
  EXPECT_EQ(transcription_error_of(MediaDecodeError::cancelled()).message(),
            "音频解码失败，文件可能已损坏或格式不受支持");
}

// Path and name are both replaced, since decoding opens the path while the log line shows the
// name. The id stays "t1".
TaskTranscriptionInput file_input(const std::filesystem::path& file) {
  auto in = task_input(false);
  in.file_path = file.string();
  in.file_name = file.filename().string();
  return in;
}

TEST(DecodeTaskMedia, DecodesWithProgressAndLogsTheAudio) {
  testing::TempDir dir;
  const auto wav = dir / "tone.wav";
  // 197530 samples: 12.345625 s.
  ASSERT_TRUE(testing::ffmpeg_cli("-f lavfi -i sine=f=300:r=16000 -af atrim=end_sample=197530 " +
                                  testing::quoted(wav)));
  RecordingSink sink;
  log::ScopedCapture cap;
  const auto in = file_input(wav);
  auto audio = runtime().block_on(decode_task_media(in, sink));
  ASSERT_TRUE(audio) << audio.error().debug();
  // The exact count shows that decoding neither drops nor pads samples at the end.
  EXPECT_EQ(audio->samples().size(), 197530u);
  ASSERT_GE(sink.reports.size(), 2u);
  EXPECT_EQ(sink.reports.front(), (Report{1, TaskStage::Decoding, "解码音频中"}));
  EXPECT_EQ(sink.reports.back(), (Report{15, TaskStage::Decoding, "解码音频中"}));
  for (std::size_t i = 1; i < sink.reports.size(); ++i)
    EXPECT_GE(sink.reports[i].progress, sink.reports[i - 1].progress);
  EXPECT_EQ(
      cap->matching("[task][transcription_service] transcribe id=t1 file_name=tone.wav").size(),
      1u);
  // 197530 / 16000 s is 12345.625 ms, which the log rounds to 12346. The length was chosen so that
  // cutting off the fraction would give 12345 and fail.
  const auto decoded = cap->matching(
      "[task][transcription_service] decoded id=t1 sample_rate=16000 channels=1 "
      "duration_ms=12346");
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].target, "kestrovale_lib::task::transcription_service");
}

TEST(DecodeTaskMedia, OnlyARegularFileIsDecoded) {
  testing::TempDir dir;
  const auto fifo = dir / "x.wav";
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so it has
  // to be turned down by its file type before anything opens it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.wav");
  const auto wav = testing::speak(dir / "speech.wav", "linked");
  std::filesystem::create_symlink(wav, dir / "link.wav");
  // The target is never created, so the link resolves to nothing and counts as a missing file.
  std::filesystem::create_symlink(dir / "gone.wav", dir / "dangling.wav");
  // A regular file with an audio extension passes the file check, so it is the decoder that
  // rejects it, with 409005 instead of 409001.
  testing::write_file(dir / "text.mp3", "not audio at all");
  const struct {
    const char* name;
    const char* code;
  } cases[] = {
      {"missing.wav", "409001"},  {"x.wav", "409001"},    {"folder.wav", "409001"},
      {"dangling.wav", "409001"}, {"text.mp3", "409005"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    const auto in = file_input(dir / c.name);
    auto audio = runtime().block_on(decode_task_media(in, sink));
    ASSERT_FALSE(audio) << c.name;
    EXPECT_EQ(audio.error().code(), c.code) << c.name;
    // The file check comes before any report.
    if (std::string(c.code) == "409001") {
      EXPECT_TRUE(sink.reports.empty()) << c.name;
    }
  }
  RecordingSink sink;
  const auto in = file_input(dir / "link.wav");
  EXPECT_TRUE(runtime().block_on(decode_task_media(in, sink)));  // links are followed
}

TEST(DecodeTaskMedia, ARefusedReportEndsTheRunAndStopsFfmpeg) {
  testing::TempDir dir;
  const auto wav = testing::speak(dir / "speech.wav", "stopped early");
  // Appears only when the script below is called with f32le among its arguments; other calls go to
  // the real ffmpeg. The pid is written to a ".new" file and then renamed, so whoever sees this
  // file can read the complete number. `exec` keeps the process id, so it is also the pid of the
  // sleep.
  const auto pid_file = dir / "pid";
  // Probes and scans, then writes nothing while "decoding".
  testing::ScopedEnv env(
      kFfmpegEnv,
      testing::write_script(dir / "ffmpeg", "case \"$*\" in *f32le*) echo $$ > " +
                                                testing::quoted(pid_file) + ".new && mv " +
                                                testing::quoted(pid_file) + ".new " +
                                                testing::quoted(pid_file) +
                                                "; exec sleep 600 ;; esac\nexec /usr/bin/ffmpeg "
                                                "\"$@\""));
  RecordingSink sink;
  // The task is discarded once the decoding run has begun (the probe and the
  // scan repeat the first percentage too while they take long).
  sink.fail_at = 1;
  // Asked at each report until the file exists. Reports made during the probe and the scan are
  // therefore accepted, and the first one after the decoding run has started is refused.
  sink.counting = [&] { return std::filesystem::exists(pid_file); };
  const auto in = file_input(wav);
  auto audio = runtime().block_on(decode_task_media(in, sink));
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().debug(), "DecodeFailed { detail: \"task t1 not found\" }");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
  // Signal 0 only asks whether the process exists. A killed child that has not been waited for
  // still does, so ESRCH below shows that it was reaped as well as killed. Without that the sleep
  // would go on for 600 seconds, far beyond the 60 allowed here.
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  // The decoder notices the missing receiver and kills and reaps ffmpeg.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }));
}

}  // namespace
}  // namespace kv
