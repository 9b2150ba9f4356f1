// The frontend's own usage events: a closed set, each checked against its
// wire form and rewritten into its canonical props before it is queued.
//
//   if (auto e = frontend_event_from_parts("result_export", {{"format", "srt"}, {"x", 1}}))
//     if (auto parts = frontend_event_parts(*e))  // ("result_export", {"format": "srt"})
//       analytics.enqueue_analytics_event(std::move(parts->name), std::move(parts->props));
//
// Pure functions, any thread; nothing is logged.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "analytics/events.h"

namespace kv::analytics::frontend {

// Wire values "permission_microphone", "permission_screen".
enum class PermissionRefused { Microphone, Screen };
// Wire values "srt", "txt", "docx".
enum class ExportFormat { Srt, Txt, Docx };

struct RecordingFail {  // "recording_fail" {error_code}
  PermissionRefused error_code = PermissionRefused::Microphone;
};
struct ResultExport {  // "result_export" {format}
  ExportFormat format = ExportFormat::Srt;
};
struct ResultCopy {};  // "result_copy" {}

using FrontendEvent = std::variant<RecordingFail, ResultExport, ResultCopy>;

// The event named `name` with `props`; none when the name is not one of the
// three (compared byte for byte), the props are not an object, or the field
// is missing or not one of its values (a plain string, or an object whose one
// key is the value and whose value is null). Other keys are ignored.
std::optional<FrontendEvent> frontend_event_from_parts(std::string name, nlohmann::json props);

// The event's name and canonical props: only its own field, as a plain string.
std::optional<EventParts> frontend_event_parts(const FrontendEvent& event);

}  // namespace kv::analytics::frontend
