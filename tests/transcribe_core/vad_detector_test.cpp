// The FSMN detector end to end: real ONNX Runtime on the generated detectors,
// real filter banks, the streaming features and the range state machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "runtime/runtime.h"
#include "test_models/test_models.h"
#include "transcribe_core/resources.h"
#include "transcribe_core/vad_engine/fsmn_vad.h"
#include "transcribe_core/vad_engine/vad_engine.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::test_model_dir;
using Ranges = std::vector<SpeechRange>;

// One runtime serves all tests of the process: it is built on the first call and destroyed at
// exit, so the worker threads are not started again for each test.
Runtime& runtime() {
  static Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 2});
  return rt;
}

// Turns a task into a plain call: the calling thread blocks until the task has finished. Tests
// depend on this when they pass pointers or spans to local data.
template <class T>
T run(Task<T> task) {
  return runtime().block_on(std::move(task));
}

// Low-level noise (about -45 dB, far above the -100 dB floor); zeros where
// `silent(i)` holds.
std::vector<float> noise(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-0.01f, 0.01f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// Loads the engine of a generated folder. A failure is recorded and gives null, so callers assert
// on the pointer.
std::shared_ptr<const vad::FsmnVadEngine> load(const std::string& folder) {
  auto e = vad::load_vad_engine(vad_model_files(test_model_dir(folder)));
  EXPECT_TRUE(e) << folder << ": " << (e ? std::string() : e.error().message);
  return e ? *e : nullptr;
}

// Pushes `samples` in pieces of the given sizes (cycled), then flushes; all in
// one task so tiny pieces stay quick.
Task<TextResult<Ranges>> pieces_task(std::shared_ptr<const vad::FsmnVadEngine> engine,
                                     const std::vector<float>* samples,
                                     std::vector<std::size_t> sizes) {
  // The coroutine owns its engine pointer and sizes, but samples is a raw pointer: the vector must
  // live until the task is done. One stream serves the whole run, because features, caches and
  // range state carry over from piece to piece.
  vad::FsmnVadStream stream(engine);
  Ranges all;
  std::size_t pos = 0, k = 0;
  while (pos < samples->size()) {
    std::size_t n = std::min(sizes[k++ % sizes.size()], samples->size() - pos);
    auto r =
        co_await stream.run_vad_frames(std::span<const float>(*samples).subspan(pos, n), false);
    // The first error ends the task and discards the ranges gathered so far.
    if (!r) co_return std::move(r).error();
    all.insert(all.end(), r->begin(), r->end());
    pos += n;
  }
  // The flush releases the frames held back for context and closes a range that is still open, so
  // the list is complete only after it.
  auto f = co_await stream.run_vad_frames({}, true);
  if (!f) co_return std::move(f).error();
  all.insert(all.end(), f->begin(), f->end());
  co_return all;
}

Ranges detect_in_pieces(const std::shared_ptr<const vad::FsmnVadEngine>& engine,
                        const std::vector<float>& samples, std::vector<std::size_t> sizes) {
  // The address stays valid because run blocks until the task ends. A failure is recorded and
  // yields an empty list, which then fails the callers' comparisons too.
  auto r = run(pieces_task(engine, &samples, std::move(sizes)));
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Ranges{};
}

class VadDetector : public ::testing::Test {
 protected:
  // Both runtimes are up before a test body starts: ONNX Runtime for the models and the shared
  // task runtime for run.
  void SetUp() override {
    testing::install_test_onnx_runtime();
    runtime();
  }
};

TEST_F(VadDetector, ScriptedModelsReproduceTheStateMachineCases) {
  // Times are frame numbers times 10 ms. 30 s are 480000 samples and (480000 - 400) / 160 + 1 =
  // 2998 frames, so speech that lasts to the end closes at frame 2997, 29970 ms. After the forced
  // cut at 25000 the next range starts at 25000 - 250 = 24750.
  struct Case {
    const char* what;
    const char* folder;
    double seconds;
    Ranges expected;
  } cases[] = {
      {"a range starts 40 frames before the window turns and closes after the silence",
       "vad_scripted_range",
       6.0,
       {{740, 4490}}},
      {"the 25 s cut at the middle of the longest pause",
       "vad_scripted_pause",
       32.0,
       {{0, 12100}, {12100, 30290}}},
      {"continuous speech: the forced cut and its 250 ms overlap, the rest closed at the last "
       "frame",
       "vad_scripted_speech",
       30.0,
       {{0, 25000}, {24750, 29970}}},
      {"a 46-frame silence ends a range, a 45-frame one does not",
       "vad_scripted_short_gaps",
       17.0,
       {{0, 5490}, {5340, 15490}}},
  };
  for (const auto& c : cases) {
    auto engine = load(c.folder);
    ASSERT_TRUE(engine);
    auto audio = noise(static_cast<std::size_t>(c.seconds * 16000));
    EXPECT_EQ(detect_in_pieces(engine, audio, {audio.size()}), c.expected) << c.what;
  }
}

TEST_F(VadDetector, FramesBelowMinus100DbAreSilenceWhateverTheModelSays) {
  auto engine = load("vad_scripted_speech");
  ASSERT_TRUE(engine);
  auto audio = noise(9 * 16000);
  // Seconds 3 to 6 become digital silence. Frame 300 starts at sample 48000, and frame 597 is the
  // last one that ends by sample 96000.
  std::fill(audio.begin() + 3 * 16000, audio.begin() + 6 * 16000, 0.0f);
  vad::FsmnVadStream stream(engine);
  auto a = run(stream.run_vad_frames(audio, false));
  ASSERT_TRUE(a) << a.error();
  auto b = run(stream.run_vad_frames({}, true));
  ASSERT_TRUE(b) << b.error();
  a->insert(a->end(), b->begin(), b->end());
  // Frames 300..597 hold only zeros (-200 dB); the model calls everything speech.
  EXPECT_EQ(*a, (Ranges{{0, 3490}, {5720, 8970}}));
  // Those frames never taught the noise level anything.
  EXPECT_EQ(stream.noise_average_db(), -100.0f);
}

TEST_F(VadDetector, FirstReleaseAt22FramesAndTheFlush) {
  auto engine = load("vad_scripted_speech");
  ASSERT_TRUE(engine);
  // A frame takes 400 samples and the step is 160. Frames are released in batches of 20, and the
  // two newest wait for later frames, so 3760 samples, 22 frames, release 20. One second has 98
  // frames: 96 are ready, four batches give 80, and the flush adds 18. Pending samples are those
  // past the last step: 16000 - 98 * 160 = 320.
  struct Case {
    const char* what;
    std::vector<std::size_t> pushes;      // samples per push
    std::vector<std::uint64_t> released;  // frames released after each push
    std::uint64_t after_flush;            // frames released after the flush
    std::size_t pending;                  // samples left pending before the flush
  } cases[] = {
      {"shorter than one frame: nothing", {399}, {0}, 0, 399},
      {"21 frames: nothing", {3600}, {0}, 21, 240},
      {"22 frames: the first batch of 20", {3760}, {20}, 22, 240},
      {"one second: 80 frames, 320 samples pending, 18 at the flush", {16000}, {80}, 98, 320},
      {"the same second in odd pieces", {1000, 2759, 1, 12240}, {0, 0, 20, 80}, 98, 320},
      {"no audio at all: the flush runs nothing", {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    vad::FsmnVadStream stream(engine);
    auto audio = noise(16000);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      auto r = run(
          stream.run_vad_frames(std::span<const float>(audio).subspan(pos, c.pushes[i]), false));
      ASSERT_TRUE(r) << r.error();
      pos += c.pushes[i];
      EXPECT_EQ(stream.features().emitted_frames, c.released[i]) << c.what << " push " << i;
      // The scripted detector counts the frames it has seen in its caches.
      EXPECT_EQ(stream.caches()[0].values[0], static_cast<float>(c.released[i])) << c.what;
    }
    EXPECT_EQ(stream.features().pending_samples.size(), c.pending) << c.what;
    // The flush has no minimum batch: the 21 frames that released nothing before all come out
    // here.
    auto f = run(stream.run_vad_frames({}, true));
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(stream.features().emitted_frames, c.after_flush) << c.what;
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(stream.caches()[k].values[0], static_cast<float>(c.after_flush)) << c.what;
    }
  }
}

TEST_F(VadDetector, AnyPushSizesGiveTheSameFramesAndRanges) {
  auto engine = load("vad_scripted_range");
  ASSERT_TRUE(engine);
  auto audio = noise(6 * 16000);
  const Ranges expected{{740, 4490}};
  // The sizes sit around the places where the arithmetic could slip: the step of 160, the frame of
  // 400 and the first release at 3760.
  std::vector<std::vector<std::size_t>> sizes = {
      {audio.size()}, {1}, {159}, {160}, {161}, {400}, {3759}, {3760}, {16000}, {7, 5000, 13, 333},
  };
  for (const auto& s : sizes) {
    EXPECT_EQ(detect_in_pieces(engine, audio, s), expected) << "first size " << s[0];
  }
  // The features themselves: same grid, energies and LFR frames (dither 0).
  auto features_of = [&](std::vector<std::size_t> pieces) {
    // The lambda runs the feature stage alone, without the model, and joins its output over the
    // pieces. The buffer carries the unfinished part from call to call.
    vad::VadFeatureBuffer buf;
    vad::VadFeatures all;
    all.frames.cols = 400;
    std::size_t pos = 0, k = 0;
    // The flag is set inside the loop, so the final piece is still handed over; the flush stays a
    // separate call afterwards, the way the stream is driven.
    for (bool last = false; !last;) {
      std::size_t n = std::min(pieces[k++ % pieces.size()], audio.size() - pos);
      last = pos + n == audio.size();
      auto f = vad::vad_features(buf, engine->fbank, engine->lfr_cmvn,
                                 std::span<const float>(audio).subspan(pos, n), false);
      pos += n;
      all.frames.data.insert(all.frames.data.end(), f.frames.data.begin(), f.frames.data.end());
      all.energies.insert(all.energies.end(), f.energies.begin(), f.energies.end());
    }
    auto f = vad::vad_features(buf, engine->fbank, engine->lfr_cmvn, {}, true);
    all.frames.data.insert(all.frames.data.end(), f.frames.data.begin(), f.frames.data.end());
    all.energies.insert(all.energies.end(), f.energies.begin(), f.energies.end());
    return all;
  };
  auto whole = features_of({audio.size()});
  // (96000 - 400) / 160 + 1 is 598: after the flush each frame has its LFR row of 5 * 80 = 400
  // values.
  EXPECT_EQ(whole.energies.size(), 598u);
  EXPECT_EQ(whole.frames.data.size(), 598u * 400);
  for (auto pieces : std::vector<std::vector<std::size_t>>{{1234}, {160}, {17, 4000}}) {
    auto part = features_of(pieces);
    EXPECT_EQ(part.energies, whole.energies) << pieces[0];
    EXPECT_EQ(part.frames.data, whole.frames.data) << pieces[0];
  }
}

TEST_F(VadDetector, DigitalSilenceIsMinus200Db) {
  std::vector<float> zeros(400, 0.0f);
  // The logarithm of zero energy would be minus infinity; the result is a finite -200, well under
  // the -100 dB silence limit. A constant 0.5 gives about -6.02 dB.
  EXPECT_FLOAT_EQ(vad::frame_db(zeros), -200.0f);
  std::vector<float> ones(400, 0.5f);
  EXPECT_NEAR(vad::frame_db(ones), 20.0f * std::log10(0.5f), 1e-4);
}

// One per process: the same test run elsewhere at once must not share it.
fs::path temp_dir(const std::string& name) {
  fs::path d =
      fs::temp_directory_path() / ("kv_vad_test_" + name + "_" + std::to_string(::getpid()));
  // Leftovers under the same name are deleted first, so a second call with the same name in one
  // process starts empty and loses the earlier content.
  fs::remove_all(d);
  fs::create_directories(d);
  // Removed when the process ends.
  static struct Made {
    std::vector<fs::path> dirs;
    // Runs at exit. The error_code overload is used because an exception leaving a destructor
    // would end the process.
    ~Made() {
      std::error_code ec;
      for (const auto& dir : dirs) fs::remove_all(dir, ec);
    }
  } made;
  made.dirs.push_back(d);
  return d;
}

// A copy of a model folder with its config.yaml's model_conf replaced.
fs::path folder_with_model_conf(const std::string& model, const std::string& model_conf) {
  fs::path d = temp_dir(model + "_conf");
  for (const char* f : {"am.mvn", "model.onnx"}) fs::copy(test_model_dir(model) / f, d / f);
  // model_conf must bring its own two-space indent, as it is appended under the model_conf key.
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // the path is returned.
  std::ofstream(d / "config.yaml")
      << "frontend_conf:\n  fs: 16000\n  window: hamming\n  n_mels: 80\n  frame_length: 25\n"
         "  frame_shift: 10\n  lfr_m: 5\n  lfr_n: 1\n  dither: 0.0\nmodel_conf:\n"
      << model_conf;
  return d;
}

TEST_F(VadDetector, BadModelsFailWithClearErrorsAndLeaveTheStreamAsItWas) {
  // These models load without complaint and fail in the first batch, which is why two of the texts
  // speak of 20 frames. With two classes the valid ids are 0 and 1, and a 2 is reported by the
  // run, not by the load.
  struct Case {
    const char* what;
    fs::path folder;
    const char* prefix;
  } cases[] = {
      {"logits of rank 2", test_model_dir("vad_logits_rank2"), "logits 维度错误: [20, 2]"},
      {"no logits output", test_model_dir("vad_missing_logits"), "提取 logits 失败: "},
      {"more logit rows than frames", test_model_dir("vad_extra_rows"),
       "logits 帧数错误: 输入 20 帧, 模型输出 21 帧"},
      {"a cache of rank 3", test_model_dir("vad_cache_rank3"), "out_cache2 维度错误: [128, 19, 1]"},
      {"a silence class at the class count",
       folder_with_model_conf("vad_scripted_speech", "  sil_pdf_ids: [0, 2]\n"),
       "sil_pdf_ids 中的类别 2 超出模型的类别数 2"},
  };
  auto audio = noise(16000);
  for (const auto& c : cases) {
    auto engine = vad::load_vad_engine(vad_model_files(c.folder));
    ASSERT_TRUE(engine) << c.what << ": " << engine.error();
    vad::FsmnVadStream stream(*engine);
    auto r = run(stream.run_vad_frames(audio, false));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.what << ": " << r.error();
    // The caches are the ones from before the failed batch.
    for (const auto& cache : stream.caches()) {
      // A batch may replace the caches only once all of it has succeeded; otherwise the rank 3 row
      // would leave a cache of shape {128, 19, 1} behind.
      EXPECT_EQ(cache.shape, (std::vector<std::int64_t>{1, 128, 19, 1})) << c.what;
      EXPECT_EQ(cache.values[0], 0.0f) << c.what;
    }
  }
}

TEST_F(VadDetector, AStreamStaysUsableAfterAFailedRun) {
  auto engine = load("vad_nan_trap");
  ASSERT_TRUE(engine);
  vad::FsmnVadStream stream(engine);
  auto audio = noise(16000);
  ASSERT_TRUE(run(stream.run_vad_frames(audio, false)));
  EXPECT_EQ(stream.caches()[0].values[0], 80.0f);

  // Half a second is enough to fill a batch, so the NaN features reach the model within this push.
  std::vector<float> bad(8000, std::nanf(""));
  auto r = run(stream.run_vad_frames(bad, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("VAD ONNX 推理失败: ", 0), 0u) << r.error();
  for (const auto& cache : stream.caches()) EXPECT_EQ(cache.values[0], 80.0f);

  // Clean audio again: once the NaN frames are out of the LFR window, runs go on
  // from the restored caches.
  auto later = noise(32000, 11);
  auto ok = run(stream.run_vad_frames(later, false));
  for (int i = 0; !ok && i < 3; ++i) ok = run(stream.run_vad_frames(later, false));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_GT(stream.caches()[0].values[0], 80.0f);
  EXPECT_TRUE(run(stream.run_vad_frames({}, true)));
}

TEST_F(VadDetector, LoadFailuresAreTexts) {
  fs::path no_model = temp_dir("no_model");
  for (const char* f : {"config.yaml", "am.mvn"}) {
    fs::copy(test_model_dir("vad_scripted_speech") / f, no_model / f);
  }
  fs::path no_config = temp_dir("no_config");
  // no_config is an empty folder, so its model is missing as well; the expected text about
  // config.yaml shows that the configuration is read before the model file is looked for.
  struct Case {
    const char* what;
    fs::path folder;
    const char* prefix;
  } cases[] = {
      {"model file missing", no_model, "VAD 模型文件不存在: "},
      {"not an ONNX file", test_model_dir("not_onnx"), "加载 VAD ONNX 模型失败: "},
      {"config missing", no_config, "读取 config.yaml 失败: "},
  };
  for (const auto& c : cases) {
    auto e = vad::load_vad_engine(vad_model_files(c.folder));
    ASSERT_FALSE(e) << c.what;
    EXPECT_EQ(e.error().message.rfind(c.prefix, 0), 0u) << c.what << ": " << e.error();
  }
  auto factory = run(DefaultVadEngineFactory().create(vad_model_files(test_model_dir("not_onnx"))));
  ASSERT_FALSE(factory);
  EXPECT_EQ(factory.error().message.rfind("加载 VAD ONNX 模型失败: ", 0), 0u);
  // A load failure must not be mistaken for a recording without speech.
  EXPECT_FALSE(factory.error().no_speech);
}

TEST_F(VadDetector, LoadingLogsTheSettings) {
  // The capture has to start before load, since the lines are written during loading.
  log::ScopedCapture cap;
  auto engine = load("vad_scripted_speech");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->options.sil_pdf_ids, (std::vector<std::uint64_t>{0}));
  EXPECT_FLOAT_EQ(engine->options.speech_noise_thres, 0.6f);
  EXPECT_EQ(cap->matching("  - sil_pdf_ids: [0]").size(), 1u);
  EXPECT_EQ(cap->matching("  - end_silence: 700ms, after 10000ms speech: 500ms").size(), 1u);
  EXPECT_EQ(cap->matching("✅ VAD 引擎初始化成功").size(), 1u);
}

// ---------------------------------------------------------------- the driver

class RecordingReporter final : public ProgressReporter {
 public:
  // fail_at counts reports from 1; the default -1 never equals the size, so such a reporter always
  // succeeds.
  explicit RecordingReporter(int fail_at = -1) : fail_at_(fail_at) {}
  Task<CoreStatus> report(StageProgress p) override {
    // The report is stored before the failure is decided, so the failing one is in the list too.
    reports.push_back(p);
    if (static_cast<int>(reports.size()) == fail_at_) co_return TranscribeCoreError("stop here");
    co_return CoreStatus{};
  }
  std::vector<StageProgress> reports;

 private:
  int fail_at_;
};

// Goes through the factory, unlike load, and gives the general interface that the driver tests
// use; null after a recorded failure.
std::shared_ptr<VadEngine> make_engine(const std::string& folder) {
  auto e = run(DefaultVadEngineFactory().create(vad_model_files(test_model_dir(folder))));
  EXPECT_TRUE(e) << (e ? "" : e.error().message);
  return e ? *e : nullptr;
}

TEST_F(VadDetector, DriverReportsEverySixtySecondsAndStopsOnAFailingReporter) {
  auto engine = make_engine("vad_scripted_speech");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->audio_spec(), (AudioSpec{16000, 1}));
  auto audio = new_audio_buffer(noise(150 * 16000), 16000, 1);
  ASSERT_TRUE(audio);

  RecordingReporter reporter;
  log::ScopedCapture cap;
  auto ranges = run(engine->detect_speech_with_progress(*audio, reporter));
  ASSERT_TRUE(ranges) << ranges.error().message;
  const std::uint64_t total = 150 * 16000;
  EXPECT_EQ(reporter.reports,
            (std::vector<StageProgress>{{960000, total, ProgressKind::SpeechDetection},
                                        {1920000, total, ProgressKind::SpeechDetection},
                                        {total, total, ProgressKind::SpeechDetection}}));
  // Continuous speech: a forced cut every 24.75 s.
  ASSERT_EQ(ranges->size(), 7u);
  // Each forced cut steps back 250 ms, so the starts are 24750 ms apart; the seventh is at 6 *
  // 24750 = 148500 ms, shortly before the end at 150 s.
  EXPECT_EQ(ranges->front(), (SpeechRange{0, 25000}));
  EXPECT_EQ((*ranges)[1], (SpeechRange{24750, 49750}));
  EXPECT_EQ(cap->matching("[transcribe_core][vad] detection_done segments=7 elapsed_ms=").size(),
            1u);
  // Without a reporter: the same ranges.
  auto plain = run(engine->detect_speech(*audio));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, *ranges);

  RecordingReporter failing(1);
  auto stopped = run(engine->detect_speech_with_progress(*audio, failing));
  ASSERT_FALSE(stopped);
  // The reporter's own error comes back unchanged, and detection stops before another report.
  EXPECT_EQ(stopped.error(), TranscribeCoreError("stop here"));
  EXPECT_EQ(failing.reports.size(), 1u);
}

TEST_F(VadDetector, DriverOnAnEmptyBuffer) {
  auto engine = make_engine("vad_scripted_speech");
  ASSERT_TRUE(engine);
  auto audio = new_audio_buffer({}, 16000, 1);
  ASSERT_TRUE(audio);
  RecordingReporter reporter;
  log::ScopedCapture cap;
  auto ranges = run(engine->detect_speech_with_progress(*audio, reporter));
  ASSERT_TRUE(ranges);
  EXPECT_TRUE(ranges->empty());
  // Empty audio is a success: no ranges and not even a final report, yet the closing log line is
  // written.
  EXPECT_TRUE(reporter.reports.empty());
  EXPECT_EQ(cap->matching("detection_done segments=0").size(), 1u);
}

TEST_F(VadDetector, StreamInterfaceClosesSpeechAtTheEnd) {
  auto engine = make_engine("vad_scripted_range");
  ASSERT_TRUE(engine);
  auto stream = engine->create_stream();
  ASSERT_TRUE(stream);
  auto audio = noise(3 * 16000);  // speech from frame 100 to the end
  auto pushed = run((*stream)->push_audio(audio));
  ASSERT_TRUE(pushed);
  // The range is still open after the push, so there is nothing to return yet; finish_stream
  // closes it.
  EXPECT_TRUE(pushed->empty());
  auto flushed = run((*stream)->finish_stream());
  ASSERT_TRUE(flushed);
  // The last frame (297) is speech: the range closes at that frame.
  EXPECT_EQ(*flushed, (Ranges{{740, 2970}}));
}

// "speech, 2 s of silence, speech" made with espeak-ng and sox at test time.
TEST_F(VadDetector, EnergyStandInFindsTwoRangesInSynthesisedSpeech) {
  fs::path d = temp_dir("espeak");
  // Gives the status of the shell, 0 on success, so both tools must be installed for the test to
  // pass.
  auto sh = [](const std::string& cmd) { return std::system(cmd.c_str()); };
  std::string a = (d / "a.wav").string(), b = (d / "b.wav").string();
  ASSERT_EQ(sh("espeak-ng -v en -w " + a + " 'The quick brown fox jumps over the lazy dog'"), 0);
  ASSERT_EQ(sh("espeak-ng -v en -w " + b + " 'Pack my box with five dozen liquor jugs'"), 0);
  std::string a16 = (d / "a16.f32").string(), b16 = (d / "b16.f32").string();
  ASSERT_EQ(sh("sox " + a + " -r 16000 -c 1 -t raw -e floating-point -b 32 " + a16), 0);
  ASSERT_EQ(sh("sox " + b + " -r 16000 -c 1 -t raw -e floating-point -b 32 " + b16), 0);
  auto read = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
  };
  auto first = read(a16), second = read(b16);
  ASSERT_GT(first.size(), 16000u);
  ASSERT_GT(second.size(), 16000u);
  std::vector<float> samples = first;
  samples.resize(first.size() + 2 * 16000, 0.0f);
  samples.insert(samples.end(), second.begin(), second.end());
  // There are 16 samples to a millisecond, so a sample count divided by 16.0 is a time in ms. The
  // second sentence starts after the 2000 ms of zeros.
  const double a_end = first.size() / 16.0;
  const double b_start = a_end + 2000.0, b_end = b_start + second.size() / 16.0;

  auto engine = make_engine("vad_energy");
  ASSERT_TRUE(engine);
  auto audio = new_audio_buffer(samples, 16000, 1);
  ASSERT_TRUE(audio);
  auto ranges = run(engine->detect_speech(*audio));
  ASSERT_TRUE(ranges) << ranges.error().message;
  ASSERT_EQ(ranges->size(), 2u);
  const double truth[2][2] = {{0.0, a_end}, {b_start, b_end}};
  for (int i = 0; i < 2; ++i) {
    // The detector starts a range ahead of the speech and closes it after some silence, and the
    // recordings may have quiet edges, so half a second is allowed.
    EXPECT_NEAR(static_cast<double>((*ranges)[i].start_ms), truth[i][0], 500.0) << i;
    EXPECT_NEAR(static_cast<double>((*ranges)[i].end_ms), truth[i][1], 500.0) << i;
  }
}

}  // namespace
}  // namespace kv
