/*
 * Writes the history records as JSON, maps the enumerations to their stored words and reads a
 * single text edit back from JSON. nlohmann finds the to_json overloads by argument-dependent
 * lookup, so they must stay in the namespace of their types. ordered_json keeps insertion order,
 * which makes the order of the assignments the order of the keys in the answer.
 */
#include "history/records.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "dispatcher/arg_decode.h"

namespace kv::history {

std::string_view file_kind_text(FileKind kind) {
  return kind == FileKind::Video ? "video" : "audio";
}

FileKind file_kind_from_text(std::string_view text) {
  return text == "video" ? FileKind::Video : FileKind::Audio;
}

std::string_view usage_source_text(UsageSource source) {
  return source == UsageSource::Recording ? "recording" : "file";
}

namespace {
template <class T>
nlohmann::ordered_json optional_value(const std::optional<T>& v) {
  // Both branches are spelled as ordered_json because the conditional operator needs one common
  // type.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const TranscriptSegment& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["start_ms"] = s.start_ms;
  j["end_ms"] = s.end_ms;
  j["speaker"] = s.speaker ? nlohmann::ordered_json(static_cast<unsigned>(*s.speaker))
                           : nlohmann::ordered_json(nullptr);
  j["speaker_name"] = optional_value(s.speaker_name);
  j["text"] = s.text;
}

void to_json(nlohmann::ordered_json& j, const TranscriptionResult& r) {
  j = nlohmann::ordered_json::object();
  j["task_id"] = r.task_id;
  j["file_path"] = r.file_path;
  j["file_name"] = r.file_name;
  j["file_kind"] = file_kind_text(r.file_kind);
  j["file_size"] = optional_value(r.file_size);
  auto segments = nlohmann::ordered_json::array();
  // Each push_back converts through the TranscriptSegment overload above and keeps the vector's
  // order, so array index i is segment i.
  for (const auto& s : r.segments) segments.push_back(s);
  j["segments"] = std::move(segments);
  j["created_at_ms"] = r.created_at_ms;
  j["completed_at_ms"] = r.completed_at_ms;
}

void to_json(nlohmann::ordered_json& j, const HistoryRecord& r) {
  j = nlohmann::ordered_json::object();
  j["task_id"] = r.task_id;
  j["file_path"] = r.file_path;
  j["file_name"] = r.file_name;
  j["file_kind"] = file_kind_text(r.file_kind);
  j["file_size"] = optional_value(r.file_size);
  j["created_at_ms"] = r.created_at_ms;
  j["completed_at_ms"] = r.completed_at_ms;
  j["preview"] = r.preview;
}

void to_json(nlohmann::ordered_json& j, const UsageStats& u) {
  j = nlohmann::ordered_json::object();
  j["file_count"] = u.file_count;
  j["file_duration_ms"] = u.file_duration_ms;
  j["recording_count"] = u.recording_count;
  j["recording_duration_ms"] = u.recording_duration_ms;
}

Result<SegmentTextEdit, std::string> read_segment_text_edit(const nlohmann::json& v) {
  constexpr std::string_view kRecord = "SegmentTextEdit";
  SegmentTextEdit edit;
  if (v.is_array()) {
    // The sequence form: the id first, the text second, nothing more.
    if (v.size() != 2)
      return Err(
          fmt::format("invalid length {}, expected struct {} with 2 elements", v.size(), kRecord));
    // Types are checked before get<std::string>(), which throws on a value that is not a string.
    // ["a", 5] therefore returns an invalid-type error for the 5, and ["a"] has already stopped
    // above with "invalid length 1, expected struct SegmentTextEdit with 2 elements".
    for (std::size_t i = 0; i < 2; ++i) {
      if (!v[i].is_string()) return Err(ipc::invalid_type(v[i], "a string"));
    }
    edit.id = v[0].get<std::string>();
    edit.text = v[1].get<std::string>();
    return edit;
  }
  // Every value that is not an array comes here. The reader holds on to a failure, so one check
  // after both fields is enough, and a half-filled edit is never returned.
  ipc::RecordReader r(v, kRecord);
  r.field("id", edit.id);
  r.field("text", edit.text);
  if (!r.ok()) return Err(r.error());
  return edit;
}

}  // namespace kv::history
