#include "analytics/events.h"

namespace kv::analytics {

std::optional<nlohmann::json> error_code_props(std::string_view code,
                                               std::initializer_list<std::string_view> excluded) {
  if (code.empty() || code.size() > 32) return std::nullopt;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
  for (auto e : excluded)
    if (code == e) return std::nullopt;
  return nlohmann::json{{"error_code", std::string(code)}};
}

nlohmann::json duration_bucket_props(double s) {
  // Comparisons in this order; a NaN fails them all.
  const char* bucket = "gt2h";
  if (s < 600)
    bucket = "lt10m";
  else if (s < 1800)
    bucket = "10to30m";
  else if (s <= 2400)
    bucket = "30to40m";
  else if (s < 3600)
    bucket = "40to60m";
  else if (s <= 7200)
    bucket = "1to2h";
  return nlohmann::json{{"duration_bucket", bucket}};
}

namespace {
bool from_agent(task::TaskSource s) { return s == task::TaskSource::Mcp; }

struct PartsOf {
  std::optional<EventParts> operator()(const MediaImport& e) const {
    const char* bucket = e.file_count == 1                           ? "1"
                         : (e.file_count >= 2 && e.file_count <= 10) ? "2to10"
                                                                     : "gt10";
    return EventParts{"media_import", {{"file_count_bucket", bucket}}};
  }
  std::optional<EventParts> operator()(const TranscribeStart& e) const {
    if (from_agent(e.source)) return std::nullopt;
    return EventParts{"transcribe_start", duration_bucket_props(e.duration_seconds)};
  }
  std::optional<EventParts> operator()(const TranscribeDone& e) const {
    if (from_agent(e.source)) return std::nullopt;
    return EventParts{"transcribe_done", duration_bucket_props(e.duration_seconds)};
  }
  std::optional<EventParts> operator()(const TranscribeFail& e) const {
    if (from_agent(e.source)) return std::nullopt;
    auto props = error_code_props(e.error_code, {});
    if (!props) return std::nullopt;
    return EventParts{"transcribe_fail", std::move(*props)};
  }
  std::optional<EventParts> operator()(const TranscribeCancel& e) const {
    if (from_agent(e.source)) return std::nullopt;
    return EventParts{"transcribe_cancel", nlohmann::json::object()};
  }
  std::optional<EventParts> operator()(const ModelDownloadStart&) const {
    return EventParts{"model_download_start", nlohmann::json::object()};
  }
  std::optional<EventParts> operator()(const ModelDownloadDone&) const {
    return EventParts{"model_download_done", nlohmann::json::object()};
  }
  std::optional<EventParts> operator()(const ModelDownloadFail& e) const {
    auto props = error_code_props(e.error_code, {});
    if (!props) return std::nullopt;
    return EventParts{"model_download_fail", std::move(*props)};
  }
};
}  // namespace

std::optional<EventParts> analytics_event_parts(const AnalyticsEvent& event) {
  return std::visit(PartsOf{}, event);
}

void track_analytics_event(Analytics& analytics, const AnalyticsEvent& event) {
  if (auto parts = analytics_event_parts(event))
    analytics.enqueue_analytics_event(std::move(parts->name), std::move(parts->props));
}

}  // namespace kv::analytics
