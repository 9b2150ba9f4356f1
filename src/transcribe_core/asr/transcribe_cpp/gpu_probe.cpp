#include "transcribe_core/asr/transcribe_cpp/gpu_probe.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log.h"
#include "os_error.h"
#include "transcribe_core/asr/transcribe_cpp/devices.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_library.h"

extern char** environ;

namespace kv::transcribe_cpp {
namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::asr::transcribe_cpp::gpu_probe";

Result<std::filesystem::path, std::string> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("current_exe:" + os_error_text(ec));
  return p;
}

// Starts the child with its standard streams on /dev/null; the pid or a reason.
Result<pid_t, std::string> spawn_child(const std::filesystem::path& exe,
                                       const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> storage;
  storage.push_back(exe.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Err("spawn:" + os_error_text(rc));
  return pid;
}

// Polls the child until it ends or the deadline passes; none when it passed.
std::optional<std::string> wait_child(pid_t pid, const GpuProbeOptions& options,
                                      std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      return "wait:" + os_error_text(errno);
    }
    if (r == pid) {
      if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) return std::nullopt;
        return "exit:" + exit_code_text(static_cast<std::uint32_t>(code));
      }
      if (WIFSIGNALED(status)) return fmt::format("exit:signal: {}", WTERMSIG(status));
      continue;  // stopped or continued: not an end
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::string("timeout");
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
}

}  // namespace

std::string exit_code_text(std::uint32_t code) {
  if (code >= 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

GpuProbeOutcome probe_gpu_backends(const GpuProbeOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> reason;
  std::filesystem::path exe = options.executable;
  if (exe.empty()) {
    auto found = current_exe();
    if (found)
      exe = *found;
    else
      reason = found.error();
  }
  if (!reason) {
    auto pid = spawn_child(exe, options.arguments);
    if (!pid) {
      reason = pid.error();
    } else {
      const auto deadline = std::chrono::steady_clock::now() + options.deadline;
      reason = wait_child(*pid, options, deadline);
    }
  }
  GpuProbeOutcome out;
  out.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  if (!reason) {
    KV_INFO(kTarget, "[transcribe][core] gpu_probe_passed duration_ms={}", out.duration_ms);
    out.backend_mask = kAllBackendsMask;
    return out;
  }
  KV_WARN(kTarget, "[transcribe][core] gpu_probe_failed reason={} duration_ms={} fallback=cpu",
          *reason, out.duration_ms);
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
  const bool ok = (*lib)->api().init_backends_default() == TRANSCRIBE_OK;
  auto devices = enumerate_devices((*lib)->api());
  (void)pick_vulkan_gpu(devices);
  return ok ? 0 : 1;
}

void run_gpu_probe_child(int argc, char** argv, const std::filesystem::path& library_path) {
  if (!is_gpu_probe_invocation(argc, argv)) return;
  std::_Exit(gpu_probe_child_status(library_path));
}

void run_gpu_probe_child(int argc, char** argv) {
  if (!is_gpu_probe_invocation(argc, argv)) return;
  run_gpu_probe_child(argc, argv, default_library_path());
}

}  // namespace kv::transcribe_cpp
