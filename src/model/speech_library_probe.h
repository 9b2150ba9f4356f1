// The speech library's answers for the first default model: registers, over the
// program's speech-library runtime, the probe that probe_machine_capacity asks.
//
//   kv::model::register_transcribe_cpp_probe();   // once at setup
#pragma once

namespace kv::model {

// Replaces the registered speech-library probe with one that starts the
// library's back-ends (once per process, on first use) and answers the memory
// of the Vulkan GPU it would use and whether it offers Metal; none when the
// start-up failed. Any thread.
void register_transcribe_cpp_probe();

}  // namespace kv::model
