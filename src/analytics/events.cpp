/*
 * Turns typed usage events into the name and props that are queued. track_analytics_event asks the
 * sink whether analytics is on, then visits the event with PartsOf, which has one overload per
 * event type. Overloads share the helpers for error codes and durations, and an empty result from
 * an overload means that nothing is enqueued. No state is kept between calls.
 */
#include "analytics/events.h"

namespace kv::analytics {

std::optional<nlohmann::json> error_code_props(std::string_view code,
                                               std::initializer_list<std::string_view> excluded) {
  // The length is checked first, then each character; one bad character refuses the whole code
  // instead of being cut out. "401003" passes, "E12" fails at its capital letter.
  if (code.empty() || code.size() > 32) return std::nullopt;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
  // Whole codes are compared, not prefixes: with "415012" excluded, "4150123" still passes.
  for (auto e : excluded)
    if (code == e) return std::nullopt;
  return nlohmann::json{{"error_code", std::string(code)}};
}

nlohmann::json duration_bucket_props(double s) {
  // Exactly these comparisons in this order: 2400 and 7200 fall in the lower
  // bucket, and NaN fails every one of them.
  const char* bucket = "gt2h";
  // The remaining limits belong to the upper bucket: 600 is not below 600 and gives "10to30m",
  // 1800 gives "30to40m" and 3600 gives "1to2h". Anything above 7200 keeps the initial "gt2h".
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

// The visitor behind analytics_event_parts. std::visit needs an overload for every alternative, so
// an event type added to the variant without one here does not compile.
struct PartsOf {
  std::optional<EventParts> operator()(const AppOpen& e) const {
    return EventParts{"app_open", {{"logged_in", e.logged_in}}};
  }
  std::optional<EventParts> operator()(const LoginCodeSend&) const {
    // An explicit empty object, because a default-constructed json value is null and props must be
    // an object.
    return EventParts{"login_code_send", nlohmann::json::object()};
  }
  std::optional<EventParts> operator()(const LoginCodeFail& e) const {
    auto props = error_code_props(e.error_code, {});
    if (!props) return std::nullopt;
    // Added only once the code has passed the filter. The json object sorts its keys, so "cause"
    // still comes before "error_code".
    if (e.cause) (*props)["cause"] = *e.cause;
    return EventParts{"login_code_fail", std::move(*props)};
  }
  std::optional<EventParts> operator()(const LoginSuccess& e) const {
    return EventParts{
        "login_success",
        {{"is_new", e.is_new}, {"method", e.method == LoginMethod::Email ? "email" : "wechat"}}};
  }
  std::optional<EventParts> operator()(const LoginFail& e) const {
    auto props = error_code_props(e.error_code, {});
    if (!props) return std::nullopt;
    return EventParts{"login_fail", std::move(*props)};
  }
  std::optional<EventParts> operator()(const McpToggle& e) const {
    return EventParts{"mcp_toggle", {{"enabled", e.enabled}}};
  }
  std::optional<EventParts> operator()(const MediaImport& e) const {
    const char* bucket = e.file_count == 1                           ? "1"
                         : (e.file_count >= 2 && e.file_count <= 10) ? "2to10"
                                                                     : "gt10";
    return EventParts{"media_import", {{"file_count_bucket", bucket}}};
  }
  std::optional<EventParts> operator()(const TranscribeStart& e) const {
    // Tested before any props are built; the other transcription events start with the same test,
    // so none of them is recorded for an agent's task.
    if (from_agent(e.source)) return std::nullopt;
    return EventParts{"transcribe_start", duration_bucket_props(e.duration_seconds)};
  }
  std::optional<EventParts> operator()(const TranscribeDone& e) const {
    if (from_agent(e.source)) return std::nullopt;
    return EventParts{"transcribe_done", duration_bucket_props(e.duration_seconds)};
  }
  std::optional<EventParts> operator()(const TranscribeFail& e) const {
    // Either reason is enough to drop the event: an agent as the source, or a code that the filter
    // refuses.
    if (from_agent(e.source)) return std::nullopt;
    auto props = error_code_props(e.error_code, {});
    if (!props) return std::nullopt;
    return EventParts{"transcribe_fail", std::move(*props)};
  }
  std::optional<EventParts> operator()(const TranscribeCancel& e) const {
    if (from_agent(e.source)) return std::nullopt;
    return EventParts{"transcribe_cancel", nlohmann::json::object()};
  }
  std::optional<EventParts> operator()(const RecordingStart&) const {
    return EventParts{"recording_start", nlohmann::json::object()};
  }
  std::optional<EventParts> operator()(const RecordingStop& e) const {
    return EventParts{"recording_stop", duration_bucket_props(e.duration_seconds)};
  }
  std::optional<EventParts> operator()(const RecordingFail& e) const {
    // The two permission refusals of the recording errors.
    auto props = error_code_props(e.error_code, {"415012", "415013"});
    if (!props) return std::nullopt;
    return EventParts{"recording_fail", std::move(*props)};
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

// The check here only saves work. The switch may change before the enqueue call, which has to
// decide for itself.
void track_analytics_event(Analytics& analytics, const AnalyticsEvent& event) {
  // Off: nothing is built (the name and props cost allocations).
  if (!analytics.analytics_enabled()) return;
  // An event without parts ends here silently; the caller is not told.
  if (auto parts = analytics_event_parts(event))
    analytics.enqueue_analytics_event(std::move(parts->name), std::move(parts->props));
}

}  // namespace kv::analytics
