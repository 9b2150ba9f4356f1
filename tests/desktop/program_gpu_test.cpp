// The program's own GPU probe at its first start: the settings it creates weigh
// the Vulkan GPU the speech library would use, found by the program started
// again in probe mode. On lavapipe (Mesa's software device, made visible to
// ggml) the probe passes and the GPU's memory is weighed; with a Vulkan driver
// that aborts, the probe child dies, the program goes on with the CPU and
// weighs no GPU memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "desktop_session_support.h"
#include "desktop_test_support.h"

namespace kv {
namespace {
using namespace std::chrono_literals;
using kv::testing::Child;
using kv::testing::UserDirs;

// The number after `key` in `text`; none when the key is missing.
std::optional<std::uint64_t> number_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + key.size();
  std::uint64_t v = 0;
  bool any = false;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(text[end++] - '0');
    any = true;
  }
  return any ? std::optional<std::uint64_t>(v) : std::nullopt;
}

TEST(ProgramGpu, TheFirstRunWeighsTheVulkanGpuFoundByTheProgramsOwnProbe) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vulkan_env;
    std::string probe_line;
    bool gpu_memory;
  };
  const std::vector<Case> cases = {
      {"lavapipe",
       {{"VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"},
        {"GGML_VK_VISIBLE_DEVICES", "0"}},
       "[transcribe][core] gpu_probe_passed duration_ms=",
       true},
      {"aborting driver",
       {{"VK_ICD_FILENAMES", KV_FAKE_VULKAN_ICD}, {"KV_FAKE_VULKAN_MODE", "abort"}},
       "[transcribe][core] gpu_probe_failed reason=exit:signal: 6 duration_ms=",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserDirs dirs;
    auto env = dirs.env();
    for (const auto& [k, v] : c.vulkan_env) env[k] = v;
    Child child(KV_APP_EXE, {}, env);
    ASSERT_TRUE(child.wait_for("[app][startup] stage=setup_completed", 60s)) << child.output();
    const std::string out = child.output();
    child.terminate();
    EXPECT_NE(out.find(c.probe_line), std::string::npos) << out;
    const std::string choice = "[model][service] initial_model_selected model=sensevoice-small ";
    ASSERT_NE(out.find(choice), std::string::npos) << out;
    const auto memory = number_after(out, " discrete_vulkan_memory_bytes=");
    ASSERT_TRUE(memory) << out;
    if (c.gpu_memory) {
      EXPECT_GT(*memory, 0u);
    } else {
      EXPECT_EQ(*memory, 0u);
      EXPECT_NE(out.find(" fallback=cpu"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kv
