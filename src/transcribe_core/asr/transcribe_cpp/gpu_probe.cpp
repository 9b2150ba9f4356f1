/*
 * Tries the GPU back-ends in a child process and turns the way it ends into a back-end mask. The
 * parent's probe_gpu_backends starts the program, wait_child polls it, and a missing failure
 * reason means the probe passed. In the child, run_gpu_probe_child silences the output, does the
 * work through gpu_probe_child_status and ends the process with its status. The two sides share
 * nothing but the command-line switch and the exit code, so those must agree.
 */
#include "transcribe_core/asr/transcribe_cpp/gpu_probe.h"

#include <fmt/core.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/os_error.h"
#include "transcribe_core/asr/transcribe_cpp/devices.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_library.h"

namespace kv::transcribe_cpp {
namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::asr::transcribe_cpp::gpu_probe";

Result<std::filesystem::path, std::string> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("current_exe:" + os_error_text(ec));
  return p;
}

// Polls the child until it ends or the deadline passes; none when it passed
// (`vulkan_device` then says whether it found a Vulkan device).
std::optional<std::string> wait_child(ChildProcess& child, const GpuProbeOptions& options,
                                      std::chrono::steady_clock::time_point deadline,
                                      bool& vulkan_device) {
  // The child's state is read before the clock, so a child that has ended by the time of the last
  // poll is judged by its status even if the deadline has passed.
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) return "wait:" + ended.error();
    if (*ended) {
      const int status = **ended;
      if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        // Exit code 0 passes with a Vulkan device and 3 passes without one; another code, such as
        // 1, becomes a failure reason.
        vulkan_device = code == 0;
        if (code == 0 || code == kProbeNoVulkanDevice) return std::nullopt;
        return "exit:" + exit_code_text(static_cast<std::uint32_t>(code));
      }
      return fmt::format("exit:signal: {}", WTERMSIG(status));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The wait after the kill collects the ended child, which would otherwise remain as a zombie
      // process.
      child.kill();
      (void)child.wait();
      return std::string("timeout");
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
}

}  // namespace

GpuProbeOutcome probe_gpu_backends(const GpuProbeOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> reason;
  bool vulkan_device = false;
  std::filesystem::path exe = options.executable;
  if (exe.empty()) {
    auto found = current_exe();
    if (found)
      exe = *found;
    else
      reason = found.error();
  }
  if (!reason) {
    // Its standard streams go to /dev/null.
    auto child = ChildProcess::spawn(exe, options.arguments, {});
    if (!child) {
      reason = "spawn:" + child.error();
    } else {
      // The deadline counts from after the spawn, while duration_ms counts from entry and so
      // includes the start-up.
      const auto deadline = std::chrono::steady_clock::now() + options.deadline;
      reason = wait_child(*child, options, deadline, vulkan_device);
    }
  }
  GpuProbeOutcome out;
  out.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  if (!reason) {
    KV_INFO(kTarget, "[transcribe][core] gpu_probe_passed duration_ms={}", out.duration_ms);
    out.backend_mask = vulkan_device ? kAllBackendsMask : kCpuBackendMask;
    return out;
  }
  KV_WARN(kTarget, "[transcribe][core] gpu_probe_failed reason={} duration_ms={} fallback=cpu",
          log::cut(*reason), out.duration_ms);
  out.backend_mask = kCpuBackendMask;
  out.failure_reason = std::move(reason);
  return out;
}

bool is_gpu_probe_invocation(int argc, char** argv) {
  return argc > 1 && argv && argv[1] && std::strcmp(argv[1], kProbeSwitch) == 0;
}

int gpu_probe_child_status(const std::filesystem::path& library_path) {
  auto lib = TranscribeLibrary::open(library_path);
  if (!lib) return 1;
  // The result is kept and tested only after the devices are listed, so the enumeration is
  // exercised in the child even when initialisation reports an error.
  const bool ok = (*lib)->api().init_backends_default() == TRANSCRIBE_OK;
  auto devices = enumerate_devices((*lib)->api());
  (void)pick_vulkan_gpu(devices);
  if (!ok) return 1;
  // Broader than pick_vulkan_gpu: an integrated Vulkan device, or one reporting no memory, counts
  // here too and gives exit code 0.
  const bool vulkan = std::any_of(devices.begin(), devices.end(),
                                  [](const TranscribeDeviceInfo& d) { return d.backend == "vulkan"; });
  return vulkan ? 0 : kProbeNoVulkanDevice;
}

void run_gpu_probe_child(int argc, char** argv, const std::filesystem::path& library_path) {
  if (!is_gpu_probe_invocation(argc, argv)) return;
  // The child writes nothing, whoever started it: GPU drivers and ggml's
  // Vulkan back-end print to the standard streams of their own accord.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    (void)::dup2(null_fd, STDOUT_FILENO);
    (void)::dup2(null_fd, STDERR_FILENO);
    // If the process was started with its standard streams closed, open may return 0, 1 or 2
    // itself; closing that descriptor would undo the redirection.
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  // _Exit skips atexit handlers and static destructors, so nothing of the normal program teardown
  // runs in the child.
  std::_Exit(gpu_probe_child_status(library_path));
}

void run_gpu_probe_child(int argc, char** argv) {
  if (!is_gpu_probe_invocation(argc, argv)) return;
  run_gpu_probe_child(argc, argv, default_library_path());
}

}  // namespace kv::transcribe_cpp
