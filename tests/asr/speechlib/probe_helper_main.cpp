// A child for the GPU-probe tests: what the probe sees of a child that passes
// (with a Vulkan device or without), fails, crashes or hangs, and the real probe mode over a chosen library
// (KV_TEST_SPEECH_LIBRARY names it).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "transcribe_core/asr/transcribe_cpp/gpu_probe.h"

int main(int argc, char** argv) {
  const char* library = std::getenv("KV_TEST_SPEECH_LIBRARY");
  kv::transcribe_cpp::run_gpu_probe_child(argc, argv, library ? library : "");
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "exit0") == 0) return 0;
  if (std::strcmp(mode, "exit1") == 0) return 1;
  if (std::strcmp(mode, "exit3") == 0) return kv::transcribe_cpp::kProbeNoVulkanDevice;
  if (std::strcmp(mode, "segv") == 0) {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  if (std::strcmp(mode, "hang") == 0) {
    for (;;) pause();
  }
  return 2;
}
