#include "support/test_core.h"

#include <gtest/gtest.h>

#include "base/app_info.h"

namespace kv::testing {

Paths test_paths(const std::filesystem::path& root) {
  Paths p;
  p.data_dir = root / "data" / app_info::kIdentifier;
  p.log_dir = root / "state" / app_info::kIdentifier / "logs";
  p.config_dir = root / "config";
  p.temp_dir = root / "tmp";
  p.documents_dir = root / "Documents";
  p.resource_dir = root / "resources";
  return p;
}

TestCore::TestCore(std::function<void(AppCoreOptions&)> tweak, bool start)
    : dir("kv-core"), paths(test_paths(dir.path())) {
  AppCoreOptions o;
  o.paths = paths;
  o.capture_events = true;
  o.runtime.workers = 2;
  o.runtime.blocking_threads = 2;
  // Events are kept in memory; a test of the queue itself clears this.
  o.analytics = std::make_shared<analytics::RecordingAnalytics>();
  if (tweak) tweak(o);
  core = std::make_unique<AppCore>(std::move(o));
  if (start) {
    auto s = core->start();
    EXPECT_TRUE(s.ok()) << (s ? "" : s.error());
  }
}

TestCore::~TestCore() { core.reset(); }

void TestCore::restart(std::function<void(AppCoreOptions&)> tweak) {
  core.reset();
  AppCoreOptions o;
  o.paths = paths;
  o.capture_events = true;
  o.runtime.workers = 2;
  o.runtime.blocking_threads = 2;
  // Events are kept in memory; a test of the queue itself clears this.
  o.analytics = std::make_shared<analytics::RecordingAnalytics>();
  if (tweak) tweak(o);
  core = std::make_unique<AppCore>(std::move(o));
  auto s = core->start();
  EXPECT_TRUE(s.ok()) << (s ? "" : s.error());
}

}  // namespace kv::testing
