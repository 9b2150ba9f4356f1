// The analytics entry point of every producer. The queue and its sender belong
// to the analytics module; until it is built, an implementation that keeps the
// events stands in.
//
//   analytics.enqueue_analytics_event("recording_start", nlohmann::json::object());
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kv::analytics {

// One event as it was handed to the queue.
struct RecordedEvent {
  std::string name;
  nlohmann::json props;
};

class Analytics {
 public:
  virtual ~Analytics() = default;
  // Hands the event to the queue (when analytics is on); never fails.
  virtual void enqueue_analytics_event(std::string name, nlohmann::json props) = 0;
};

// Keeps every event; stands in for the queue and serves tests.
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
