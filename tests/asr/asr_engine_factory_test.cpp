// The default recogniser factory: type checks first, then the resources'
// variant, then the engine's own loader; the speech-library hook.
#include <gtest/gtest.h>

#include <stdexcept>

#include "asr_test_support.h"
#include "base/log.h"
#include "transcribe_core/asr/asr_engine.h"

namespace kv {
namespace {

using asr_test::EngineTest;
using K = AsrEngineType::Kind;

// The base fixture installs the test ONNX runtime before each test, which the engines built here
// need.
class AsrFactory : public EngineTest {
 protected:
  // The loader is registered for the whole process, so it would leak into the next test. Clearing
  // it also drops a lambda that holds references to a finished test's locals.
  void TearDown() override { register_transcribe_cpp_loader({}); }
  DefaultAsrEngineFactory factory;
};

TEST_F(AsrFactory, CustomTypesAndMismatchedResourcesAreRefused) {
  // Neither path exists, so a refusal with the expected text shows that the check came before any
  // file was opened.
  const SingleModelFile single{"/nonexistent/model.gguf"};
  const OnnxModelFiles onnx = asr_model_files("/nonexistent/folder");
  // The custom type is refused with the same text for both kinds of resources, so the type is
  // judged before the match. The other rows pair a known type with the wrong kind.
  struct Case {
    AsrEngineType type;
    AsrModelResources resources;
    std::string expected;
  } cases[] = {
      {AsrEngineType::custom("asr-x"), onnx,
       "DefaultAsrEngineFactory does not know custom ASR engine type: asr-x"},
      {AsrEngineType::custom("asr-x"), single,
       "DefaultAsrEngineFactory does not know custom ASR engine type: asr-x"},
      {AsrEngineType::of(K::SenseVoice), single,
       "ASR engine type and model resources do not match"},
      {AsrEngineType::of(K::ParaformerChinese), single,
       "ASR engine type and model resources do not match"},
      {AsrEngineType::of(K::ParaformerEnglish), single,
       "ASR engine type and model resources do not match"},
      {AsrEngineType::of(K::ParaformerContextual), single,
       "ASR engine type and model resources do not match"},
      {AsrEngineType::of(K::TranscribeCpp), onnx,
       "ASR engine type and model resources do not match"},
  };
  for (const auto& c : cases) {
    for (bool cpu_only : {false, true}) {
      auto e = factory.create(c.type, c.resources, cpu_only);
      ASSERT_FALSE(e) << c.expected;
      EXPECT_EQ(e.error().message, c.expected);
    }
  }
}

// The requested type decides what engine_type reports, not the folder: the English row loads the
// same files as the Chinese one and must still call itself English.
TEST_F(AsrFactory, BuildsTheEngineTheTypeNames) {
  struct Case {
    K kind;
    OnnxModelFiles files;
    // True for SenseVoice alone, the one engine here whose as_timed gives a non-null result.
    bool timed;
  } cases[] = {
      {K::ParaformerChinese, asr_test::model_files("paraformer_zh"), false},
      {K::ParaformerEnglish, asr_test::model_files("paraformer_zh"), false},
      {K::ParaformerContextual,
       contextual_model_files(testing::test_model_dir("paraformer_contextual")), false},
      {K::SenseVoice, asr_test::model_files("sensevoice"), true},
  };
  for (const auto& c : cases) {
    for (bool cpu_only : {false, true}) {
      auto e = factory.create(AsrEngineType::of(c.kind), c.files, cpu_only);
      ASSERT_TRUE(e) << static_cast<int>(c.kind) << ": " << e.error();
      EXPECT_EQ((*e)->engine_type(), AsrEngineType::of(c.kind));
      EXPECT_EQ((*e)->as_timed() != nullptr, c.timed);
      // Proves that the engine can run, not merely load; the recognised text itself is not
      // compared.
      auto text =
          (*e)->transcribe(asr_test::tone(asr_test::kElevenFrames), TranscribeLanguage::Auto);
      EXPECT_TRUE(text) << text.error();
    }
  }
}

TEST_F(AsrFactory, LoaderTextsPassUnchanged) {
  auto e = factory.create(AsrEngineType::of(K::ParaformerChinese),
                          asr_model_files("/nonexistent/folder"), false);
  ASSERT_FALSE(e);
  // Exact text, operating system part included: the factory must add no prefix of its own.
  EXPECT_EQ(e.error().message, "读取 config.yaml 失败: No such file or directory (os error 2)");
  // Uses the general file helper instead of contextual_model_files, which the building test uses
  // for this type, so the extra paths are absent and the loader says so.
  auto c = factory.create(AsrEngineType::of(K::ParaformerContextual),
                          asr_test::model_files("paraformer_contextual"), false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "Contextual ASR 缺少 extra 路径配置");
}

// A stand-in for the speech-library engine, to show the hook's wiring.
class FixedEngine final : public AsrEngine {
 public:
  AsrEngineType engine_type() const override { return AsrEngineType::of(K::TranscribeCpp); }
  AudioSpec audio_spec() const override { return {16000, 1}; }
  // 480000 samples at 16000 per second are 30 seconds. The test looks for this number to recognise
  // the engine through the base pointer.
  std::optional<std::size_t> max_input_samples() const override { return 480000; }
  bool needs_reload() const override { return false; }
  CoreResult<std::string> transcribe(const AudioBuffer&, TranscribeLanguage) const override {
    return std::string("fixed");
  }
};

TEST_F(AsrFactory, SpeechLibraryTypeGoesThroughTheRegisteredLoader) {
  const SingleModelFile single{"/models/whisper.gguf"};
  // No loader is registered yet, so the type is known and the resources match, but there is
  // nothing to build the engine with.
  auto none = factory.create(AsrEngineType::of(K::TranscribeCpp), single, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kTranscribeCppUnavailable);

  std::filesystem::path seen_path;
  bool seen_cpu_only = false;
  // Captures the two locals by reference, which holds because the loader is replaced below and
  // cleared in TearDown.
  register_transcribe_cpp_loader(
      [&](const std::filesystem::path& p, bool cpu_only) -> CoreResult<std::shared_ptr<AsrEngine>> {
        seen_path = p;
        seen_cpu_only = cpu_only;
        return std::shared_ptr<AsrEngine>(std::make_shared<FixedEngine>());
      });
  // Passes true while seen_cpu_only starts as false, so the check below fails if the flag is not
  // handed on.
  auto e = factory.create(AsrEngineType::of(K::TranscribeCpp), single, true);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ((*e)->max_input_samples(), std::optional<std::size_t>(480000));
  EXPECT_EQ(seen_path, single.model_path);
  EXPECT_TRUE(seen_cpu_only);

  // Registering again replaces the earlier loader, and the error it returns must reach the caller
  // word for word.
  register_transcribe_cpp_loader(
      [](const std::filesystem::path&, bool) -> CoreResult<std::shared_ptr<AsrEngine>> {
        return TranscribeCoreError("模型加载失败: bad file");
      });
  auto failed = factory.create(AsrEngineType::of(K::TranscribeCpp), single, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "模型加载失败: bad file");
}

// An error the loader returns passes through, but a fault, thrown or a null engine, gives the
// caller a general text and puts the detail in the log.
TEST_F(AsrFactory, LoaderFaultIsLoggedAndReportedAsLoadFailure) {
  register_transcribe_cpp_loader(
      [](const std::filesystem::path&, bool) -> CoreResult<std::shared_ptr<AsrEngine>> {
        throw std::runtime_error("worker died");
      });
  log::ScopedCapture cap;
  auto e = factory.create(AsrEngineType::of(K::TranscribeCpp), SingleModelFile{"/m.gguf"}, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "语音识别模型加载失败");
  auto warn = cap->matching("[transcribe][core] model_load_join_failed detail=worker died");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);

  // A success holding a null pointer must become an error, or the caller would pass its own check
  // and then call through null.
  register_transcribe_cpp_loader(
      [](const std::filesystem::path&, bool) -> CoreResult<std::shared_ptr<AsrEngine>> {
        return std::shared_ptr<AsrEngine>();
      });
  auto null =
      factory.create(AsrEngineType::of(K::TranscribeCpp), SingleModelFile{"/m.gguf"}, false);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message, "语音识别模型加载失败");
  // The capture still holds the first warning, so the detail is part of the search to find just
  // the second.
  EXPECT_EQ(cap->matching("model_load_join_failed detail=the loader returned no engine").size(),
            1u);
}

}  // namespace
}  // namespace kv
