// The executable's probe mode: "--probe-gpu-backends" as the first argument
// (byte for byte) initialises the speech library's back-ends and ends the
// process with 0 (initialised) or 1 (failed). Nothing else starts in that mode:
// no window, no log file, no crash log.
#pragma once

namespace kv::app {

// True when argv[1] is exactly the probe switch.
bool is_gpu_probe_invocation(int argc, char** argv);

// Returns only when this is not a probe invocation; otherwise exits.
void run_gpu_probe_child(int argc, char** argv);

// The back-end initialisation; 0 on success, 1 on failure.
int probe_gpu_backends();

}  // namespace kv::app
