// The recognition sessions' thread count from the physical core count.
#include "transcribe_core/asr/intra_threads.h"

#include <gtest/gtest.h>

#include "asr_test_support.h"

namespace kv {
namespace {

TEST(IntraThreads, AtMostFourAndFourWhenUnknown) {
  struct Case {
    std::optional<std::size_t> cores;
    int expected;
  } cases[] = {{2, 2}, {8, 4}, {std::nullopt, 4}, {1, 1}, {3, 3}, {4, 4}, {0, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(intra_threads_for_cores(c.cores), c.expected)
        << (c.cores ? std::to_string(*c.cores) : "unknown");
  }
}

// A sysfs-like tree: cpu<N>/topology/{physical_package_id,core_id}.
void add_cpu(const testing::TempDir& dir, int n, int package, int core) {
  const auto t = dir.path() / ("cpu" + std::to_string(n)) / "topology";
  testing::write_file(t / "physical_package_id", std::to_string(package) + "\n");
  testing::write_file(t / "core_id", std::to_string(core) + "\n");
}

TEST(IntraThreads, CountsDistinctPackageAndCorePairs) {
  {
    testing::TempDir dir;  // 2 cores with 2 hardware threads each
    add_cpu(dir, 0, 0, 0);
    add_cpu(dir, 1, 0, 1);
    add_cpu(dir, 2, 0, 0);
    add_cpu(dir, 3, 0, 1);
    testing::write_file(dir / "cpufreq" / "topology" / "core_id", "7\n");
    EXPECT_EQ(physical_core_count(dir.path()), 2u);
  }
  {
    testing::TempDir dir;  // two packages reuse core ids
    for (int i = 0; i < 8; ++i) add_cpu(dir, i, i / 4, i % 4);
    EXPECT_EQ(physical_core_count(dir.path()), 8u);
  }
  {
    testing::TempDir dir;  // a CPU without its topology files (offline) is not counted
    add_cpu(dir, 0, 0, 0);
    testing::write_file(dir / "cpu1" / "online", "0\n");
    EXPECT_EQ(physical_core_count(dir.path()), 1u);
  }
  {
    testing::TempDir dir;  // nothing readable
    testing::write_file(dir / "cpu0" / "topology" / "core_id", "x\n");
    EXPECT_EQ(physical_core_count(dir.path()), std::nullopt);
    EXPECT_EQ(physical_core_count(dir.path() / "missing"), std::nullopt);
  }
}

TEST(IntraThreads, ThisMachineGivesOneToFour) {
  const int n = default_intra_threads();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 4);
  EXPECT_EQ(n, intra_threads_for_cores(physical_core_count()));
}

}  // namespace
}  // namespace kv
