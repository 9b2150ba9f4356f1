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

namespace {
struct PartsOf {
  std::optional<EventParts> operator()(const LoginCodeSend&) const {
    return EventParts{"login_code_send", nlohmann::json::object()};
  }
  std::optional<EventParts> operator()(const LoginCodeFail& e) const {
    auto props = error_code_props(e.error_code, {});
    if (!props) return std::nullopt;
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
