// The catalogue of the backend's usage events: each event becomes a name and
// its props, or nothing when it is not recorded (an error code that does not
// pass the filter, a transcription event of a task an agent submitted). The
// transcription tasks' events are here; the other producers' events join them.
//
//   track_analytics_event(analytics, MediaImport{3});
//   // enqueues ("media_import", {"file_count_bucket": "2to10"})
//
// Pure functions, any thread; tracking only hands the pair to the queue.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "analytics/analytics.h"
#include "task/task_source.h"

namespace kv::analytics {

struct MediaImport {
  std::uint64_t file_count = 0;
};
struct TranscribeStart {
  task::TaskSource source = task::TaskSource::Gui;
  double duration_seconds = 0;
};
struct TranscribeDone {
  task::TaskSource source = task::TaskSource::Gui;
  double duration_seconds = 0;
};
struct TranscribeFail {
  task::TaskSource source = task::TaskSource::Gui;
  std::string error_code;
};
struct TranscribeCancel {
  task::TaskSource source = task::TaskSource::Gui;
};

struct ModelDownloadStart {};
struct ModelDownloadDone {};
struct ModelDownloadFail {
  std::string error_code;
};

using AnalyticsEvent =
    std::variant<MediaImport, TranscribeStart, TranscribeDone, TranscribeFail, TranscribeCancel,
                 ModelDownloadStart, ModelDownloadDone, ModelDownloadFail>;

struct EventParts {
  std::string name;
  nlohmann::json props;  // an object; keys in ascending order
};

// {"error_code": code} for a code of 1 to 32 characters of [0-9a-z_] that is
// not excluded; nothing otherwise.
std::optional<nlohmann::json> error_code_props(std::string_view code,
                                               std::initializer_list<std::string_view> excluded);

// {"duration_bucket": "lt10m" | "10to30m" | "30to40m" | "40to60m" | "1to2h" | "gt2h"}.
nlohmann::json duration_bucket_props(double seconds);

// The event's name and props, or nothing when it is not recorded.
std::optional<EventParts> analytics_event_parts(const AnalyticsEvent& event);

// analytics_event_parts, then enqueue_analytics_event when it gave a pair.
void track_analytics_event(Analytics& analytics, const AnalyticsEvent& event);

}  // namespace kv::analytics
