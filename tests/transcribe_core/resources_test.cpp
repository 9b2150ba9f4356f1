// Model file records and the resolver.
#include "transcribe_core/resources.h"

#include <gtest/gtest.h>

#include "fixture_io.h"
#include "transcribe_core/asr_engine_type.h"

namespace kv {
namespace {

// Checks how a model folder becomes a record of file paths, how a resolver hands such records out,
// and which engine kind belongs to a model id. The folder tests build small scratch trees and
// compare paths only, so a single letter is enough content for a model file. The resolver tests
// then put such records into a fixed resolver and read them back.
TEST(ModelFiles, QuantisedModelWinsWhenPresent) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    const char* want;
  };
  // With neither file present the plain name is still returned, not an error. The last row shows
  // that a folder with the quantised name wins as well, so existence decides and not the file
  // type.
  const Case cases[] = {
      {"both", {"model_quant.onnx", "model.onnx"}, {}, "model_quant.onnx"},
      {"plain_only", {"model.onnx"}, {}, "model.onnx"},
      {"neither", {}, {}, "model.onnx"},
      {"quant_is_a_dir", {"model.onnx"}, {"model_quant.onnx"}, "model_quant.onnx"},
  };
  for (const Case& c : cases) {
    // One folder per row keeps the files of one case from deciding the next.
    const auto dir = test::scratch_dir(std::string("resolver_") + c.name);
    for (const auto& f : c.files) test::write_text(dir / f, "x");
    for (const auto& d : c.dirs) std::filesystem::create_directories(dir / d);
    EXPECT_EQ(vad_model_files(dir).model_path, dir / c.want) << c.name;
    EXPECT_EQ(asr_model_files(dir).model_path, dir / c.want) << c.name;
    EXPECT_EQ(punctuation_model_files(dir).model_path, dir / c.want) << c.name;
  }
}

TEST(ModelFiles, RecordsPointIntoTheFolder) {
  const auto dir = test::scratch_dir("resolver_records");
  // This is the only file in the folder; the other paths below are expected although nothing
  // exists there.
  test::write_text(dir / "model_eb_quant.onnx", "x");
  const VadModelFiles v = vad_model_files(dir);
  EXPECT_EQ(v.config_path, dir / "config.yaml");
  EXPECT_EQ(v.cmvn_path, dir / "am.mvn");
  const OnnxModelFiles a = asr_model_files(dir);
  EXPECT_EQ(a.tokens_path, dir / "tokens.json");
  EXPECT_FALSE(a.extra.has_value());
  const OnnxModelFiles c = contextual_model_files(dir);
  ASSERT_TRUE(c.extra.has_value());
  EXPECT_EQ(c.extra->hotword_model_path, dir / "model_eb_quant.onnx");
  EXPECT_EQ(c.extra->seg_dict_path, dir / "seg_dict");
  // This folder is empty, so the hotword model falls back to the plain name. Both calls use one
  // name and so give the same path.
  EXPECT_EQ(contextual_model_files(test::scratch_dir("resolver_eb")).extra->hotword_model_path,
            test::scratch_dir("resolver_eb") / "model_eb.onnx");
  const PunctuationModelFiles p = punctuation_model_files(dir);
  EXPECT_EQ(p.config_path, dir / "config.yaml");
  EXPECT_EQ(p.tokens_path, dir / "tokens.json");
}

TEST(FixedResolver, ReturnsIndependentCopies) {
  const auto dir = test::scratch_dir("resolver_fixed");
  FixedModelResolver r(vad_model_files(dir / "vad"), asr_model_files(dir / "asr"), std::nullopt);
  auto a1 = r.asr_resources();
  auto a2 = r.asr_resources();
  ASSERT_TRUE(a1.ok());
  ASSERT_TRUE(a2.ok());
  EXPECT_EQ(*a1, *a2);
  // Changing the first copy must reach neither the second copy nor the resolver, so a fresh call
  // still equals a2.
  std::get<OnnxModelFiles>(*a1).model_path = "/elsewhere";
  EXPECT_NE(*a1, *a2);
  EXPECT_EQ(*r.asr_resources(), *a2);
  // The outer value says whether the call succeeded, the inner optional whether such a model is
  // configured.
  EXPECT_FALSE(r.punctuation_files()->has_value());
  EXPECT_FALSE(r.speaker_model_dir()->has_value());
  EXPECT_EQ(r.vad_files()->config_path, dir / "vad" / "config.yaml");

  FixedModelResolver s(vad_model_files(dir), SingleModelFile{dir / "ggml-small-q5_1.bin"},
                       punctuation_model_files(dir / "punc"));
  // std::get throws if the resolver returns the other kind of record, so this checks the kind as
  // well as the path.
  EXPECT_EQ(std::get<SingleModelFile>(*s.asr_resources()).model_path, dir / "ggml-small-q5_1.bin");
  ASSERT_TRUE(s.punctuation_files()->has_value());
}

TEST(EngineType, CatalogueTable) {
  using K = AsrEngineType::Kind;
  const std::pair<const char*, K> cases[] = {
      {"paraformer-large-zh-cn", K::ParaformerChinese},
      {"paraformer-large-en", K::ParaformerEnglish},
      {"paraformer-large-zh-cn-contextual", K::ParaformerContextual},
      {"sensevoice-small", K::SenseVoice},
      {"qwen3-asr-0.6b-q6-k", K::TranscribeCpp},
      {"qwen3-asr-1.7b-q5-k-m", K::TranscribeCpp},
      {"whisper-small-q5-1", K::TranscribeCpp},
      {"whisper-large-v3-turbo-q5-0", K::TranscribeCpp},
  };
  for (const auto& [id, kind] : cases) {
    auto t = model_engine_type(id);
    ASSERT_TRUE(t.has_value()) << id;
    EXPECT_EQ(t->kind, kind) << id;
  }
  // An unknown id gives no value, not a default engine.
  EXPECT_FALSE(model_engine_type("unknown-model").has_value());
  EXPECT_EQ(asr_engine_type_debug(AsrEngineType::of(K::SenseVoice)), "SenseVoice");
  EXPECT_EQ(asr_engine_type_debug(AsrEngineType::custom("x")), "Custom(\"x\")");
}

}  // namespace
}  // namespace kv
