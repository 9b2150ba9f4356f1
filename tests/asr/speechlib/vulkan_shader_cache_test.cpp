// The shared cache of generated Vulkan shaders (vulkan_shaders.sh with the real
// generator and glslc, on small shader sets): an entry's files are made once
// and then left alone, a partial or broken entry is made again whole, a failed
// glslc leaves nothing behind, and a set whose variants all need glslc features
// this glslc lacks still writes both its files (so the build does not make them
// again on every run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kv::transcribe_cpp {
namespace {

namespace fs = std::filesystem;

int run_script(const std::string& glslc, const fs::path& entry, const std::string& shader) {
  const std::string command = std::string("bash '") + KV_VULKAN_SHADERS_SCRIPT + "' shader '" +
                              KV_VULKAN_SHADERS_GEN + "' '" + glslc + "' '" + entry.string() +
                              "' '" + KV_VULKAN_SHADER_DIR + "/" + shader + "' >/dev/null 2>&1";
  return std::system(command.c_str());
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool has_leftovers(const fs::path& entry) {
  for (const auto& e : fs::directory_iterator(entry))
    if (e.path().filename().string().rfind(".tmp-", 0) == 0) return true;
  return false;
}

// The entry's source names as many data symbols as it has lengths, each read
// from the data file, whose size it states.
void expect_whole(const fs::path& entry, const std::string& shader) {
  const auto cpp = entry / (shader + ".cpp"), data = entry / (shader + ".spirv");
  ASSERT_TRUE(fs::is_regular_file(cpp));
  ASSERT_TRUE(fs::is_regular_file(data));
  const std::string source = kv::testing::read_file(cpp);
  const auto size = fs::file_size(data);
  EXPECT_NE(source.find("// spirv bytes: " + std::to_string(size) + "\n"), std::string::npos);
  EXPECT_EQ(count(source, ".incbin \"" + data.string() + "\""), count(source, "_len = "));
  EXPECT_FALSE(has_leftovers(entry));
}

TEST(VulkanShaderCache, AnEntryIsMadeOnceLeftAloneAndMadeAgainWholeWhenBroken) {
  kv::testing::TempDir dir("kv-vk-cache");
  const auto entry = dir.path() / "key";
  const std::string shader = "arange.comp";
  const auto cpp = entry / (shader + ".cpp"), data = entry / (shader + ".spirv");
  ASSERT_EQ(run_script(KV_GLSLC, entry, shader), 0);
  expect_whole(entry, shader);
  const std::string first_source = kv::testing::read_file(cpp);
  const std::string first_data = kv::testing::read_file(data);
  EXPECT_GT(first_data.size(), 0u);
  EXPECT_GE(count(first_source, ".incbin"), 1);

  // Complete: a second run touches nothing.
  const auto cpp_time = fs::last_write_time(cpp), data_time = fs::last_write_time(data);
  ASSERT_EQ(run_script(KV_GLSLC, entry, shader), 0);
  EXPECT_EQ(fs::last_write_time(cpp), cpp_time);
  EXPECT_EQ(fs::last_write_time(data), data_time);

  struct Break {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Break> breaks = {
      {"data truncated", [&] { fs::resize_file(data, first_data.size() / 2); }},
      {"data missing", [&] { fs::remove(data); }},
      {"source missing", [&] { fs::remove(cpp); }},
      {"an earlier run's leftovers",
       [&] {
         kv::testing::write_file(entry / (".tmp-" + shader + ".AbC123") / "gen.cpp", "half");
         fs::remove(cpp);
       }},
  };
  for (const auto& b : breaks) {
    SCOPED_TRACE(b.name);
    b.apply();
    ASSERT_EQ(run_script(KV_GLSLC, entry, shader), 0);
    expect_whole(entry, shader);
    EXPECT_EQ(kv::testing::read_file(cpp), first_source);
    EXPECT_EQ(kv::testing::read_file(data), first_data);
  }
}

TEST(VulkanShaderCache, AFailedGlslcLeavesNothingBehind) {
  kv::testing::TempDir dir("kv-vk-cache");
  const auto entry = dir.path() / "key";
  // /bin/false writes no SPIR-V: the generator only notices when it reads it back.
  EXPECT_NE(run_script("/bin/false", entry, "arange.comp"), 0);
  EXPECT_FALSE(fs::exists(entry / "arange.comp.cpp"));
  EXPECT_FALSE(fs::exists(entry / "arange.comp.spirv"));
  EXPECT_FALSE(has_leftovers(entry));
}

TEST(VulkanShaderCache, ASetThisGlslcCannotCompileStillWritesBothFiles) {
  if (std::string(KV_VULKAN_SHADER_FEATURES).find("GGML_VULKAN_COOPMAT2_GLSLC_SUPPORT") !=
      std::string::npos)
    GTEST_SKIP() << "this glslc compiles cooperative-matrix-2 shaders";
  kv::testing::TempDir dir("kv-vk-cache");
  const auto entry = dir.path() / "key";
  ASSERT_EQ(run_script(KV_GLSLC, entry, "mul_mm_cm2.comp"), 0);
  expect_whole(entry, "mul_mm_cm2.comp");
  EXPECT_EQ(fs::file_size(entry / "mul_mm_cm2.comp.spirv"), 0u);
}

}  // namespace
}  // namespace kv::transcribe_cpp
