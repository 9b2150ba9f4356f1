// GPU-probe wall time: what the probe adds to the first speech-library model
// load. Compares probe_gpu_backends (spawn, poll every 50 ms) on a child that
// exits at once, and on the real probe mode over the product library, against a
// bare posix_spawn + blocking waitpid of the same child.
//
//   bench_gpu_probe [runs]      (this program is its own child)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transcribe_core/asr/transcribe_cpp/gpu_probe.h"

// Runs one executable as both parent and child: the parent times three ways of starting itself,
// and the argument list tells a child what to do. Each pass of the loop in main takes one sample
// of each way, so a change in machine load touches all three alike. The samples are then reduced
// to median, minimum and maximum, and both probe medians are divided by the bare one.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// readlink writes no terminating zero, so the string is built from the returned length. Empty on
// failure.
std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The blocking waitpid returns when the child ends, with no polling interval in the figure. Gives
// -1 when the spawn fails.
double bare_spawn_wait(const std::string& exe, const char* arg) {
  const auto t0 = Clock::now();
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(arg), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status;
  waitpid(pid, &status, 0);
  return ms_since(t0);
}

struct Stats {
  double median, min, max;
};
// Sorts its own copy. The median is element size / 2: the 8th of 15, or the upper middle one of an
// even count. The input must not be empty, which main's minimum of 3 runs ensures.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string library = std::string(KV_BENCH_SPEECH_LIBRARY);
  kv::transcribe_cpp::run_gpu_probe_child(argc, argv, library);
  // Must precede the run count: atoi("exit0") is 0, which max would raise to 3, and every child
  // would start a benchmark of its own.
  if (argc > 1 && std::strcmp(argv[1], "exit0") == 0) return 0;
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const std::string exe = self_exe();

  std::vector<double> bare, probe_exit, probe_real;
  for (int i = 0; i < runs; ++i) {
    bare.push_back(bare_spawn_wait(exe, "exit0"));
    kv::transcribe_cpp::GpuProbeOptions exit_now;
    exit_now.executable = exe;
    exit_now.arguments = {"exit0"};
    auto t0 = Clock::now();
    auto out = kv::transcribe_cpp::probe_gpu_backends(exit_now);
    probe_exit.push_back(ms_since(t0));
    if (out.failure_reason) std::fprintf(stderr, "probe failed: %s\n", out.failure_reason->c_str());
    kv::transcribe_cpp::GpuProbeOptions real;
    real.executable = exe;
    t0 = Clock::now();
    out = kv::transcribe_cpp::probe_gpu_backends(real);
    probe_real.push_back(ms_since(t0));
    if (out.failure_reason) std::fprintf(stderr, "probe failed: %s\n", out.failure_reason->c_str());
  }
  const Stats b = stats(bare), e = stats(probe_exit), r = stats(probe_real);
  std::printf("runs=%d\n", runs);
  std::printf("bare spawn+waitpid (reference): median %.2f ms  min %.2f  max %.2f\n", b.median,
              b.min, b.max);
  std::printf("probe, child exits at once:     median %.2f ms  min %.2f  max %.2f  ratio %.1fx\n",
              e.median, e.min, e.max, e.median / b.median);
  std::printf("probe, real probe mode (CPU):   median %.2f ms  min %.2f  max %.2f  ratio %.1fx\n",
              r.median, r.min, r.max, r.median / b.median);
  return 0;
}
