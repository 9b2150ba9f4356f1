#include "analytics/events.h"

namespace kv::analytics {

std::optional<nlohmann::json> error_code_props(std::string_view code,
                                               const std::vector<std::string>& excluded) {
  if (code.empty() || code.size() > 32) return std::nullopt;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
  for (const auto& e : excluded)
    if (e == code) return std::nullopt;
  return nlohmann::json{{"error_code", std::string(code)}};
}

std::optional<std::pair<std::string, nlohmann::json>> analytics_event_parts(
    const AnalyticsEvent& event) {
  using Parts = std::optional<std::pair<std::string, nlohmann::json>>;
  struct Visitor {
    Parts operator()(const ModelDownloadStart&) const {
      return std::pair<std::string, nlohmann::json>{"model_download_start",
                                                    nlohmann::json::object()};
    }
    Parts operator()(const ModelDownloadDone&) const {
      return std::pair<std::string, nlohmann::json>{"model_download_done",
                                                    nlohmann::json::object()};
    }
    Parts operator()(const ModelDownloadFail& e) const {
      auto props = error_code_props(e.error_code);
      if (!props) return std::nullopt;
      return std::pair<std::string, nlohmann::json>{"model_download_fail", std::move(*props)};
    }
  };
  return std::visit(Visitor{}, event);
}

void track_analytics_event(Analytics& analytics, const AnalyticsEvent& event) {
  if (auto parts = analytics_event_parts(event))
    analytics.enqueue_analytics_event(std::move(parts->first), std::move(parts->second));
}

void track_analytics_event(const ipc::AppHandle& app, const AnalyticsEvent& event) {
  if (auto* a = app.services().get<Analytics>()) track_analytics_event(*a, event);
}

}  // namespace kv::analytics
