// The generated test models answer as their generator documents, so the engines'
// tests can rely on them.
#include "test_models/test_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "transcribe_core/config_loader.h"
#include "transcribe_core/feature_processor.h"
#include "transcribe_core/onnx/onnx_runtime.h"

namespace kv::onnx {
namespace {

namespace fs = std::filesystem;
using testing::test_model_dir;

// Common ground for the model tests: SetUp installs the ONNX Runtime before a test opens a
// session.
class TestModels : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_test_onnx_runtime(); }

  // Opens one model file of a generated folder. A failure is recorded but does not stop the test,
  // and null comes back, so callers check the pointer before use. The message is built only on
  // failure, which is why s.error() may be read there.
  static std::shared_ptr<Session> open(const std::string& folder,
                                       const std::string& file = "model.onnx") {
    auto s = Session::create(test_model_dir(folder) / file);
    EXPECT_TRUE(s) << folder << ": " << s.error().message;
    return s ? *s : nullptr;
  }
};

// Returns the index of the largest value in each row of the last dimension. The leading dimensions
// are flattened, so {1, 9, 8} gives nine ids; on a tie the lowest index wins. The tensor must hold
// floats.
std::vector<std::int64_t> argmax_rows(const Tensor& t) {
  auto v = *t.f32();
  std::int64_t cols = t.shape().back();
  std::vector<std::int64_t> ids;
  // cols > 0 is tested first, so a last dimension of size zero ends the loop before the division.
  for (std::size_t r = 0; cols > 0 && r < v.size() / cols; ++r) {
    auto row = v.subspan(r * cols, cols);
    ids.push_back(std::max_element(row.begin(), row.end()) - row.begin());
  }
  return ids;
}

TEST_F(TestModels, EveryFolderHoldsWhatItsEngineReads) {
  // Presence is all that is checked. The sets differ: the punctuation model has no am.mvn, and the
  // contextual recogniser adds a second network and seg_dict.
  struct Case {
    const char* folder;
    std::vector<const char*> files;
  } cases[] = {
      {"vad_scripted_speech", {"config.yaml", "am.mvn", "model.onnx"}},
      {"vad_energy", {"config.yaml", "am.mvn", "model.onnx"}},
      {"paraformer_zh", {"config.yaml", "am.mvn", "tokens.json", "model.onnx"}},
      {"paraformer_contextual",
       {"config.yaml", "am.mvn", "tokens.json", "model.onnx", "model_eb.onnx", "seg_dict"}},
      {"sensevoice", {"config.yaml", "am.mvn", "tokens.json", "model.onnx"}},
      {"punc_ct_transformer", {"config.yaml", "tokens.json", "model.onnx"}},
      {"campplus", {"campplus_cn.onnx"}},
  };
  for (const auto& c : cases) {
    for (const char* f : c.files) {
      EXPECT_TRUE(fs::is_regular_file(test_model_dir(c.folder) / f)) << c.folder << "/" << f;
    }
  }
}

TEST_F(TestModels, ConfigurationsAndStatisticsLoadWithTheFrontEndReaders) {
  // The CMVN size is lfr_m stacked frames of 80 mel bins: 5 * 80 = 400 for the detectors and 7 *
  // 80 = 560 for the recognisers.
  struct Case {
    const char* folder;
    std::uint64_t lfr_m, lfr_n;
    std::size_t cmvn_dim;
  } cases[] = {
      {"vad_scripted_speech", 5, 1, 400},   {"vad_energy", 5, 1, 400},
      {"paraformer_zh", 7, 6, 560},         {"paraformer_en", 7, 6, 560},
      {"paraformer_contextual", 7, 6, 560}, {"sensevoice", 7, 6, 560},
  };
  for (const auto& c : cases) {
    auto cfg = config_loader::load_model_config(test_model_dir(c.folder) / "config.yaml");
    ASSERT_TRUE(cfg) << c.folder << ": " << cfg.error();
    EXPECT_EQ(cfg->frontend_conf.fs, 16000u) << c.folder;
    EXPECT_EQ(cfg->frontend_conf.n_mels, 80u) << c.folder;
    EXPECT_EQ(cfg->frontend_conf.lfr_m, c.lfr_m) << c.folder;
    EXPECT_EQ(cfg->frontend_conf.lfr_n, c.lfr_n) << c.folder;
    auto fp = new_feature_processor(test_model_dir(c.folder) / "am.mvn", c.lfr_m, c.lfr_n);
    ASSERT_TRUE(fp) << c.folder << ": " << fp.error();
    EXPECT_EQ(fp->cmvn_dim(), c.cmvn_dim) << c.folder;
  }
  auto en = config_loader::load_model_config(test_model_dir("paraformer_en") / "config.yaml");
  ASSERT_TRUE(en);
  EXPECT_EQ(en->model_conf.predictor_bias, 1);
  auto punc =
      config_loader::load_punc_config(test_model_dir("punc_ct_transformer") / "config.yaml");
  ASSERT_TRUE(punc) << punc.error();
  // The position in this list is the class number the punctuation model answers with, so 2 is "，"
  // and 5 is "、". The order matters as much as the content.
  EXPECT_EQ(punc->model_conf.punc_list,
            (std::vector<std::string>{"<unk>", "_", "，", "。", "？", "、"}));
}

TEST_F(TestModels, ParaformerDecodesItsScriptAndHonoursTheLength) {
  for (const char* folder : {"paraformer_zh", "paraformer_en", "paraformer_contextual"}) {
    auto s = open(folder);
    ASSERT_TRUE(s);
    // The script has four tokens: a length of 2 cuts it short and 9 runs past its end, so
    // token_num must be 2 and then 4.
    for (std::int32_t t : {2, 9}) {
      std::vector<float> feats(static_cast<std::size_t>(t) * 560, 0.5f);
      std::vector<std::int32_t> len{t};
      std::vector<float> bias(512, 0.0f);
      std::vector<NamedInput> in{{"speech", TensorView::f32(feats, {1, t, 560})},
                                 {"speech_lengths", TensorView::i32(len, {1})}};
      // The contextual model takes a third input, here a single all-zero row of 512 values; the
      // other two models are run without it.
      if (std::string(folder) == "paraformer_contextual") {
        in.push_back({"bias_embed", TensorView::f32(bias, {1, 1, 512})});
      }
      auto out = s->run(in);
      ASSERT_TRUE(out) << folder << ": " << out.error().message;
      const Tensor* logits = *out->get("logits");
      EXPECT_EQ(logits->shape(), (std::vector<std::int64_t>{1, t, 8})) << folder;
      auto ids = argmax_rows(*logits);
      // The winning ids cycle through 3, 4, 5, 6, also past token_num: with t = 9, row 8 is 3
      // again.
      for (std::int32_t n = 0; n < t; ++n) EXPECT_EQ(ids[n], 3 + n % 4) << folder;
      EXPECT_EQ((*(*out->get("token_num"))->i32())[0], std::min(t, 4)) << folder;
    }
  }
  auto eb = open("paraformer_contextual", "model_eb.onnx");
  ASSERT_TRUE(eb);
  EXPECT_EQ(eb->input_names(), (std::vector<std::string>{"hotword"}));
  EXPECT_EQ(eb->output_names(), (std::vector<std::string>{"hotword_embedding"}));
}

TEST_F(TestModels, BadRecogniserVariantsAreBadAsDocumented) {
  std::vector<float> feats(5 * 560, 0.5f);
  std::vector<std::int32_t> len{5}, lang{0}, norm{14};
  auto para_in = std::vector<NamedInput>{{"speech", TensorView::f32(feats, {1, 5, 560})},
                                         {"speech_lengths", TensorView::i32(len, {1})}};
  auto sv_in = para_in;
  sv_in.push_back({"language", TensorView::i32(lang, {1})});
  sv_in.push_back({"textnorm", TensorView::i32(norm, {1})});
  // Each row breaks one property while the run itself still succeeds, so it is the engine that has
  // to notice. The sensevoice models put 4 rows ahead of the 5 frames, hence 9 rows.
  struct Case {
    const char* folder;
    bool sensevoice;
    const char* output;               // the output to look at
    std::vector<std::int64_t> shape;  // its shape; empty: the output is missing
    bool nan;
  } cases[] = {
      {"paraformer_zh_rank2", false, "logits", {5, 8}, false},
      {"paraformer_zh_no_token_num", false, "token_num", {}, false},
      {"paraformer_zh_nan", false, "logits", {1, 5, 8}, true},
      {"paraformer_zh_zero_vocab", false, "logits", {1, 5, 0}, false},
      {"sensevoice_rank2", true, "ctc_logits", {9, 64}, false},
      {"sensevoice_no_lens", true, "encoder_out_lens", {}, false},
      {"sensevoice_zero_vocab", true, "ctc_logits", {1, 9, 0}, false},
      {"sensevoice_nan", true, "ctc_logits", {1, 9, 64}, true},
  };
  for (const auto& c : cases) {
    auto s = open(c.folder);
    ASSERT_TRUE(s);
    auto out = s->run(c.sensevoice ? sv_in : para_in);
    ASSERT_TRUE(out) << c.folder << ": " << out.error().message;
    auto t = out->get(c.output);
    // An empty shape means that the output must be missing, so there is no tensor to look at. A
    // zero vocabulary is a different case: the output exists with a shape such as {1, 5, 0}.
    if (c.shape.empty()) {
      EXPECT_FALSE(t) << c.folder;
      continue;
    }
    ASSERT_TRUE(t) << c.folder;
    EXPECT_EQ((*t)->shape(), c.shape) << c.folder;
    auto v = *(*t)->f32();
    if (c.nan) {
      EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return std::isnan(x); }));
    }
  }
}

TEST_F(TestModels, SenseVoiceScriptsFramesAndEchoesItsInputs) {
  std::vector<float> feats(10 * 560, 0.5f);
  std::vector<std::int32_t> len{10}, lang{3}, norm{14};
  std::vector<NamedInput> in{{"speech", TensorView::f32(feats, {1, 10, 560})},
                             {"speech_lengths", TensorView::i32(len, {1})},
                             {"language", TensorView::i32(lang, {1})},
                             {"textnorm", TensorView::i32(norm, {1})}};
  auto plain = open("sensevoice");
  ASSERT_TRUE(plain);
  auto out = plain->run(in);
  ASSERT_TRUE(out) << out.error().message;
  // Ten frames give 14 rows: the four ids 5, 7, 8, 9, then the five-frame script 3, 3, 0, 4, 0
  // twice. The length output counts the four extra rows too.
  EXPECT_EQ(argmax_rows(**out->get("ctc_logits")),
            (std::vector<std::int64_t>{5, 7, 8, 9, 3, 3, 0, 4, 0, 3, 3, 0, 4, 0}));
  EXPECT_EQ((*(*out->get("encoder_out_lens"))->i32())[0], 14);

  auto echo = open("sensevoice_echo");
  ASSERT_TRUE(echo);
  auto out2 = echo->run(in);
  ASSERT_TRUE(out2) << out2.error().message;
  // The echo variant shows which inputs reached the model: row 4 is 13 and row 6 is 24, each 10
  // above the language 3 and the textnorm 14.
  EXPECT_EQ(argmax_rows(**out2->get("ctc_logits")),
            (std::vector<std::int64_t>{5, 7, 8, 9, 13, 0, 24, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(TestModels, PunctuationClassesFollowTheWordTable) {
  auto s = open("punc_ct_transformer");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->input_names(), (std::vector<std::string>{"inputs", "text_lengths"}));
  EXPECT_EQ(s->output_names(), (std::vector<std::string>{"logits"}));
  // Word ids 2, 4, 6 and 9 map to classes 2, 3, 4 and 5; the rest, 99 included, get class 1, which
  // is "_" in the punctuation list.
  std::vector<std::int32_t> ids{1, 2, 3, 4, 6, 9, 10, 99};
  std::vector<std::int32_t> n{8};
  // Positional inputs carry no names, so their order has to be that of input_names checked above.
  TensorView in[] = {TensorView::i32(ids, {1, 8}), TensorView::i32(n, {1})};
  auto out = s->run_positional(in);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->at(0).shape(), (std::vector<std::int64_t>{1, 8, 6}));
  EXPECT_EQ(argmax_rows(out->at(0)), (std::vector<std::int64_t>{1, 2, 1, 3, 4, 5, 1, 1}));
  for (const char* bad : {"punc_rank2", "punc_missing_output"}) {
    auto b = open(bad);
    ASSERT_TRUE(b);
    auto o = b->run_positional(in);
    // These variants run without an error; what is wrong is the rank or the name of the output,
    // which the caller has to check.
    ASSERT_TRUE(o) << bad;
    EXPECT_TRUE(bad == std::string("punc_rank2") ? o->at(0).rank() == 2
                                                 : o->at(0).name() == "scores");
  }
}

TEST_F(TestModels, CamppEmbeddingsAndTheirBadVariants) {
  std::vector<float> feats(2 * 3 * 80);
  for (std::size_t i = 0; i < feats.size(); ++i) feats[i] = (i % 7) * 0.1f;
  // The name and shape of the output are compared here. The zero and NaN variants have the good
  // model's shape, so this loop does not tell them apart from it.
  struct Case {
    const char* folder;
    const char* output;
    std::vector<std::int64_t> shape;
  } cases[] = {
      {"campplus", "embedding", {2, 80}},
      {"campplus_rank3", "embedding", {2, 80, 1}},
      {"campplus_batch_mismatch", "embedding", {3, 80}},
      {"campplus_zero", "embedding", {2, 80}},
      {"campplus_nan", "embedding", {2, 80}},
      {"campplus_missing_output", "emb", {2, 80}},
  };
  for (const auto& c : cases) {
    auto s = open(c.folder, "campplus_cn.onnx");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->input_names(), (std::vector<std::string>{"feature"}));
    NamedInput in[] = {{"feature", TensorView::f32(feats, {2, 3, 80})}};
    auto out = s->run(in);
    ASSERT_TRUE(out) << c.folder << ": " << out.error().message;
    auto t = out->get(c.output);
    ASSERT_TRUE(t) << c.folder;
    EXPECT_EQ((*t)->shape(), c.shape) << c.folder;
  }
  auto s = open("campplus", "campplus_cn.onnx");
  NamedInput in[] = {{"feature", TensorView::f32(feats, {2, 3, 80})}};
  auto run = s->run(in);
  ASSERT_TRUE(run);
  // The expected value is the mean over the frames of the squared bin, plus 1e-3: 0.45 / 3 + 0.001
  // = 0.151. The frames are 80 values apart, and 80 % 7 is 3.
  auto v = *(*run->get("embedding"))->f32();
  // Bin 0 of batch 0: frames hold (0, 80, 160) % 7 * 0.1 = 0, 0.3, 0.6.
  EXPECT_NEAR(v[0], (0.0f + 0.09f + 0.36f) / 3 + 1e-3f, 1e-6);
}

TEST_F(TestModels, DetectorVariantsHaveTheirDocumentedFaults) {
  std::vector<float> feats(7 * 400, 0.5f);
  std::vector<float> cache(128 * 19, 0.0f);
  std::vector<NamedInput> in{{"speech", TensorView::f32(feats, {1, 7, 400})}};
  for (int k = 0; k < 4; ++k) {
    in.push_back({"in_cache" + std::to_string(k), TensorView::f32(cache, {1, 128, 19, 1})});
  }
  // vad_nan_trap behaves well on these finite features, so the failure provoked below comes from
  // the input alone. vad_extra_rows answers 7 frames with 8 rows.
  struct Case {
    const char* folder;
    const char* output;
    std::vector<std::int64_t> shape;
  } cases[] = {
      {"vad_scripted_speech", "logits", {1, 7, 2}}, {"vad_energy", "logits", {1, 7, 2}},
      {"vad_logits_rank2", "logits", {7, 2}},       {"vad_missing_logits", "scores", {1, 7, 2}},
      {"vad_extra_rows", "logits", {1, 8, 2}},      {"vad_cache_rank3", "out_cache2", {128, 19, 1}},
      {"vad_nan_logits", "logits", {1, 7, 2}},      {"vad_nan_trap", "logits", {1, 7, 2}},
  };
  for (const auto& c : cases) {
    auto s = open(c.folder);
    ASSERT_TRUE(s);
    auto out = s->run(in);
    ASSERT_TRUE(out) << c.folder << ": " << out.error().message;
    auto t = out->get(c.output);
    ASSERT_TRUE(t) << c.folder;
    EXPECT_EQ((*t)->shape(), c.shape) << c.folder;
  }
  // The trap fails inside the runtime once the features hold a NaN.
  auto trap = open("vad_nan_trap");
  // The input list still views feats, so changing the vector changes the next run's input without
  // building the views again. Index 17 lies in the first frame.
  feats[17] = std::nanf("");
  auto out = trap->run(in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, OnnxError::Kind::Run);
}

}  // namespace
}  // namespace kv::onnx
