// The usage events the backend records: each event's name and props. Queuing,
// the opt-out and sending belong to the analytics queue behind Analytics.
//
//   analytics::track_analytics_event(app, analytics::ModelDownloadFail{"411007"});
//
// The catalogue grows with its producers; the analytics module completes it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analytics/analytics.h"
#include "dispatcher/app_handle.h"

namespace kv::analytics {

struct ModelDownloadStart {};
struct ModelDownloadDone {};
struct ModelDownloadFail {
  std::string error_code;
};

using AnalyticsEvent = std::variant<ModelDownloadStart, ModelDownloadDone, ModelDownloadFail>;

// {"error_code": code} when the code is 1 to 32 characters of [0-9a-z_] and not
// among `excluded`; none otherwise (the event is then not recorded).
std::optional<nlohmann::json> error_code_props(std::string_view code,
                                               const std::vector<std::string>& excluded = {});

// The event's name and props; none when it is not to be recorded.
std::optional<std::pair<std::string, nlohmann::json>> analytics_event_parts(
    const AnalyticsEvent& event);

// analytics_event_parts, then the queue; never waits, never fails.
void track_analytics_event(Analytics& analytics, const AnalyticsEvent& event);
// Through the Analytics service of the application handle (nothing when none).
void track_analytics_event(const ipc::AppHandle& app, const AnalyticsEvent& event);

}  // namespace kv::analytics
