// Inside the speech library: what every model runner shares. The log lines of
// whisper.cpp, llama.cpp, its multimodal library and ggml (the Vulkan
// back-end's among them) go to the library's log hook, and ggml's aborts to
// the log first; set up once per process, before any of them runs.
#pragma once

#include <cstdint>

namespace transcribe_impl {

void install_hooks();

// A run's default thread count: whisper.cpp's command-line default, min(4, cores).
std::uint32_t default_run_threads();

}  // namespace transcribe_impl
