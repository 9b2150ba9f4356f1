// The analytics entry point of every producer: the core's queue
// (analytics/queue.h) behind it, or whatever a test puts there.
//
//   analytics.enqueue_analytics_event("recording_start", nlohmann::json::object());
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kv::analytics {

class Analytics {
 public:
  virtual ~Analytics() = default;
  // Hands the event to the queue (when analytics is on); never fails.
  virtual void enqueue_analytics_event(std::string name, nlohmann::json props) = 0;
  // False while every event would be dropped, so that producers can skip
  // building one: a lock-free read, and only a hint (enqueue checks again).
  virtual bool analytics_enabled() const { return true; }
};

}  // namespace kv::analytics
