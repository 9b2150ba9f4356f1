// The headless core on temporary XDG folders, for tests of any subsystem:
//
//   kv::testing::TestCore t;                       // started, events captured
//   auto out = t.core->invoke("get_ui_theme");
//   EXPECT_EQ(out.value, "system");
//
// The folders live under one temporary folder that is removed afterwards:
// data (the application data folder), logs, config ($XDG_CONFIG_HOME),
// Documents and resources (beside the "executable").
#pragma once

#include <functional>
#include <memory>

#include "app_core.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"

namespace kv::testing {

// The folders of a test run under `root`.
Paths test_paths(const std::filesystem::path& root);

struct TestCore {
  // `tweak` may change the options before the core is built; `start` runs
  // every start-up step (a failure fails the test).
  explicit TestCore(std::function<void(AppCoreOptions&)> tweak = {}, bool start = true);
  ~TestCore();

  // Builds a new core over the same folders (the previous one is dropped
  // first), as a restart of the program would.
  void restart(std::function<void(AppCoreOptions&)> tweak = {});

  TempDir dir;
  Paths paths;
  std::unique_ptr<AppCore> core;
};

}  // namespace kv::testing
