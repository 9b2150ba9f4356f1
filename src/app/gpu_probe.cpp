#include "app/gpu_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv::app {

bool is_gpu_probe_invocation(int argc, char** argv) {
  return argc > 1 && argv[1] && std::strcmp(argv[1], "--probe-gpu-backends") == 0;
}

void run_gpu_probe_child(int argc, char** argv) {
  if (!is_gpu_probe_invocation(argc, argv)) return;
  const int status = probe_gpu_backends();
  std::fflush(nullptr);
  std::_Exit(status);
}

// Until the speech library is built there is no back-end to initialise, so the
// probe reports failure and recognition stays on the processor.
int probe_gpu_backends() { return 1; }

}  // namespace kv::app
