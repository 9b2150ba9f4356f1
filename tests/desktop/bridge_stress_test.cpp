// The page's bridge under load in the real window (see bridge_stress.h): a
// bounded plan that fits the suite; bench/bridge_stress_bench.cpp runs the long one.
#include <gtest/gtest.h>

#include "bridge_stress.h"

namespace kv::testing {
namespace {

// Thousands of calls at once and in bursts, the dialogs answered, a drag, a
// reload and an ended web process with calls in flight: every call the page
// saw through is settled once with its expected answer, every call the shell
// handed on is answered exactly once, and the page still gets answers.
TEST(BridgeStress, EveryCallIsSettledOnceUnderLoadDialogsDragsAndReloads) {
  if (!KV_EMBEDS_BUILT_PAGE) GTEST_SKIP() << "the program embeds the placeholder page";
  std::string error;
  auto rig = BridgeStressRig::create(&error);
  ASSERT_TRUE(rig) << error;
  BridgeStressPlan plan;
  plan.at_once = 1000;
  plan.bursts = 3;
  plan.burst_size = 200;
  const BridgeStressReport r = rig->run(plan);
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.page_unexpected, 0u) << r.first_unexpected;
  EXPECT_GE(r.page_sent, 2u * 1000 + 3 * 200);
  EXPECT_EQ(r.page_settled, r.page_sent);
  EXPECT_EQ(r.events_out_of_order, 0u);
  EXPECT_GT(r.events_seen, 0u);
  EXPECT_GE(r.handed, r.page_sent / 2);
  EXPECT_EQ(r.answered, r.handed);
  EXPECT_EQ(r.answered_twice, 0u);
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_EQ(r.dialogs_answered, 5);
  EXPECT_GE(r.drops_seen, 1);
  EXPECT_EQ(r.reloads, 2);
  EXPECT_TRUE(r.alive);
}

}  // namespace
}  // namespace kv::testing
