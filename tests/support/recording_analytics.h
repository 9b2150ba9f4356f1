// An analytics seam for tests: keeps every event handed to it, in order, and
// sends nothing.
//
//   auto analytics = std::make_shared<kv::analytics::RecordingAnalytics>();
//   options.analytics = analytics;   // a core's events stay in memory
//   EXPECT_EQ(analytics->events()[0].name, "recording_start");
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analytics/analytics.h"

namespace kv::analytics {

// One event as it was handed to the queue.
struct RecordedEvent {
  std::string name;
  nlohmann::json props;
};

class RecordingAnalytics final : public Analytics {
 public:
  void enqueue_analytics_event(std::string name, nlohmann::json props) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(name), std::move(props)});
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

}  // namespace kv::analytics
