#include <benchmark/benchmark.h>

#include "log.h"

// A filtered-out Debug record should cost one relaxed load.
static void BM_FilteredDebug(benchmark::State& state) {
  for (auto _ : state) KV_DEBUG("kestrovale_lib::bench", "[bench][log] value={}", 42);
}
BENCHMARK(BM_FilteredDebug);

BENCHMARK_MAIN();
