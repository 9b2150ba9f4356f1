// The generator of the Whisper benchmark's model files
// (bench/generate_whisper_bench_model.py): the catalogue's exact sizes, the
// types whisper.cpp's quantizer leaves, and a file the library loads and runs.
#include <cstdio>
#include <map>
#include <string>

#include "asr/speechlib/speechlib_test_support.h"

namespace kv::transcribe_cpp::testing {
namespace {

const std::string kGenerator = std::string(KV_SOURCE_DIR) + "/bench/generate_whisper_bench_model.py";

// The generator's standard output, or "failed".
std::string generator(const std::string& args) {
  FILE* p = ::popen(("/usr/bin/python3 '" + kGenerator + "' " + args).c_str(), "r");
  if (!p) return "failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  return ::pclose(p) == 0 ? out : "failed";
}

TEST(WhisperBenchModel, LayoutsMakeTheCatalogueSizes) {
  const std::map<std::string, std::string> sizes = {{"small", "190085487\n"},
                                                    {"turbo", "574041195\n"}};
  for (const auto& [layout, bytes] : sizes) {
    EXPECT_EQ(generator("--size " + layout), bytes) << layout;
  }
}

// Every tensor's type by name, read from the file (quantized sizes included).
std::map<std::string, std::int32_t> tensor_types(const std::string& b) {
  std::size_t at = GgmlLayout::kMelHeader;
  at += 8 + static_cast<std::size_t>(get_at<std::int32_t>(b, at)) * get_at<std::int32_t>(b, at + 4) * 4;
  const auto n_words = get_at<std::int32_t>(b, at);
  at += 4;
  for (std::int32_t i = 0; i < n_words; ++i) at += 4 + get_at<std::uint32_t>(b, at);
  std::map<std::string, std::int32_t> types;
  while (at + 12 <= b.size()) {
    const auto n_dims = get_at<std::int32_t>(b, at);
    const auto name_len = get_at<std::int32_t>(b, at + 4);
    const auto type = get_at<std::int32_t>(b, at + 8);
    std::size_t elements = 1;
    for (int d = 0; d < n_dims; ++d) elements *= get_at<std::int32_t>(b, at + 12 + 4 * d);
    const std::string name = b.substr(at + 12 + 4 * n_dims, name_len);
    types[name] = type * 10 + n_dims;  // type and rank in one number
    const std::size_t bytes = type == 0 ? elements * 4 : type == 1 ? elements * 2
                              : type == 7 ? elements / 32 * 24 : elements / 32 * 22;
    at += 12 + 4 * n_dims + name_len + bytes;
  }
  EXPECT_EQ(at, b.size());
  return types;
}

TEST(WhisperBenchModel, TinyLayoutFileHasQuantizerTypesAndDecodesItsPlantedWords) {
  TempFolder dir;
  const auto path = dir.path() / "tiny.bin";
  ASSERT_NE(generator("tiny '" + path.string() + "' 3"), "failed");
  const std::string b = read_file(path);
  EXPECT_EQ(std::to_string(b.size()) + "\n", generator("--size tiny"));
  EXPECT_EQ(get_at<std::int32_t>(b, GgmlLayout::kFtype), 2009);  // version 2, Q5_1
  const auto types = tensor_types(b);
  ASSERT_FALSE(types.empty());
  for (const auto& [name, type_rank] : types) {
    const int type = type_rank / 10, rank = type_rank % 10;
    int want = rank == 1 ? 0 : 7;  // 1-D F32, 2-D Q5_1
    if (name.find("conv") != std::string::npos) want = name.ends_with(".weight") ? 1 : 0;
    if (name.find("positional_embedding") != std::string::npos) want = 0;
    EXPECT_EQ(type, want) << name;
  }
  EXPECT_EQ(types.at("encoder.conv1.weight") % 10, 3);
  EXPECT_EQ(types.at("encoder.conv1.bias"), 2);  // F32, 2-D
  EXPECT_EQ(types.at("decoder.token_embedding.weight"), 72);

  // whisper.cpp loads it through the library and decodes the three planted words.
  TranscribeCppRuntime runtime(runtime_options(product_library()));
  ASSERT_TRUE(runtime.init_backends());
  auto fields = runtime.load_model(path, /*cpu_only=*/true);
  ASSERT_TRUE(fields) << fields.error();
  auto text = runtime.run_model(fields->model_id, spoken_samples(dir.path(), "one two three"), "en");
  ASSERT_TRUE(text) << text.error();
  for (const char* word : {"w000", "w001", "w002"}) EXPECT_NE(text->find(word), std::string::npos) << *text;
  EXPECT_EQ(text->find("w003"), std::string::npos) << *text;
  runtime.shutdown();
}

}  // namespace
}  // namespace kv::transcribe_cpp::testing
