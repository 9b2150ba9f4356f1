// Keeps every event's name and its payload exactly as written (key order
// included), for tests that compare payload texts.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/event_channel.h"

namespace kv::testing {

// Both the writer and the readers take mu_, so events may arrive from another thread while a test
// reads. Readers get copies, never references into events_.
class RawEventLog final : public events::EventSink {
 public:
  void deliver(const std::string& event, const std::string& payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload_json});
  }
  std::vector<std::string> payloads(const std::string& name = "recording://event") const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<nlohmann::json> parsed(const std::string& name = "recording://event") const {
    std::vector<nlohmann::json> out;
    // payloads() takes mu_ itself. Locking here as well would deadlock, since std::mutex is not
    // recursive. Malformed payload text makes parse() throw.
    for (const auto& p : payloads(name)) out.push_back(nlohmann::json::parse(p));
    return out;
  }
  // Payloads of one "type".
  std::vector<nlohmann::json> of_type(const std::string& type) const {
    std::vector<nlohmann::json> out;
    // A payload without "type" counts as having an empty one. value() throws when the payload is
    // not a JSON object.
    for (auto& j : parsed())
      if (j.value("type", "") == type) out.push_back(j);
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace kv::testing
