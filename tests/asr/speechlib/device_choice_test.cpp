// Pure helpers of the speech-library engine: the GPU choice, version bases,
// exit texts, run languages and the path checks.
#include <gtest/gtest.h>

#include "transcribe_core/asr/transcribe_cpp/devices.h"
#include "transcribe_core/asr/transcribe_cpp/gpu_probe.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace kv::transcribe_cpp {
namespace {

// Builds a device from the four fields these cases vary. The fields not set here, such as the
// description and handle, keep their defaults, so no expectation may depend on them.
TranscribeDeviceInfo dev(std::string name, std::string backend, std::uint64_t mem,
                         DeviceKind kind) {
  TranscribeDeviceInfo d;
  d.name = std::move(name);
  d.backend = std::move(backend);
  d.memory_bytes = mem;
  d.kind = kind;
  return d;
}

TEST(PickVulkanGpu, ChoosesTheLargestDiscreteVulkanGpuAndTheLaterOnTies) {
  using K = DeviceKind;
  struct Case {
    const char* what;
    std::vector<TranscribeDeviceInfo> devices;
    std::optional<std::string> expected;
  };
  // Memory sizes are bare numbers because only their order and zero matter. The excluded devices
  // report 64 where a usable one has 8, so a choice by size before kind would fail. "Vulkan" with
  // a capital V is turned down, which pins the back-end match as case-sensitive.
  const std::vector<Case> cases = {
      {"no devices", {}, std::nullopt},
      {"cpu only", {dev("CPU", "cpu", 1 << 30, K::Cpu)}, std::nullopt},
      {"one gpu", {dev("CPU", "cpu", 1, K::Cpu), dev("A", "vulkan", 8, K::Gpu)}, "A"},
      {"largest wins",
       {dev("A", "vulkan", 8, K::Gpu), dev("B", "vulkan", 16, K::Gpu),
        dev("C", "vulkan", 4, K::Gpu)},
       "B"},
      {"tie: the later", {dev("A", "vulkan", 8, K::Gpu), dev("B", "vulkan", 8, K::Gpu)}, "B"},
      {"integrated never", {dev("I", "vulkan", 64, K::Igpu), dev("A", "vulkan", 8, K::Gpu)}, "A"},
      {"zero memory never", {dev("Z", "vulkan", 0, K::Gpu)}, std::nullopt},
      {"other back-end never",
       {dev("M", "metal", 64, K::Gpu), dev("V", "Vulkan", 64, K::Gpu)},
       std::nullopt},
      {"accelerator never", {dev("X", "vulkan", 64, K::Accel)}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = pick_vulkan_gpu(c.devices);
    // Stops the test on a mismatch, so the dereference of the expected name below is reached only
    // when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->name, *c.expected) << c.what;
    }
  }
}

TEST(DeviceKind, CodesAndNames) {
  // 4 and -1 lie just outside the known codes 0 to 3, so both ends of the range must map to
  // Unknown.
  const std::vector<std::pair<std::int32_t, std::string_view>> cases = {
      {0, "Cpu"}, {1, "Gpu"}, {2, "Igpu"}, {3, "Accel"}, {4, "Unknown"}, {-1, "Unknown"}};
  for (auto [code, name] : cases) EXPECT_EQ(device_kind_name(device_kind_from_code(code)), name);
}

TEST(BaseVersion, LeadingDigitsAndDotsWithoutTrailingDots) {
  // Reading stops at the first character that is neither digit nor dot, then trailing dots go:
  // "0.4.1-rc2" is cut at the hyphen, "1.." loses both dots, and "v0.4.1" yields nothing because
  // it starts with a letter.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"0.4.1", "0.4.1"},      {"0.4.1-rc2", "0.4.1"},
      {"0.4.1.", "0.4.1"},     {"0.4.10", "0.4.10"},
      {"v0.4.1", ""},          {"", ""},
      {"0.5.0-test", "0.5.0"}, {"1..", "1"}};
  for (auto [in, out] : cases) EXPECT_EQ(base_version(in), out) << in;
}

TEST(ExitCodeText, DecimalBelowTheHighBitHexAbove) {
  EXPECT_EQ(exit_code_text(1), "exit code: 1");
  EXPECT_EQ(exit_code_text(255), "exit code: 255");
  EXPECT_EQ(exit_code_text(0xc0000005u), "exit code: 0xc0000005");
  // The smallest value with bit 31 set, so it pins the exact point where the text turns to hex.
  EXPECT_EQ(exit_code_text(0x80000000u), "exit code: 0x80000000");
}

TEST(RunLanguageCode, AutoIsNoneFilBecomesTlForWhisperOnly) {
  struct Case {
    std::string_view language;
    bool whisper;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {{"auto", true, std::nullopt}, {"auto", false, std::nullopt},
                                   {"fil", true, "tl"},          {"fil", false, "fil"},
                                   {"zh", true, "zh"},           {"yue", false, "yue"}};
  for (const auto& c : cases) EXPECT_EQ(run_language_code(c.language, c.whisper), c.code);
}

TEST(ModelPathProblem, NulAndInvalidUtf8AreRefusedBeforeTheLibrary) {
  EXPECT_EQ(model_path_problem("/models/模型.bin"), std::nullopt);
  // The explicit length of 15 keeps the bytes after the NUL; built from the bare literal, the
  // string would end at "/models/a" and the check would have nothing to find.
  EXPECT_EQ(model_path_problem(std::string("/models/a\0b.bin", 15)),
            "model path contains a NUL character");
  EXPECT_EQ(model_path_problem(std::string("/models/\xff\xfe.bin")),
            "model path is not valid UTF-8");
}

TEST(ProbeSwitch, OnlyTheFirstArgumentExactlyCounts) {
  struct Case {
    std::vector<std::string> args;
    bool probe;
  };
  const std::vector<Case> cases = {
      {{"kv", "--probe-gpu-backends"}, true},       {{"kv", "--probe-gpu-backends", "x"}, true},
      {{"kv", "x", "--probe-gpu-backends"}, false}, {{"kv", "--probe-gpu-backends="}, false},
      {{"kv", "--PROBE-GPU-BACKENDS"}, false},      {{"kv"}, false}};
  for (const auto& c : cases) {
    // A writable copy, since argv needs non-const pointers. It must not grow once its strings'
    // addresses are taken.
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    // Ends argv with a null pointer as main receives it; argc comes from storage and so leaves it
    // out.
    argv.push_back(nullptr);
    EXPECT_EQ(is_gpu_probe_invocation(static_cast<int>(storage.size()), argv.data()), c.probe);
  }
}

}  // namespace
}  // namespace kv::transcribe_cpp
