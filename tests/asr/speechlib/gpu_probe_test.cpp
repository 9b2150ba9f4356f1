// The GPU probe over real child processes: the helper passes, fails, crashes,
// hangs (with a shortened deadline) or cannot be started, and the real probe
// mode of a child over the product library.
#include "transcribe_core/asr/transcribe_cpp/gpu_probe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/log.h"
#include "speechlib_test_support.h"

namespace kv::transcribe_cpp {
namespace {

using namespace kv::transcribe_cpp::testing;

TEST(GpuProbe, ChildOutcomesBecomeTheMaskAndTheReason) {
  struct Case {
    std::string mode;
    std::uint32_t mask;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"exit0", kAllBackendsMask, std::nullopt},
      // Passed with no Vulkan device: the CPU alone, and no fallback.
      {"exit3", kCpuBackendMask, std::nullopt},
      {"exit1", kCpuBackendMask, "exit:exit code: 1"},
      {"segv", kCpuBackendMask, "exit:signal: " + std::to_string(SIGSEGV)},
      {"hang", kCpuBackendMask, "timeout"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    GpuProbeOptions options = helper_probe(c.mode);
    options.deadline = std::chrono::milliseconds(300);
    const GpuProbeOutcome out = probe_gpu_backends(options);
    EXPECT_EQ(out.backend_mask, c.mask) << c.mode;
    EXPECT_EQ(out.failure_reason, c.reason) << c.mode;
    if (c.reason) {
      auto lines = cap->matching("[transcribe][core] gpu_probe_failed reason=" + *c.reason +
                                 " duration_ms=");
      ASSERT_EQ(lines.size(), 1u) << c.mode;
      EXPECT_EQ(lines[0].level, log::Level::Warn);
      EXPECT_NE(lines[0].message.find(" fallback=cpu"), std::string::npos);
      EXPECT_EQ(lines[0].target, "kestrovale_lib::transcribe_core::asr::transcribe_cpp::gpu_probe");
    } else {
      EXPECT_EQ(cap->matching("[transcribe][core] gpu_probe_passed duration_ms=").size(), 1u);
    }
  }
}

TEST(GpuProbe, HangingChildIsKilledAtTheDeadline) {
  GpuProbeOptions options = helper_probe("hang");
  options.deadline = std::chrono::milliseconds(200);
  const GpuProbeOutcome out = probe_gpu_backends(options);
  EXPECT_EQ(out.failure_reason, "timeout");
  EXPECT_GE(out.duration_ms, 200u);
  EXPECT_LT(out.duration_ms, 5000u);
}

TEST(GpuProbe, ChildThatCannotStartGivesTheSpawnReason) {
  GpuProbeOptions options;
  options.executable = "/nonexistent/kestrovale";
  const GpuProbeOutcome out = probe_gpu_backends(options);
  EXPECT_EQ(out.backend_mask, kCpuBackendMask);
  EXPECT_EQ(out.failure_reason, "spawn:No such file or directory (os error 2)");
}

TEST(GpuProbe, ChildReapedByTheSystemGivesTheWaitReason) {
  // With SIGCHLD ignored the kernel reaps the child itself, so the probe's wait
  // finds no child to collect: a real failure of waitpid.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  log::ScopedCapture cap;
  const GpuProbeOutcome out = probe_gpu_backends(helper_probe("exit0"));
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(out.backend_mask, kCpuBackendMask);
  EXPECT_EQ(out.failure_reason, "wait:No child processes (os error 10)");
  EXPECT_EQ(cap->matching("gpu_probe_failed reason=wait:").size(), 1u);
}

TEST(GpuProbe, ProbeModeChildInitialisesTheLibraryAndExitsWithItsStatus) {
  struct Case {
    std::string library;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {product_library().string(), std::nullopt},
      {"/nonexistent/libtranscribe.so", "exit:exit code: 1"},
  };
  for (const auto& c : cases) {
    ::setenv("KV_TEST_SPEECH_LIBRARY", c.library.c_str(), 1);
    GpuProbeOptions options = helper_probe(kProbeSwitch);
    options.arguments.push_back("ignored-after-the-switch");
    const GpuProbeOutcome out = probe_gpu_backends(options);
    EXPECT_EQ(out.failure_reason, c.reason) << c.library;
    ::unsetenv("KV_TEST_SPEECH_LIBRARY");
  }
}

TEST(GpuProbe, ChildStatusInProcess) {
  // These cases run with no Vulkan driver: the library lists the CPU alone.
  EXPECT_EQ(gpu_probe_child_status(product_library()), kProbeNoVulkanDevice);
  EXPECT_EQ(gpu_probe_child_status("/nonexistent/libtranscribe.so"), 1);
}

}  // namespace
}  // namespace kv::transcribe_cpp
