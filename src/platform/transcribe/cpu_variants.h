// Inside the speech library: which build of ggml's CPU back-end runs.
//
// The library carries the back-end three times (ggml.cmake): for any
// x86-64 CPU, for AVX2/FMA and for AVX-512. The first call into ggml's
// registry picks the best one the CPU (and the OS's saved register state)
// supports, once per process; every later call gets the same one.
//
// CPU back-ends made on a thread while a CpuAbortScope lives on it check the
// scope's callback between the nodes of every graph they compute, so a run
// stops within one operation instead of after a whole encoder pass.
#pragma once

#include <ggml.h>

namespace transcribe_impl {

// "x64", "haswell", "skylakex" or "cascadelake". Settles the choice when not made yet.
const char* cpu_variant();
// The instruction sets the chosen variant uses, for the log: "SSE2", "AVX2 FMA F16C", ...
const char* cpu_variant_features();

class CpuAbortScope {
 public:
  CpuAbortScope(ggml_abort_callback callback, void* data);
  ~CpuAbortScope();
  CpuAbortScope(const CpuAbortScope&) = delete;
  CpuAbortScope& operator=(const CpuAbortScope&) = delete;

 private:
  ggml_abort_callback previous_callback_;
  void* previous_data_;
};

}  // namespace transcribe_impl
