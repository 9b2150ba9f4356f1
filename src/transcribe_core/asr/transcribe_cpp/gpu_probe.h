// The GPU probe: the speech library's GPU back-ends are first tried in a child
// process (the program itself, started again with "--probe-gpu-backends"), so a
// crash or hang inside them ends or blocks only the child.
//
// Parent side (blocking, up to the deadline plus the child's start-up):
//   auto outcome = kv::transcribe_cpp::probe_gpu_backends({});   // mask 0xFFFFFFFF or 1
// Child side, first thing in main():
//   kv::transcribe_cpp::run_gpu_probe_child(argc, argv);         // returns unless probing
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"  // exit_code_text

namespace kv::transcribe_cpp {

inline constexpr const char* kProbeSwitch = "--probe-gpu-backends";
inline constexpr std::uint32_t kAllBackendsMask = 0xFFFFFFFFu;
inline constexpr std::uint32_t kCpuBackendMask = 1u;
// The child's exit code when the back-ends initialised but the library lists
// no Vulkan device: the probe passes and the program initialises the CPU
// alone, so it never loads the Vulkan module and drivers (about 60 MiB where
// a software driver such as lavapipe is installed) for a device it cannot use.
inline constexpr int kProbeNoVulkanDevice = 3;

struct GpuProbeOptions {
  // The program to start; empty: the running executable (/proc/self/exe).
  std::filesystem::path executable;
  // Its arguments after the program path.
  std::vector<std::string> arguments{kProbeSwitch};
  // A child still running this long after its start is killed ("timeout").
  std::chrono::milliseconds deadline{15000};
  std::chrono::milliseconds poll_interval{50};
};

struct GpuProbeOutcome {
  // All back-ends when the child passed with a Vulkan device; the CPU alone
  // when it passed without one or failed.
  std::uint32_t backend_mask = kCpuBackendMask;
  // None when the probe passed; else "current_exe:…", "spawn:…", "wait:…",
  // "exit:exit code: N", "exit:signal: N" or "timeout".
  std::optional<std::string> failure_reason;
  std::uint64_t duration_ms = 0;
};

// Runs the child and waits for it; logs gpu_probe_passed (info) or
// gpu_probe_failed (warning). Never fails: every failure is a reason and the
// CPU-only mask.
GpuProbeOutcome probe_gpu_backends(const GpuProbeOptions& options);

// True when argv[1] is exactly the probe switch (arguments after it are ignored).
bool is_gpu_probe_invocation(int argc, char** argv);

// The child side: returns when this is not a probe invocation; otherwise opens
// the library, initialises its default back-ends, enumerates the devices and
// ends the process with 0 (initialised, a Vulkan device listed),
// kProbeNoVulkanDevice (initialised, none) or 1 (not, or no library). Writes
// nothing (its standard output and error go to /dev/null first, so what
// drivers print of their own accord goes nowhere) and installs no log hook.
void run_gpu_probe_child(int argc, char** argv);
void run_gpu_probe_child(int argc, char** argv, const std::filesystem::path& library_path);

// What the child does, without ending the process: 0, kProbeNoVulkanDevice or 1.
int gpu_probe_child_status(const std::filesystem::path& library_path);

}  // namespace kv::transcribe_cpp
