// The intra-op thread count of the recognition models' ONNX sessions: the
// machine's physical core count, at most 4, and 4 when it cannot be read.
//
//   int n = kv::default_intra_threads();          // 1..4
//   int m = kv::intra_threads_for_cores(2);       // 2
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace kv {

// Physical cores as Linux describes them: the distinct (physical_package_id,
// core_id) pairs under <cpu_dir>/cpu<N>/topology/. None when no CPU there has
// both files. Reads the file system; any thread.
std::optional<std::size_t> physical_core_count(
    const std::filesystem::path& cpu_dir = "/sys/devices/system/cpu");

// min(cores, 4); 4 when the count is unknown (or 0).
int intra_threads_for_cores(std::optional<std::size_t> cores);

// intra_threads_for_cores(physical_core_count()).
int default_intra_threads();

}  // namespace kv
