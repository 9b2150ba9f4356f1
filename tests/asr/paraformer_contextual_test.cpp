// The contextual Paraformer on the generated models: its zero bias input, its
// loading steps and their texts.
#include "transcribe_core/asr/paraformer_contextual.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "asr_test_support.h"
#include "base/log.h"

namespace kv {
namespace {

using asr_test::EngineTest;
using asr_test::tone;

// Loads the contextual engine from generated model folders and checks what it sends, answers and
// refuses. The loader takes a set of file paths, builds the hotword tables and opens two models,
// the main one and the hotword encoder; a failure at one of these steps comes back as an error
// with its own text. Transcription then runs with a cached bias of zeros, which one of the models
// verifies by changing its output when the bias is wrong.
class ContextualParaformer : public EngineTest {};

TEST_F(ContextualParaformer, SendsAnAllZeroBiasOfOneRow) {
  // The check model keeps its script only while "bias_embed" is [1, 1, 512] and
  // all zero; any other bias turns every token into "<unk>".
  for (const char* folder : {"paraformer_contextual_bias_check", "paraformer_contextual"}) {
    // The check model proves what reaches the session, which cached_bias() alone cannot show; the
    // ordinary folder proves that the same engine code also works on the model the other tests
    // use.
    auto engine =
        load_paraformer_contextual(contextual_model_files(testing::test_model_dir(folder)));
    ASSERT_TRUE(engine) << folder << ": " << engine.error();
    EXPECT_EQ((*engine)->cached_bias().size(), 512u);
    EXPECT_TRUE(std::all_of((*engine)->cached_bias().begin(), (*engine)->cached_bias().end(),
                            [](float v) { return v == 0.0f; }));
    // The text must be the same for both languages, as the scripted models answer without regard
    // to the language.
    for (auto lang : {TranscribeLanguage::Auto, TranscribeLanguage::En}) {
      auto text = (*engine)->transcribe(tone(16000), lang);
      ASSERT_TRUE(text) << folder << ": " << text.error();
      EXPECT_EQ(*text, "你 好 世 界") << folder;
    }
  }
}

TEST_F(ContextualParaformer, ConstantAnswersAndHotwordTables) {
  auto engine = load_paraformer_contextual(
      contextual_model_files(testing::test_model_dir("paraformer_contextual")));
  ASSERT_TRUE(engine) << engine.error();
  // The constant answers are read through the base interface, the way a caller that holds just an
  // AsrEngine sees them.
  const AsrEngine& e = **engine;
  EXPECT_EQ(e.engine_type(), AsrEngineType::of(AsrEngineType::Kind::ParaformerContextual));
  EXPECT_EQ(e.audio_spec(), (AudioSpec{16000, 1}));
  // No value means that the engine states no upper limit on the input length.
  EXPECT_EQ(e.max_input_samples(), std::nullopt);
  EXPECT_FALSE(e.needs_reload());
  EXPECT_EQ(e.as_timed(), nullptr);
  EXPECT_EQ((*engine)->hotwords().word_pieces.size(), 3u);
  EXPECT_EQ((*engine)->hotwords().token_ids.at("界"), 6u);
}

TEST_F(ContextualParaformer, RefusesWrongAndEmptyAudio) {
  auto engine = load_paraformer_contextual(
      contextual_model_files(testing::test_model_dir("paraformer_contextual")));
  ASSERT_TRUE(engine) << engine.error();
  // 800 samples at 8000 Hz is a tenth of a second of non-empty mono audio, so the sample rate is
  // the one thing wrong with it.
  auto spec = (*engine)->transcribe(tone(800, 8000), TranscribeLanguage::Auto);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message,
            "ParaformerContextualEngine expected audio spec AudioSpec { sample_rate: 16000, "
            "channels: 1 }, got AudioSpec { sample_rate: 8000, channels: 1 }");
  // Empty audio is an error for this engine, whereas SenseVoice answers it with an empty result.
  auto empty = (*engine)->transcribe(asr_test::empty_audio(), TranscribeLanguage::Auto);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "音频数据为空");
}

TEST_F(ContextualParaformer, LoadingStepsFailInOrderWithTheirTexts) {
  testing::TempDir dir;
  // The test works on a private copy of the model folder, because it later writes a broken file
  // beside the good ones.
  const auto folder = asr_test::copy_model("paraformer_contextual", dir);
  const auto good = contextual_model_files(folder);
  const std::string q = "\"";

  struct Case {
    const char* name;
    OnnxModelFiles files;
    std::string expected;
  };
  // Each block copies the good paths afresh and spoils one of them, so the expected text belongs
  // to that step alone.
  std::vector<Case> cases;
  {
    auto f = good;
    f.extra.reset();
    cases.push_back({"no extra", f, "Contextual ASR 缺少 extra 路径配置"});
  }
  {
    auto f = good;
    f.extra->seg_dict_path.reset();
    cases.push_back({"no seg_dict path", f, "Contextual ASR 缺少 seg_dict 路径"});
  }
  {
    auto f = good;
    // The path is set but names no file, so the text comes from the failed read, unlike the case
    // above where the path itself is absent. Error 2 is the system's ENOENT.
    f.extra->seg_dict_path = folder / "nope";
    cases.push_back(
        {"seg_dict missing", f, "读取 seg_dict 失败: No such file or directory (os error 2)"});
  }
  {
    auto f = good;
    f.model_path = folder / "missing.onnx";
    cases.push_back(
        {"main model missing", f, "主模型文件不存在: " + q + f.model_path.string() + q});
  }
  {
    auto f = good;
    f.extra->hotword_model_path.reset();
    cases.push_back({"no encoder path", f, "Contextual ASR 缺少热词编码器路径"});
  }
  {
    auto f = good;
    f.extra->hotword_model_path = folder / "eb_missing.onnx";
    cases.push_back({"encoder missing", f,
                     "热词编码器文件不存在: " + q + (folder / "eb_missing.onnx").string() + q});
  }
  for (const auto& c : cases) {
    auto e = load_paraformer_contextual(c.files);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().message, c.expected) << c.name;
  }

  // This file exists, so it passes the existence checks and fails later, when the model is opened.
  // The same file serves for both models, and the prefix tells which of them failed.
  testing::write_file(folder / "broken.onnx", "not a model");
  auto main_bad = good;
  main_bad.model_path = folder / "broken.onnx";
  auto e1 = load_paraformer_contextual(main_bad);
  ASSERT_FALSE(e1);
  // rfind with position 0 tests for a prefix; the rest of the text is left open because it
  // describes the failure in the model loading itself.
  EXPECT_EQ(e1.error().message.rfind("加载 backbone 模型失败: ", 0), 0u) << e1.error();
  auto eb_bad = good;
  eb_bad.extra->hotword_model_path = folder / "broken.onnx";
  auto e2 = load_paraformer_contextual(eb_bad);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message.rfind("加载热词编码器失败: ", 0), 0u) << e2.error();
}

TEST_F(ContextualParaformer, LogsTheEncoderNames) {
  // The capture has to start before the load, since the names are logged while the engine is being
  // built.
  log::ScopedCapture cap;
  auto engine = load_paraformer_contextual(
      contextual_model_files(testing::test_model_dir("paraformer_contextual")));
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(cap->matching("热词编码器输入名称: [\"hotword\"]").size(), 1u);
  EXPECT_EQ(cap->matching("热词编码器输出名称: [\"hotword_embedding\"]").size(), 1u);
  EXPECT_EQ(cap->matching("✅ Paraformer Contextual 热词引擎初始化成功").size(), 1u);
}

}  // namespace
}  // namespace kv
