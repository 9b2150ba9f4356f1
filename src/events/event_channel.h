// The event channel to the frontend: named events ("area://event") with JSON
// payloads, delivered to every window's sink in the order they were emitted.
//
//   channel.emit("model://state-changed", nullptr);
//   channel.emit("ai-content://changed", {{"task_id", id}});
//
// Any thread may emit. Sinks are called under the channel's lock, one event at
// a time, so they must not block (a window sink hands the event to its UI
// thread) and must not emit themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kv::events {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is the payload written as compact JSON text.
  virtual void deliver(const std::string& event, const std::string& payload_json) = 0;
};

// True for names made of letters, digits, '-', '/', ':' and '_' only.
bool valid_event_name(std::string_view name);

class EventChannel {
 public:
  using SinkId = std::uint64_t;

  SinkId add_sink(std::shared_ptr<EventSink> sink);
  void remove_sink(SinkId id);

  // Fails (and delivers nothing) for an invalid name or a payload that cannot
  // be written as JSON (invalid UTF-8).
  Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload);

 private:
  std::mutex mu_;
  std::vector<std::pair<SinkId, std::shared_ptr<EventSink>>> sinks_;
  SinkId next_ = 1;
};

// Keeps every delivered event; for tests and the loopback bridge.
class CapturingSink : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::size_t index;  // position among all captured events
  };
  using Predicate = std::function<bool(const Event&)>;

  void deliver(const std::string& event, const std::string& payload_json) override;

  std::vector<Event> events() const;
  std::vector<Event> named(std::string_view name) const;
  std::size_t size() const;
  void clear();

  // Waits until an event named `name` at or after position `from` satisfies
  // `pred` (any, when empty); none on time-out.
  std::optional<Event> wait_for(std::string_view name, std::chrono::milliseconds timeout,
                                Predicate pred = {}, std::size_t from = 0) const;
  // Waits until `count` events named `name` were captured.
  bool wait_for_count(std::string_view name, std::size_t count,
                      std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace kv::events
