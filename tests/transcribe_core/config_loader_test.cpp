// Reading "config.yaml": required keys, defaults, duplicates, ranges, refused values.
#include "transcribe_core/config_loader.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "fixture_io.h"

namespace kv {
namespace {

using config_loader::parse_model_config;
using config_loader::parse_punc_config;

// Holds each required front-end key once and leaves out the optional dither. It ends inside the
// frontend_conf mapping, so text appended with a two-space indent adds keys to that mapping, while
// unindented text starts a new top-level key.
const char* kFrontend =
    "frontend_conf:\n"
    "  fs: 16000\n"
    "  window: hamming\n"
    "  n_mels: 80\n"
    "  frame_length: 25\n"
    "  frame_shift: 10\n"
    "  lfr_m: 5\n"
    "  lfr_n: 1\n";

TEST(ModelConfig, MinimalFileLoadsWithDefaults) {
  auto c = parse_model_config(std::string(kFrontend) + "model_conf:\n  predictor_bias: 1\n");
  ASSERT_TRUE(c.ok()) << c.error();
  const auto& f = c->frontend_conf;
  EXPECT_EQ(f.fs, 16000u);
  EXPECT_EQ(f.window, "hamming");
  EXPECT_EQ(f.n_mels, 80u);
  EXPECT_EQ(f.frame_length, 25u);
  EXPECT_EQ(f.frame_shift, 10u);
  EXPECT_EQ(f.lfr_m, 5u);
  EXPECT_EQ(f.lfr_n, 1u);
  // dither is missing from the text, so this is its default.
  EXPECT_EQ(f.dither, 1.0f);
  const auto& m = c->model_conf;
  EXPECT_EQ(m.predictor_bias, 1);
  // The field itself stays empty when the key is absent; only the _or_default accessor fills in
  // {0}. Code that has to tell "absent" from "set to the default" must read the field.
  EXPECT_FALSE(m.sil_pdf_ids.has_value());
  EXPECT_EQ(m.sil_pdf_ids_or_default(), std::vector<std::uint64_t>{0});
  EXPECT_EQ(m.speech_noise_thres_or_default(), 0.6f);
  EXPECT_EQ(m.speech_2_noise_ratio_or_default(), 1.0f);
}

// Keys that the loader does not know are skipped without checking their types. The fs inside
// encoder_conf is not a number, yet it neither fails the load nor gets mixed up with
// frontend_conf's fs.
TEST(ModelConfig, FullDetectorStyleFileWithExtraKeys) {
  auto c = parse_model_config(
      "encoder: FSMN\n"
      "encoder_conf:\n  input_dim: 400\n  fs: not-a-number\n"
      "frontend: WavFrontendOnline\n"
      "frontend_conf:\n  fs: 16000\n  window: hamming\n  n_mels: 80\n  frame_length: 25\n"
      "  frame_shift: 10\n  dither: 0.0\n  lfr_m: 5\n  lfr_n: 1\n  extra: [1, 2]\n"
      "model_conf:\n  sil_pdf_ids: [0, 2]\n  speech_noise_thres: 0.8\n"
      "  speech_2_noise_ratio: 1.5\n  silence_pdf_num: 1\n  max_end_silence_time: 800\n"
      "  predictor_bias: -1\n");
  ASSERT_TRUE(c.ok()) << c.error();
  // An explicit zero must survive and not be taken for an absent key, whose default is 1.
  EXPECT_EQ(c->frontend_conf.dither, 0.0f);
  EXPECT_EQ(c->model_conf.sil_pdf_ids, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_FLOAT_EQ(*c->model_conf.speech_noise_thres, 0.8f);
  EXPECT_FLOAT_EQ(*c->model_conf.speech_2_noise_ratio, 1.5f);
  EXPECT_EQ(c->model_conf.silence_pdf_num, 1u);
  EXPECT_EQ(c->model_conf.predictor_bias, -1);
}

// A model_conf key with no value is a YAML null and counts as an empty mapping. Leaving the key
// out altogether is an error, as the failure table below shows.
TEST(ModelConfig, EmptyModelConfHasEveryKeyAbsent) {
  auto c = parse_model_config(std::string(kFrontend) + "model_conf:\n");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_FALSE(c->model_conf.predictor_bias.has_value());
  EXPECT_FALSE(c->model_conf.silence_pdf_num.has_value());
  EXPECT_FALSE(c->model_conf.speech_noise_thres.has_value());
  EXPECT_EQ(c->model_conf.predictor_bias_or_default(), 0);
}

// Cuts one whole line out of kFrontend, from its indent through its newline, so the remaining
// lines stay valid YAML. The indent and the colon in the search keep a key from matching inside a
// longer one. The key must occur in kFrontend: with no match, erase throws std::out_of_range.
std::string without(const std::string& key) {
  std::string text = kFrontend;
  const auto pos = text.find("  " + key + ":");
  const auto end = text.find('\n', pos);
  return text.erase(pos, end - pos + 1);
}

// Swaps the value of one kFrontend line and keeps its newline and position. The value is inserted
// as raw YAML, so a case can supply a sequence, a hexadecimal number or a wrong type. The same
// rule holds as for without(): the key must be present.
std::string replacing(const std::string& key, const std::string& value) {
  std::string text = kFrontend;
  const auto pos = text.find("  " + key + ":");
  const auto end = text.find('\n', pos);
  return text.replace(pos, end - pos, "  " + key + ": " + value);
}

TEST(ModelConfig, ParseFailuresNameTheKey) {
  struct Case {
    std::string yaml;
    std::string error_part;
  };
  const std::string mc = "model_conf:\n  predictor_bias: 1\n";
  // Numeric cases sit just past the limits: 4294967296 is 2^32, one above the largest u32, and
  // 2147483648 is 2^31, one above the largest int32. Duplicates are refused at the top level and
  // inside both sections, not resolved by taking the last value. When several keys are missing,
  // the declared order decides which one is named, not the order in the file.
  const Case cases[] = {
      {without("window") + mc, "missing field `window`"},
      {without("fs") + mc, "missing field `fs`"},
      {without("lfr_n") + mc, "missing field `lfr_n`"},
      // the first missing key in declared order
      {without("fs").substr(0, 0) + "frontend_conf:\n  lfr_n: 1\n  n_mels: 2\n" + mc,
       "missing field `fs`"},
      {"frontend_conf:\n" + mc, "frontend_conf: missing field `fs`"},
      {std::string(kFrontend), "missing field `model_conf`"},
      {"model_conf:\n  predictor_bias: 1\n", "missing field `frontend_conf`"},
      {std::string(kFrontend) + "  fs: 8000\n" + mc, "duplicate field `fs`"},
      {std::string(kFrontend) + mc + "  predictor_bias: 2\n", "duplicate field `predictor_bias`"},
      {std::string(kFrontend) + mc + "frontend_conf:\n  fs: 1\n",
       "duplicate field `frontend_conf`"},
      {replacing("fs", "-16000") + mc, "fs: invalid value: integer `-16000`, expected u32"},
      {replacing("fs", "4294967296") + mc, "fs: invalid value"},
      {replacing("n_mels", "eighty") + mc, "n_mels: invalid type"},
      {replacing("lfr_m", "[5]") + mc, "lfr_m: invalid type: sequence"},
      {std::string(kFrontend) + "model_conf:\n  predictor_bias: 2147483648\n",
       "predictor_bias: invalid value"},
      {std::string(kFrontend) + "model_conf:\n  sil_pdf_ids: 3\n", "sil_pdf_ids: invalid type"},
      {std::string(kFrontend) + "model_conf:\n  sil_pdf_ids: [1, -2]\n",
       "sil_pdf_ids: invalid value"},
      {"- 1\n- 2\n", "invalid type: expected a mapping"},
      {"", "EOF while parsing a value"},
      {"frontend_conf: [unclosed\n", "end of sequence"},
  };
  for (const Case& c : cases) {
    auto r = parse_model_config(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    // Only a fragment is compared, because messages may carry a section prefix such as
    // "frontend_conf: " in front of the part a case is about.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos)
        << "got: " << r.error() << "\nwant: " << c.error_part;
  }
}

TEST(ModelConfig, NumberForms) {
  const std::string mc = "model_conf:\n";
  // Hexadecimal 0x3E80 is 3 * 4096 + 14 * 256 + 8 * 16 = 16000.
  EXPECT_EQ(parse_model_config(replacing("fs", "0x3E80") + mc)->frontend_conf.fs, 16000u);
  EXPECT_EQ(parse_model_config(replacing("fs", "+16000") + mc)->frontend_conf.fs, 16000u);
  EXPECT_EQ(
      parse_model_config(std::string(kFrontend) + "  dither: 1e-1\n" + mc)->frontend_conf.dither,
      0.1f);
  // An integer is accepted where a float is expected.
  EXPECT_EQ(parse_model_config(std::string(kFrontend) + "  dither: 2\n" + mc)->frontend_conf.dither,
            2.0f);
  // A tilde is YAML's null, so the key counts as absent and dither takes its default of 1.
  EXPECT_EQ(parse_model_config(std::string(kFrontend) + "  dither: ~\n" + mc)->frontend_conf.dither,
            1.0f);
  // The lowest int32 is still in range, which complements the refusal of 2147483648 above.
  EXPECT_EQ(
      parse_model_config(std::string(kFrontend) + "model_conf:\n  predictor_bias: -2147483648\n")
          ->model_conf.predictor_bias,
      INT32_MIN);
}

// Values that would divide by zero or never end further down are refused here.
TEST(ModelConfig, ValuesTheFrontEndCannotUseAreRefused) {
  struct Case {
    std::string key, value, error;
  };
  // At 100 Hz, 10 ms is exactly one sample; at 99 Hz it is 0.99, which would leave a frame shift
  // of zero samples once rounded down. The messages are compared in full because they quote the
  // refused value.
  const Case cases[] = {
      {"fs", "0", "frontend_conf: fs must be at least 100 Hz (10 ms must hold a sample), got 0"},
      {"fs", "99", "frontend_conf: fs must be at least 100 Hz (10 ms must hold a sample), got 99"},
      {"n_mels", "0", "frontend_conf: n_mels must be at least 1, got 0"},
      {"lfr_m", "0", "frontend_conf: lfr_m must be at least 1, got 0"},
      {"lfr_n", "0", "frontend_conf: lfr_n must be at least 1, got 0"},
  };
  for (const Case& c : cases) {
    auto r = parse_model_config(replacing(c.key, c.value) + "model_conf:\n");
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error(), c.error);
  }
  // 1e40 is a finite double but lies above the largest float, about 3.4e38, so it is refused along
  // with the literal infinities and NaN.
  for (const char* d : {".nan", ".inf", "-.inf", "1e40"}) {
    auto r = parse_model_config(std::string(kFrontend) + "  dither: " + d + "\nmodel_conf:\n");
    ASSERT_FALSE(r.ok()) << d;
    // rfind with position 0 can match only at the start, which makes this a prefix test. What
    // follows "got" is left open.
    EXPECT_EQ(r.error().rfind("frontend_conf: dither must be a finite number, got ", 0), 0u)
        << r.error();
  }
  // The smallest accepted rate, so the limit itself is inclusive.
  EXPECT_TRUE(parse_model_config(replacing("fs", "100") + "model_conf:\n").ok());
}

TEST(ModelConfig, LoadFromFileWithPrefixesAndLogs) {
  const auto dir = test::scratch_dir("model_config");
  test::write_text(dir / "config.yaml",
                   std::string(kFrontend) + "model_conf:\n  predictor_bias: 1\n");
  test::write_text(dir / "bad.yaml", "frontend_conf: {fs: 16000\n");
  // 0xE9 opens a three-byte UTF-8 sequence, but the next byte is a plain "t", so the text is not
  // valid UTF-8.
  test::write_text(dir / "latin1.yaml", "frontend_conf:\n  window: \xE9t\xE9\n");
  // A directory with a file's name exists but cannot be read as text, which exercises a different
  // failure from a missing path.
  std::filesystem::create_directories(dir / "folder.yaml");

  // The level has to admit the loader's messages before the call, and the capture must be open by
  // then as well. The level is not tied to a scope, so it is set to Info again by hand below.
  log::set_max_level(log::Level::Trace);
  log::ScopedCapture cap;
  auto ok = load_model_config(dir / "config.yaml");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(cap->matching("加载配置文件: ").size(), 1u);
  EXPECT_EQ(cap->matching("配置加载成功").size(), 1u);
  EXPECT_EQ(cap->matching("  - fs: 16000").size(), 1u);
  EXPECT_EQ(cap->matching("  - n_mels: 80").size(), 1u);
  EXPECT_EQ(cap->matching("  - lfr_m: 5").size(), 1u);
  EXPECT_EQ(cap->matching("  - lfr_n: 1").size(), 1u);
  EXPECT_EQ(cap->matching("  - predictor_bias: Some(1)").size(), 1u);
  log::set_max_level(log::Level::Info);

  struct Case {
    std::string file, prefix;
  };
  // The prefix tells a read failure from a parse failure. Bad UTF-8 belongs to reading, so the
  // parser never gets such text.
  const Case cases[] = {
      {"missing.yaml", "读取 config.yaml 失败: "},
      {"folder.yaml", "读取 config.yaml 失败: "},
      {"latin1.yaml", "读取 config.yaml 失败: stream did not contain valid UTF-8"},
      {"bad.yaml", "解析 config.yaml 失败: "},
  };
  for (const Case& c : cases) {
    auto r = load_model_config(dir / c.file);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    // A prefix ending in a space promises a cause after it. The UTF-8 case already includes its
    // cause and is left out of this check.
    if (c.prefix.back() == ' ') {
      EXPECT_GT(r.error().size(), c.prefix.size()) << "a cause follows the prefix";
    }
  }
}

TEST(PuncConfig, Rules) {
  auto ok = parse_punc_config(
      "model: CTTransformer\nmodel_conf:\n  punc_list: [\"<unk>\", \"_\", \"，\", \"。\"]\n  "
      "extra: 1\n");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->model_conf.punc_list, (std::vector<std::string>{"<unk>", "_", "，", "。"}));
  struct Case {
    std::string yaml, error_part;
  };
  // Unlike the model config, a model_conf without a value counts as missing here, since punc_list
  // is required and has no default.
  const Case cases[] = {
      {"other: 1\n", "missing field `model_conf`"},
      {"model_conf:\n", "missing field `model_conf`"},
      {"model_conf:\n  punc_list: [a]\nmodel_conf:\n  punc_list: [b]\n",
       "duplicate field `model_conf`"},
      {"model_conf:\n  other: 1\n", "missing field `punc_list`"},
      {"model_conf:\n  punc_list: 3\n", "punc_list: invalid type"},
  };
  for (const Case& c : cases) {
    auto r = parse_punc_config(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  const auto dir = test::scratch_dir("punc_config");
  // The folder has no config.yaml yet, so this check has to come before the write below.
  auto missing = config_loader::load_punc_config(dir / "config.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("读取 config.yaml 失败: ", 0), 0u);
  test::write_text(dir / "config.yaml", "model_conf: [1\n");
  auto bad = config_loader::load_punc_config(dir / "config.yaml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("解析 config.yaml 失败: ", 0), 0u);
}

}  // namespace
}  // namespace kv
