// The analytics entry points that the dispatcher and setup use. The queue and
// its sender belong to the analytics module; until it is built, an
// implementation that keeps the events stands in.
//
//   if (auto ev = kv::analytics::read_frontend_event({{"name", name}, {"props", props}}))
//     analytics.enqueue_analytics_event(ev->name, ev->props);
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kv::analytics {

// An event the frontend may record: "result_copy" {}, "result_export"
// {format: "srt"|"txt"|"docx"}, "recording_fail" {error_code:
// "permission_microphone"|"permission_screen"}. `props` holds only the
// event's own fields.
struct FrontendEvent {
  std::string name;
  nlohmann::json props;
};

// Reads {"name", "props"}; none when the name is not a frontend event or the
// props do not fit it (extra keys are ignored).
inline std::optional<FrontendEvent> read_frontend_event(const nlohmann::json& v) {
  if (!v.is_object() || !v.contains("name") || !v["name"].is_string()) return std::nullopt;
  const std::string name = v["name"].get<std::string>();
  const nlohmann::json* props = v.contains("props") ? &v["props"] : nullptr;
  auto one_of = [&](const char* key,
                    std::initializer_list<const char*> allowed) -> std::optional<nlohmann::json> {
    if (!props || !props->is_object() || !props->contains(key)) return std::nullopt;
    const auto& value = (*props)[key];
    if (!value.is_string()) return std::nullopt;
    for (const char* a : allowed)
      if (value.get<std::string>() == a) return nlohmann::json{{key, a}};
    return std::nullopt;
  };
  if (name == "result_copy") {
    if (!props || !props->is_object()) return std::nullopt;
    return FrontendEvent{name, nlohmann::json::object()};
  }
  if (name == "result_export") {
    auto p = one_of("format", {"srt", "txt", "docx"});
    if (!p) return std::nullopt;
    return FrontendEvent{name, *p};
  }
  if (name == "recording_fail") {
    auto p = one_of("error_code", {"permission_microphone", "permission_screen"});
    if (!p) return std::nullopt;
    return FrontendEvent{name, *p};
  }
  return std::nullopt;
}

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
  std::vector<FrontendEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<FrontendEvent> events_;
};

}  // namespace kv::analytics
