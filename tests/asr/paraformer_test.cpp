// The Chinese and English Paraformer engines on the generated scripted models,
// with real ONNX Runtime.
#include "transcribe_core/asr/paraformer.h"

#include <gtest/gtest.h>

#include "asr_test_support.h"
#include "base/log.h"

namespace kv {
namespace {

using asr_test::EngineTest;
using asr_test::model_files;
using asr_test::tone;

// Runs the two plain Paraformer engines from audio to text on small scripted models whose output
// is known in advance. A helper loads a folder with the Chinese or the English loader and hands
// back the common engine interface, so the same checks serve both. The tests follow the path of a
// call: the audio check, feature extraction, the model's outputs, and the decoding of ids into
// text. Others break one model output or one file at a time and pin the error text that results.
class Paraformer : public EngineTest {};

// Returns null after recording the failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. Callers must therefore assert the pointer before they use it.
std::shared_ptr<AsrEngine> load(const std::string& folder, bool english = false) {
  if (english) {
    auto e = load_paraformer_english(model_files(folder));
    EXPECT_TRUE(e) << folder << ": " << e.error();
    return e ? *e : nullptr;
  }
  auto e = load_paraformer_chinese(model_files(folder));
  EXPECT_TRUE(e) << folder << ": " << e.error();
  return e ? *e : nullptr;
}

TEST_F(Paraformer, DecodesTheScriptedModelsExactly) {
  struct Case {
    const char* folder;
    bool english;
    const char* expected;
  } cases[] = {
      // One space between texts.
      {"paraformer_zh", false, "你 好 世 界"},
      // he@@ joins llo; predictor_bias 1 drops the fourth token ("again").
      {"paraformer_en", true, "hello world"},
      // Ids 0 and 2 skipped, the tie of ids 3 and 4 goes to 4, the ▁ join, trimmed.
      {"paraformer_pieces", false, "hello world"},
  };
  // The three folders exercise different ways of joining pieces: plain tokens with a space between
  // them, "@@" continuations that glue onto the next piece, and pieces marked with ▁.
  for (const auto& c : cases) {
    auto engine = load(c.folder, c.english);
    ASSERT_TRUE(engine);
    auto text = engine->transcribe(tone(16000), TranscribeLanguage::Auto);
    ASSERT_TRUE(text) << c.folder << ": " << text.error();
    EXPECT_EQ(*text, c.expected) << c.folder;
  }
}

TEST_F(Paraformer, TheLanguageChangesNothing) {
  auto engine = load("paraformer_zh");
  ASSERT_TRUE(engine);
  // None of the three languages may alter the text, not even English or Korean on a model that
  // answers in Chinese.
  for (auto lang : {TranscribeLanguage::En, TranscribeLanguage::Zh, TranscribeLanguage::Ko}) {
    auto text = engine->transcribe(tone(8000), lang);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "你 好 世 界");
  }
}

TEST_F(Paraformer, ConstantAnswersDifferOnlyInTheType) {
  auto zh = load("paraformer_zh");
  // The English loader gets the Chinese folder on purpose: with identical files, the reported type
  // is the one answer that can differ.
  auto en = load("paraformer_zh", /*english=*/true);
  ASSERT_TRUE(zh && en);
  EXPECT_EQ(zh->engine_type(), AsrEngineType::of(AsrEngineType::Kind::ParaformerChinese));
  EXPECT_EQ(en->engine_type(), AsrEngineType::of(AsrEngineType::Kind::ParaformerEnglish));
  for (const auto& e : {zh, en}) {
    EXPECT_EQ(e->audio_spec(), (AudioSpec{16000, 1}));
    EXPECT_EQ(e->max_input_samples(), std::nullopt);
    EXPECT_FALSE(e->needs_reload());
    EXPECT_EQ(e->as_timed(), nullptr);
  }
}

TEST_F(Paraformer, RefusesWrongAudioAndEmptyAudio) {
  auto zh = load("paraformer_zh");
  auto en = load("paraformer_en", /*english=*/true);
  ASSERT_TRUE(zh && en);
  struct Case {
    // A borrowed pointer; zh and en above own the engines and outlive the table.
    AsrEngine* engine;
    AudioBuffer audio;
    std::string expected;
  } cases[] = {
      {en.get(), tone(4410, 44100, 2),
       "ParaformerEnglishEngine expected audio spec AudioSpec { sample_rate: 16000, channels: 1 "
       "}, got AudioSpec { sample_rate: 44100, channels: 2 }"},
      {zh.get(), tone(800, 8000, 1),
       "ParaformerChineseEngine expected audio spec AudioSpec { sample_rate: 16000, channels: 1 "
       "}, got AudioSpec { sample_rate: 8000, channels: 1 }"},
      {zh.get(), tone(1600, 16000, 2),
       "ParaformerChineseEngine expected audio spec AudioSpec { sample_rate: 16000, channels: 1 "
       "}, got AudioSpec { sample_rate: 16000, channels: 2 }"},
      {zh.get(), asr_test::empty_audio(), "音频数据为空"},
      {zh.get(), tone(399), "音频太短，无法提取特征"},
  };
  // The rows go from a wrong spec to a right one with too little audio. 399 samples is one short
  // of the 400 that make a single filter-bank frame, so no features can be computed, and that text
  // differs from the one for no audio at all.
  for (const auto& c : cases) {
    auto text = c.engine->transcribe(c.audio, TranscribeLanguage::Auto);
    ASSERT_FALSE(text) << c.expected;
    EXPECT_EQ(text.error().message, c.expected);
  }
  // A failed call leaves the engine usable.
  auto again = zh->transcribe(tone(16000), TranscribeLanguage::Auto);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "你 好 世 界");
}

TEST_F(Paraformer, BadModelOutputsGiveErrorTextsNotCrashes) {
  struct Case {
    const char* folder;
    std::string expected;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"paraformer_zh_rank2", "logits 维度错误: [17, 8]"},
      {"paraformer_zh_no_token_num", "推理任务失败: the model has no output \"token_num\""},
      {"paraformer_zh_no_logits", "推理任务失败: the model has no output \"logits\""},
      {"paraformer_zh_empty_token_num", "推理任务失败: token_num holds no value [0]"},
      {"paraformer_zh_zero_batch", "推理任务失败: logits has no batch entry [0, 17, 8]"},
      {"paraformer_zh_nan", "推理任务失败: logits row 0 holds NaN"},
      // V = 0: every row's id is 0, nothing survives, so nothing was recognised.
      {"paraformer_zh_zero_vocab", "未识别到有效文本"},
  };
  // These models load without complaint; the fault shows only once a call looks at the outputs.
  // The shapes in the texts follow from the input: 16000 samples give 98 filter-bank frames, and
  // taking every sixth of them, rounded up, gives the 17 rows.
  for (const auto& c : cases) {
    auto engine = load(c.folder);
    ASSERT_TRUE(engine) << c.folder;
    auto text = engine->transcribe(tone(16000), TranscribeLanguage::Auto);
    ASSERT_FALSE(text) << c.folder << " gave " << *text;
    EXPECT_EQ(text.error().message, c.expected) << c.folder;
  }
}

TEST_F(Paraformer, ShortAudioDecodingToNothingIsAnError) {
  // 400 samples: one filter-bank frame, one LFR frame; token_num 1 with bias 1 keeps none.
  auto en = load("paraformer_en", /*english=*/true);
  ASSERT_TRUE(en);
  // Unlike the 399-sample case, this audio gets through feature extraction and the model, so the
  // error comes from the decoding, which ends with no token.
  auto text = en->transcribe(tone(400), TranscribeLanguage::Auto);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "未识别到有效文本");
}

TEST_F(Paraformer, LoadingFailuresNameTheirStep) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* remove;   // file removed from a copy of paraformer_zh
    const char* replace;  // or replaced by this text
    std::string expected_prefix;
  } cases[] = {
      {"no config", "config.yaml", nullptr, "读取 config.yaml 失败: "},
      {"no am.mvn", "am.mvn", nullptr, "读取 am.mvn 失败"},
      {"no tokens", "tokens.json", nullptr, "读取 tokens.json 失败: "},
      {"bad tokens", "tokens.json", "{}", "解析 tokens.json 失败: "},
      {"not ONNX", "model.onnx", "not a model", "加载 ONNX 模型失败: "},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one case's removed or replaced file from affecting the
    // next.
    testing::TempDir case_dir;
    const auto folder = asr_test::copy_model("paraformer_zh", case_dir);
    // The file is removed in every case, and then written again with bad content in the rows that
    // have a replacement.
    std::filesystem::remove(folder / c.remove);
    if (c.replace) testing::write_file(folder / c.remove, c.replace);
    auto e = load_paraformer_chinese(asr_model_files(folder));
    ASSERT_FALSE(e) << c.name;
    // Only the start is compared, so the reason that follows may vary with the system or the
    // library.
    EXPECT_EQ(e.error().message.rfind(c.expected_prefix, 0), 0u)
        << c.name << ": " << e.error().message;
  }
  // A missing model file has its own exact text with the quoted path, distinct from the text for a
  // file that exists but cannot be loaded. The English loader is used here, while the table above
  // went through the Chinese one.
  const auto folder = asr_test::copy_model("paraformer_zh", dir);
  std::filesystem::remove(folder / "model.onnx");
  auto e = load_paraformer_english(asr_model_files(folder));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "模型文件不存在: \"" + (folder / "model.onnx").string() + "\"");
}

TEST_F(Paraformer, LoadingLogsTheEngineRecord) {
  // Must exist before the loads, which write the records. Each text is then expected once although
  // two engines load, so each loader has to log its own record and not the other's.
  log::ScopedCapture cap;
  ASSERT_TRUE(load("paraformer_zh"));
  ASSERT_TRUE(load("paraformer_en", true));
  EXPECT_EQ(cap->matching("✅ Paraformer 中文引擎初始化成功").size(), 1u);
  EXPECT_EQ(cap->matching("✅ Paraformer 英文引擎初始化成功").size(), 1u);
}

}  // namespace
}  // namespace kv
