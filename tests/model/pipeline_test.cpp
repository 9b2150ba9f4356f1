/*
 * Loads whole recognition pipelines through the core's transcriber slot and checks which engines
 * they contain, how failures are reported and when model files are hashed again. The fixture lays
 * out generated models, starts a core on them and acquires a handle; some tests then run
 * synthesised speech through detection, recognition and punctuation. Handles matter to the order
 * of steps: the slot keeps its pipeline while one is held, so a test must drop its handles and ask
 * for a release before another load can happen. The tests of repeated loads compare the count of
 * hashed files before and after, and the log shows why it changed or not.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/log.h"
#include "model/model_error.h"
#include "model/model_service.h"
#include "model/transcriber_slot.h"
#include "model/validation.h"
#include "support/model_layout.h"
#include "support/temp_dir.h"
#include "support/test_core.h"
#include "test_models/test_models.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_engine.h"
#include "transcribe_core/recognize.h"
#include "transcribe_core/speaker_diarization/campplus.h"

namespace kv::model {
namespace {
namespace fs = std::filesystem;
using testing::ModelLayout;

// Each test calls start() before anything else, as there is no core until then. It is not done in
// the constructor because the default model and the layout differ from test to test.
struct PipelineTest : ::testing::Test {
  // Runs once, before the first test of this fixture. A test outside the fixture has to install
  // the runtime itself.
  static void SetUpTestSuite() { testing::install_test_onnx_runtime(); }

  void start(const std::string& default_model,
             const std::function<void(ModelLayout&)>& lay_out = {}) {
    // Standard files first, so the callback can remove or replace them, and the catalogue last, so
    // it pins whatever the callback added through the layout.
    layout.add_standard();
    if (lay_out) lay_out(layout);
    core = std::make_unique<testing::TestCore>(
        [&](AppCoreOptions& o) { o.model_catalogue = layout.catalogue(); });
    testing::set_model_settings(*core->core, layout.root(), default_model);
  }
  // Runs the asynchronous load to its end on the core's own runtime. A failed load comes back as
  // an error and not as a failed test, since several tests expect one.
  Result<TranscriberHandle> acquire(bool speaker = false) {
    auto& slot = core->core->transcriber_slot();
    return core->core->runtime().block_on(slot->acquire_transcriber(speaker));
  }

  // Destroyed last, after the core has let go of the model files in it.
  testing::TempDir tmp{"kv-pipeline"};
  ModelLayout layout{tmp.path() / "models"};
  std::unique_ptr<testing::TestCore> core;
};

// "hello world" spoken by espeak-ng, 16 kHz mono floats.
std::vector<float> spoken(const fs::path& dir, const std::string& words) {
  // Needs espeak-ng and sox on the path. The words are put between single quotes in a shell
  // command, so they must not contain one.
  const std::string wav = (dir / "speech.wav").string(), raw = (dir / "speech.f32").string();
  EXPECT_EQ(std::system(("espeak-ng -v en -w " + wav + " '" + words + "'").c_str()), 0);
  EXPECT_EQ(
      std::system(("sox " + wav + " -r 16000 -c 1 -t raw -e floating-point -b 32 " + raw).c_str()),
      0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // Four bytes to a sample, matching the 32-bit raw format that sox was asked for.
  std::vector<float> v(bytes.size() / 4);
  // Copied as raw bytes, since the character buffer is not aligned for reading floats in place.
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  v.resize(v.size() + 16000, 0.0f);  // a second of silence closes the range
  return v;
}

// Every speech range of the file through the handle's engines.
std::string recognise(Runtime& rt, const TranscriberHandle& h, const std::vector<float>& samples) {
  // The checks in here are EXPECT and not ASSERT, because ASSERT returns without a value and so
  // cannot be used in a function that returns a string.
  auto audio = new_audio_buffer(samples, 16000, 1);
  EXPECT_TRUE(audio);
  auto ranges = rt.block_on(h.vad()->detect_speech(*audio));
  EXPECT_TRUE(ranges);
  EXPECT_FALSE(ranges->empty());
  std::string text;
  RecognizeOptions options;
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    const auto& r = (*ranges)[i];
    // At 16000 samples a second a millisecond is 16 samples: a range from 500 to 1200 ms covers
    // samples 8000 to 19200. The end is held to the length of the audio, as the last range may
    // reach past it.
    std::vector<float> part(samples.begin() + r.start_ms * 16,
                            samples.begin() + std::min(samples.size(), r.end_ms * 16));
    auto range_audio = new_audio_buffer(std::move(part), 16000, 1);
    EXPECT_TRUE(range_audio);
    // Takes the range's own audio by move, along with its place in the file and its number.
    auto lines = rt.block_on(recognize_range(h.asr(), h.punctuation(), std::move(*range_audio), r,
                                             std::nullopt, {}, options, i));
    EXPECT_TRUE(lines) << (lines ? "" : lines.error().message);
    // A range that failed has already been reported, and the remaining ones are still recognised.
    if (lines)
      for (const auto& l : *lines) text += l.text;
  }
  return text;
}

TEST_F(PipelineTest, SenseVoiceGetsPassThroughPunctuationAndRecognisesSpeech) {
  start("sensevoice-small");
  // Opened before the load so that it catches the line the build writes; that line must appear
  // exactly once.
  log::ScopedCapture capture;
  auto h = acquire();
  ASSERT_TRUE(h) << h.error().debug();
  EXPECT_EQ(
      capture->matching("[model][transcriber_slot] build_default_model id=sensevoice-small").size(),
      1u);
  // The concrete type tells whether a punctuation model was loaded or the text is passed on
  // unchanged.
  EXPECT_NE(dynamic_cast<const PassthroughPunctuation*>(h->punctuation().get()), nullptr);
  EXPECT_EQ(h->asr()->engine_type().kind, AsrEngineType::Kind::SenseVoice);
  // No speaker engine was asked for, so the handle has none.
  EXPECT_FALSE(h->speaker());
  const std::string text = recognise(core->core->runtime(), *h, spoken(tmp.path(), "hello world"));
  EXPECT_NE(text.find("hello"), std::string::npos) << text;
}

TEST_F(PipelineTest, ParaformerGetsTheCtTransformerPunctuation) {
  start("paraformer-large-zh-cn");
  auto h = acquire();
  ASSERT_TRUE(h) << h.error().debug();
  EXPECT_EQ(dynamic_cast<const PassthroughPunctuation*>(h->punctuation().get()), nullptr);
  EXPECT_EQ(h->asr()->engine_type().kind, AsrEngineType::Kind::ParaformerChinese);
  // The text of this recogniser is fixed, so the English words serve only to give the detector
  // some speech to find.
  const std::string text = recognise(core->core->runtime(), *h, spoken(tmp.path(), "hello world"));
  // The scripted recogniser says 你好世界; the punctuation model puts "，" after 好.
  EXPECT_NE(text.find("你好，世界"), std::string::npos) << text;
}

TEST_F(PipelineTest, AMissingSpeakerRepositoryKeepsTheDefaultFromLoading) {
  // The speaker repository is required even though this load does not ask for a speaker engine.
  start("sensevoice-small", [](ModelLayout& l) { fs::remove_all(l.root() / repos::kSpeaker); });
  auto h = acquire();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code(), "411002");
  // A refused load leaves nothing behind in the slot: the three flags are still false.
  EXPECT_EQ(core->core->transcriber_slot()->peek(), (TranscriberSlotPeek{false, false, false}));
}

TEST_F(PipelineTest, AVerifiedButBrokenModelFailsWithTheEnginesText) {
  start("sensevoice-small", [](ModelLayout& l) {
    // Added through the layout, so the catalogue pins these very bytes. The files pass
    // verification and only the engine can refuse them.
    l.add_file("SenseVoiceSmall-onnx", "model.onnx", "this is not an ONNX model\n");
  });
  log::ScopedCapture capture;
  auto h = acquire();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code(), "411900");
  auto failed = capture->matching("[model][service] failed error=");
  ASSERT_EQ(failed.size(), 1u);
  // Only asks that some text follows the prefix, because the wording belongs to ONNX Runtime.
  EXPECT_GT(failed[0].message.size(), std::strlen("[model][service] failed error="));
}

TEST_F(PipelineTest, ASpeakerModelWithItsInputNamedXEmbedsLikeTheFeatureOne) {
  start("sensevoice-small",
        [](ModelLayout& l) { l.add_repository(repos::kSpeaker, "campplus_input_x"); });
  log::ScopedCapture capture;
  auto h = acquire(/*speaker=*/true);
  ASSERT_TRUE(h) << h.error().debug();
  ASSERT_TRUE(h->speaker());
  // Shows that the other input name was really met and handled; without it the comparison below
  // would prove little.
  EXPECT_EQ(capture->matching("input_name_fallback configured=feature used=x").size(), 1u);
  // The ordinary model, loaded directly from the test models, serves as the reference.
  auto feature = diarization::load_campplus(
      (testing::test_model_dir("campplus") / "campplus_cn.onnx").string());
  ASSERT_TRUE(feature);
  // The handle gives only the general interface, and the embedder is reached through the concrete
  // type.
  auto x = dynamic_cast<const diarization::CampplusDiarizer*>(h->speaker().get());
  ASSERT_NE(x, nullptr);
  diarization::BatchTensor batch;
  batch.batch = 1;
  batch.frames = 3;
  batch.bins = 80;
  // One batch of 3 frames with 80 bins makes 240 values. They run from 0.00 to 0.16 and start over
  // every 17 entries, so frames and bins are not all alike.
  for (int i = 0; i < 240; ++i) batch.values.push_back(0.01f * static_cast<float>(i % 17));
  auto a = (*feature)->embedder()->run(batch);
  auto b = x->embedder()->run(batch);
  ASSERT_TRUE(a && b);
  // Exact equality: the input's name must make no difference to the numbers.
  EXPECT_EQ(a->rows, b->rows);
}

TEST_F(PipelineTest, AChangedDefaultIsPickedUpAtTheNextLoad) {
  start("sensevoice-small");
  auto first = acquire();
  ASSERT_TRUE(first);
  // Changing the default succeeds while a pipeline of the old one is in use.
  auto changed = core->core->invoke("select_default_model", {{"modelId", "paraformer-large-en"}});
  ASSERT_TRUE(changed.resolved) << changed.value.dump();
  // Still loaded and held: the slot keeps its pipeline until it is released.
  auto same = acquire();
  ASSERT_TRUE(same);
  // The same engine object, not just another one of the same kind.
  EXPECT_EQ(same->asr(), first->asr());
  // Holds the engine alone, without a handle, to see later that it outlives the slot's release.
  const auto kept = first->asr();
  // Assigning an error drops the handle stored in the result. Both must go, or the slot would not
  // be idle and the next call would leave the old pipeline loaded.
  first = Result<TranscriberHandle>(default_not_ready());
  same = Result<TranscriberHandle>(default_not_ready());
  core->core->transcriber_slot()->release_transcriber_if_idle("queue_empty");
  auto next = acquire();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->asr()->engine_type().kind, AsrEngineType::Kind::ParaformerEnglish);
  // The engine that was held on its own is still usable after the slot has moved on to the new
  // model.
  EXPECT_EQ(kept->engine_type().kind, AsrEngineType::Kind::SenseVoice);
}

// A model whose files verified but that an engine refused (here ONNX Runtime,
// a model file that is no ONNX model) is hashed again before the next load
// instead of trusted from its records; once for the same bytes: while the
// files keep the fingerprints that forced check found valid, a further refusal
// hashes nothing. One that loaded is not hashed again at all (below).
TEST_F(PipelineTest, AFailedLoadOfAVerifiedModelVerifiesItsFilesAgainBeforeTheNext) {
  start("sensevoice-small", [](ModelLayout& l) {
    l.add_file("SenseVoiceSmall-onnx", "model.onnx", "this is not an ONNX model\n");
  });
  // This first refusal is what makes the next load distrust the records. The capture opens after
  // it, so only later checks are counted.
  auto first = acquire();
  ASSERT_FALSE(first);
  log::ScopedCapture capture;
  auto before = files_hashed();
  auto second = acquire();
  ASSERT_FALSE(second);
  // At least one, since a check may cover more files than the one that was refused.
  EXPECT_GE(files_hashed() - before, 1u);
  const std::string reverified =
      "[model][service] reverified repository=SenseVoiceSmall-onnx valid=true";
  EXPECT_EQ(capture->matching(reverified).size(), 1u);
  // The same bytes refused again: proven once, they are not hashed again.
  before = files_hashed();
  ASSERT_FALSE(acquire());
  EXPECT_EQ(files_hashed() - before, 0u);
  EXPECT_EQ(capture->matching("[model][service] reverify_skipped repository=SenseVoiceSmall-onnx "
                              "reason=unchanged_since_reverified valid=true")
                .size(),
            1u);
  EXPECT_EQ(capture->matching(reverified).size(), 1u);
  // Written again, the file has a fingerprint of its own: the next check after
  // a refusal hashes the model's files again.
  const fs::path model = layout.root() / "SenseVoiceSmall-onnx" / "model.onnx";
  // The same bytes are written again, so size and content cannot show the change. Waiting makes
  // sure the new file times differ from the old, as otherwise the file could pass for unchanged.
  testing::wait_until_file_times_pass(model);
  testing::write_file(model, "this is not an ONNX model\n");
  ASSERT_FALSE(acquire());
  EXPECT_EQ(capture->matching(reverified).size(), 2u);
}

// The speech library's refusals: one that lies in the model file (invalid,
// of another architecture, unreadable limits) has the files hashed again
// once; one that does not (a session that cannot be made) hashes nothing,
// however often the load fails.
TEST(SpeechLibraryLoadFailure, OnlyARefusalOfTheModelFileVerifiesItAgain) {
  // This test does not use the fixture, so it installs the runtime on its own.
  testing::install_test_onnx_runtime();
  transcribe_cpp::TranscribeCppRuntimeOptions o;
  o.library_path = fs::path(KV_TEST_SPEECH_LIBRARY_DIR) / "libtranscribe_test.so";
  o.probe.executable = KV_PROBE_HELPER;
  o.probe.arguments = {"exit0"};
  auto library = std::make_shared<transcribe_cpp::TranscribeCppRuntime>(o);
  // The loader is registered for the whole process and shares ownership of the library, so it has
  // to be taken back before the test ends.
  register_transcribe_cpp_loader([library](const fs::path& path, bool cpu_only) {
    return transcribe_cpp::load_transcribe_cpp_model(library, path, cpu_only);
  });
  // The scripted library reads its behaviour from the model file, so each case is a different text
  // in that file.
  struct Case {
    const char* name;
    const char* script;  // after the magic line
    bool file_refused;
    const char* failure;  // a log line the failure writes
  };
  const Case cases[] = {
      {"a session that cannot be made", "arch whisper\nmode session_fail\n", false,
       "[transcribe][core] session_create_failed detail=session could not be created"},
      {"not a valid model", "arch whisper\nmode ok\nlayers 4\n", true,
       "[transcribe][core] model_load_failed detail=model file is not valid"},
      {"another architecture", "arch llama\nmode ok\n", true,
       "[model][service] failed error=语音识别模型格式不匹配"},
      {"limits that cannot be read", "arch whisper\nmode limits_fail\n", true,
       "[transcribe][core] session_limits_failed detail=model file is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own files, core and records, so a refusal in one cannot influence the
    // hashing in the next.
    testing::TempDir tmp("kv-speechlib-load");
    ModelLayout layout(tmp.path() / "models");
    layout.add_standard();
    // The script is pinned as the file's content, so verification passes and the refusal comes
    // from loading.
    layout.add_file("whisper-small-q5-1", "ggml-small-q5_1.bin",
                    std::string("KV-SCRIPTED-SPEECH-MODEL 1\n") + c.script);
    testing::TestCore core([&](AppCoreOptions& opts) { opts.model_catalogue = layout.catalogue(); });
    testing::set_model_settings(*core.core, layout.root(), "whisper-small-q5-1");
    auto acquire = [&] {
      return core.core->runtime().block_on(
          core.core->transcriber_slot()->acquire_transcriber(false));
    };
    // The first refusal happens outside the capture and the counts. It decides whether the
    // following load hashes the files again.
    auto first = acquire();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code(), "411900");
    log::ScopedCapture capture;
    // Two more loads: for a refused file the first of them hashes and the second does not, because
    // the bytes were just proven. For the session failure neither does.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      const auto before = files_hashed();
      auto again = acquire();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().code(), "411900");
      // Hashed again only right after the first refusal of the file.
      if (c.file_refused && attempt == 0)
        EXPECT_GE(files_hashed() - before, 1u);
      else
        EXPECT_EQ(files_hashed() - before, 0u);
    }
    EXPECT_EQ(capture
                  ->matching("[model][service] reverified repository=whisper-small-q5-1 "
                             "valid=true")
                  .size(),
              c.file_refused ? 1u : 0u);
    // One line from each of the two loads in the loop; the first failure came before the capture.
    EXPECT_EQ(capture->matching(c.failure).size(), 2u);
  }
  // The loader goes before the library is shut down, so nothing can load through a library that
  // has stopped.
  register_transcribe_cpp_loader({});
  library->shutdown();
}

TEST_F(PipelineTest, AModelThatLoadedIsTrustedFromItsRecordsAtTheNextLoad) {
  start("sensevoice-small");
  {
    // The inner block ends the handle's life, which leaves the slot idle for the release that
    // follows.
    auto h = acquire();
    ASSERT_TRUE(h) << h.error().debug();
  }
  core->core->transcriber_slot()->release_transcriber_if_idle("queue_empty");
  const auto before = files_hashed();
  auto again = acquire();
  ASSERT_TRUE(again) << again.error().debug();
  // The pipeline is built anew after the release, yet no file is hashed: the last load succeeded,
  // so the records are enough.
  EXPECT_EQ(files_hashed() - before, 0u);
}

}  // namespace
}  // namespace kv::model
