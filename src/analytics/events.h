// The catalogue of the backend's usage events: each event becomes a name and
// its props, or nothing when its error code does not pass the filter. Each
// producer's events join them here.
//
//   track_analytics_event(analytics, LoginFail{"401003"});
//   // enqueues ("login_fail", {"error_code": "401003"})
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

enum class LoginMethod { Email, Wechat };

struct AppOpen {
  bool logged_in = false;
};
struct LoginCodeSend {};
struct LoginCodeFail {
  std::string error_code;
  std::optional<std::string> cause;  // the transport cause's name
};
struct LoginSuccess {
  bool is_new = false;
  LoginMethod method = LoginMethod::Email;
};
struct LoginFail {
  std::string error_code;
};

struct McpToggle {
  bool enabled = false;
};
struct RecordingStart {};
struct RecordingStop {
  double duration_seconds = 0;
};
// A refused microphone or system-audio permission is not recorded here: the
// frontend reports those with its own values.
struct RecordingFail {
  std::string error_code;
};

struct MediaImport {
  std::uint64_t file_count = 0;
};
// Events of a task an agent submitted (source Mcp) are not recorded.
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
    std::variant<AppOpen, LoginCodeSend, LoginCodeFail, LoginSuccess, LoginFail, McpToggle,
                 MediaImport, TranscribeStart, TranscribeDone, TranscribeFail, TranscribeCancel,
                 RecordingStart, RecordingStop, RecordingFail, ModelDownloadStart,
                 ModelDownloadDone, ModelDownloadFail>;

struct EventParts {
  std::string name;
  nlohmann::json props;  // an object; keys in ascending order
};

// {"error_code": code} for a code of 1 to 32 characters of [0-9a-z_] that is
// not excluded; nothing otherwise.
std::optional<nlohmann::json> error_code_props(
    std::string_view code, std::initializer_list<std::string_view> excluded = {});

// {"duration_bucket": "lt10m" | "10to30m" | "30to40m" | "40to60m" | "1to2h" |
// "gt2h"}; a negative duration is "lt10m", NaN "gt2h".
nlohmann::json duration_bucket_props(double seconds);

// The event's name and props, or nothing when it is not recorded.
std::optional<EventParts> analytics_event_parts(const AnalyticsEvent& event);

// analytics_event_parts, then enqueue_analytics_event when it gave a pair;
// nothing at all while analytics is off.
void track_analytics_event(Analytics& analytics, const AnalyticsEvent& event);

}  // namespace kv::analytics
