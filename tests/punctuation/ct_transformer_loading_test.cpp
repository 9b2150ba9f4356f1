// Loading the CT-Transformer engine from a model folder, and its factory.
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.h"
#include "punctuation_test_support.h"
#include "transcribe_core/punctuation_engine/ct_transformer.h"
#include "transcribe_core/punctuation_engine/punctuation_engine.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using punct_test::ScratchDir;

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// loader opens the file. Opening truncates, so a second call for the same path replaces the text.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Six classes, whose ids are their positions in the list: "，" is 2 and "。" is 3. Cases that expect
// 6 classes count on this list.
const std::string kConfig =
    "model: CTTransformer\nextra: 1\nmodel_conf:\n  ignore_id: 0\n  punc_list:\n"
    "  - \"<unk>\"\n  - \"_\"\n  - \"，\"\n  - \"。\"\n  - \"？\"\n  - \"、\"\n";

// A folder with the stand-in's model file and the given tokens and config texts.
PunctuationModelFiles folder(const ScratchDir& dir, const std::string* tokens,
                             const std::string* config, bool with_model = true) {
  // A null text leaves its file out, which is how the missing-file cases are built; an empty
  // string would still create an empty file.
  if (tokens) write(dir.path() / "tokens.json", *tokens);
  if (config) write(dir.path() / "config.yaml", *config);
  if (with_model) {
    // One test fills the same folder once per case, so the model may already be there; without
    // overwrite_existing the second copy would throw.
    fs::copy_file(kv::testing::test_model_dir("punc_ct_transformer") / "model.onnx",
                  dir.path() / "model.onnx", fs::copy_options::overwrite_existing);
  }
  // The paths come back even when no model was copied: callers use model_path to check an error
  // message or to put their own file there.
  return punctuation_model_files(dir.path());
}

TEST(CtTransformerLoading, LoadsTheStandInAndLogs) {
  // Each test installs the runtime itself before its first load, so it also works when run alone
  // through a filter.
  kv::testing::install_test_onnx_runtime();
  log::set_max_level(log::Level::Trace);
  log::ScopedCapture cap;
  auto e = load_ct_transformer(
      punctuation_model_files(kv::testing::test_model_dir("punc_ct_transformer")));
  // The level goes back before the first assertion, because a failing ASSERT returns at once and
  // would leave Trace on for later tests.
  log::set_max_level(log::Level::Info);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->input_names(), (std::vector<std::string>{"inputs", "text_lengths"}));
  EXPECT_EQ(e->output_names(), (std::vector<std::string>{"logits"}));
  EXPECT_EQ(e->vocab().size(), 11u);
  EXPECT_EQ(e->vocab().at("world"), 8);
  EXPECT_EQ(e->punc_texts(), (std::vector<std::string>{"<unk>", "_", "，", "。", "？", "、"}));
  std::vector<std::string> messages;
  for (const auto& r : cap->records()) {
    EXPECT_EQ(r.target, kCtTransformerLogTarget);
    messages.push_back(r.message);
  }
  // Guards the indexing below, which reaches record 8. Records 2 and 5 are not compared.
  ASSERT_GE(messages.size(), 9u);
  EXPECT_EQ(messages[0], "==================== 初始化标点符号引擎 ====================");
  EXPECT_EQ(messages[1], "字符词表大小: 11");
  EXPECT_EQ(messages[3], "标点列表: [\"<unk>\", \"_\", \"，\", \"。\", \"？\", \"、\"]");
  EXPECT_EQ(messages[4], "标点类别数: 6");
  EXPECT_EQ(messages[6], "模型输入名称: [\"inputs\", \"text_lengths\"]");
  EXPECT_EQ(messages[7], "模型输出名称: [\"logits\"]");
  EXPECT_EQ(messages[8], "✅ 标点引擎初始化成功");
}

// In the first case four tokens hold three distinct words, hence a vocabulary of 3. In the second
// no class has a text, yet the result still ends in "。", so the closing period does not depend on
// punc_list.
TEST(CtTransformerLoading, VocabularyAndClassLists) {
  kv::testing::install_test_onnx_runtime();
  ScratchDir dir("vocab");
  struct Case {
    std::string name, tokens, config;
    std::size_t vocab_size, classes;
    std::string unk_probe_out;  // punctuation of "你你" with this vocabulary
  } cases[] = {
      // 你 repeated: the later position (3, an unknown id of the stand-in) wins.
      {"duplicate token", R"(["<unk>","你","好","你"])", kConfig, 3, 6, "你你。"},
      {"empty punc_list", R"(["<unk>","你","好"])", "model_conf:\n  punc_list: []\n", 3, 0,
       "你你。"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    // The folder is shared by the cases; both texts are given each time, so nothing of the
    // previous case remains.
    auto files = folder(dir, &c.tokens, &c.config);
    auto e = load_ct_transformer(files);
    ASSERT_TRUE(e) << c.name << ": " << e.error();
    EXPECT_EQ(e->vocab().size(), c.vocab_size) << c.name;
    EXPECT_EQ(e->punc_texts().size(), c.classes) << c.name;
    EXPECT_EQ(cap->matching("字符词表大小: " + std::to_string(c.vocab_size)).size(), 1u);
    EXPECT_EQ(cap->matching("标点类别数: " + std::to_string(c.classes)).size(), 1u);
    auto r = e->punctuate("你你");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.unk_probe_out) << c.name;
  }
}

TEST(CtTransformerLoading, FailuresNameTheStep) {
  kv::testing::install_test_onnx_runtime();
  const std::string tokens = R"(["<unk>","你"])";
  const std::string not_array = R"({"a": 1})";
  const std::string bad_json = "[\"a\",";
  const std::string not_strings = "[\"a\", 3]";
  // The brackets balance, so only the depth can make this text fail. The expected error stops at
  // column 513, still among the opening brackets, long before the parser could recurse 100,000
  // levels.
  const std::string too_deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string no_list = "model_conf:\n  ignore_id: 0\n";
  const std::string no_conf = "other: 1\n";
  struct Case {
    std::string name;
    const std::string* tokens;
    const std::string* config;
    bool model;
    std::string prefix;
  } cases[] = {
      {"missing tokens.json", nullptr, nullptr, true, "读取 tokens.json 失败: "},
      {"tokens not an array", &not_array, &kConfig, true, "解析 tokens.json 失败: "},
      {"tokens not JSON", &bad_json, &kConfig, true, "解析 tokens.json 失败: "},
      {"tokens not strings", &not_strings, &kConfig, true, "解析 tokens.json 失败: "},
      {"tokens nested 100,000 levels", &too_deep, &kConfig, true,
       "解析 tokens.json 失败: recursion limit exceeded at line 1 column 513"},
      {"missing config.yaml", &tokens, nullptr, true, "读取 config.yaml 失败: "},
      {"no punc_list", &tokens, &no_list, true, "解析 config.yaml 失败: "},
      {"no model_conf", &tokens, &no_conf, true, "解析 config.yaml 失败: "},
      {"missing model", &tokens, &kConfig, false, "标点模型文件不存在: "},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that a file written by an earlier one cannot stand in for the
    // file this case leaves out.
    ScratchDir dir("fail");
    auto files = folder(dir, c.tokens, c.config, c.model);
    auto e = load_ct_transformer(files);
    ASSERT_FALSE(e) << c.name;
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest of the message.
    EXPECT_EQ(e.error().message.rfind(c.prefix, 0), 0u) << c.name << ": " << e.error();
    if (!c.model) {
      // This message ends in the path alone, so it can be compared whole.
      EXPECT_EQ(e.error().message, "标点模型文件不存在: " + files.model_path.string());
    }
  }
  // A model file that is not ONNX.
  ScratchDir dir("not_onnx");
  auto files = folder(dir, &tokens, &kConfig, false);
  // With a file in place the load gets past the missing-model error and fails on the content
  // instead.
  write(files.model_path, "not a model\n");
  auto e = load_ct_transformer(files);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message.rfind("加载标点模型失败: ", 0), 0u) << e.error();
}

TEST(CtTransformerFactoryTest, CreatesTheEngineOrPassesTheLoaderMessage) {
  kv::testing::install_test_onnx_runtime();
  CtTransformerFactory factory;
  auto ok =
      factory.create(punctuation_model_files(kv::testing::test_model_dir("punc_ct_transformer")));
  ASSERT_TRUE(ok) << ok.error();
  // Running the engine shows that the factory's result is usable: "，" follows 好, and "。" is
  // appended after the last word.
  auto text = (*ok)->punctuate("你好世界");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "你好，世界。");

  ScratchDir dir("factory");
  // No file exists here, and the tokens.json error is the one reported, so that file is read
  // before the others are missed.
  auto bad = factory.create(punctuation_model_files(dir.path()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("读取 tokens.json 失败: ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace kv
