// The stored transcripts and usage counters as the program carries them:
// what the worker and live recording save, what the history commands answer
// and what agents read. Plain values that own their texts.
//
// JSON forms: keys in declaration order, optional fields written as null.
//
//   nlohmann::ordered_json j = result;   // with <nlohmann/json.hpp> included
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kv::history {

// Whether a source is audio or video. Stored as "audio" / "video"; any stored
// text other than "video" reads as audio.
enum class FileKind { Audio, Video };
std::string_view file_kind_text(FileKind kind);
FileKind file_kind_from_text(std::string_view text);

// One transcript line.
struct TranscriptSegment {
  std::string id;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::optional<std::uint8_t> speaker;  // 1..15, the diarization label + 1
  std::optional<std::string> speaker_name;
  std::string text;

  bool operator==(const TranscriptSegment&) const = default;
};

// One stored transcript; segment i is stored at position i.
struct TranscriptionResult {
  std::string task_id;
  std::string file_path;
  std::string file_name;
  FileKind file_kind = FileKind::Audio;
  std::optional<std::uint64_t> file_size;
  std::vector<TranscriptSegment> segments;
  std::uint64_t created_at_ms = 0;
  std::uint64_t completed_at_ms = 0;

  bool operator==(const TranscriptionResult&) const = default;
};

// One history list item: the result without segments, with the start of its
// transcript (the first 10 segments joined by spaces, at most 120 characters).
struct HistoryRecord {
  std::string task_id;
  std::string file_path;
  std::string file_name;
  FileKind file_kind = FileKind::Audio;
  std::optional<std::uint64_t> file_size;
  std::uint64_t created_at_ms = 0;
  std::uint64_t completed_at_ms = 0;
  std::string preview;

  bool operator==(const HistoryRecord&) const = default;
};

// Cumulative usage; deleting history never lowers it.
struct UsageStats {
  std::uint64_t file_count = 0;
  std::uint64_t file_duration_ms = 0;
  std::uint64_t recording_count = 0;
  std::uint64_t recording_duration_ms = 0;

  bool operator==(const UsageStats&) const = default;
};

// Which counter a finished piece of work adds to.
enum class UsageSource { File, Recording };
std::string_view usage_source_text(UsageSource source);  // "file" / "recording"

// The figures of one result that agents list.
struct ResultSummary {
  std::uint64_t duration_ms = 0;
  std::uint32_t speaker_count = 0;
  bool speakers_renamed = false;

  bool operator==(const ResultSummary&) const = default;
};

// One edit of a segment's text, sent by the frontend.
struct SegmentTextEdit {
  std::string id;
  std::string text;

  bool operator==(const SegmentTextEdit&) const = default;
};

void to_json(nlohmann::ordered_json& j, const TranscriptSegment& s);
void to_json(nlohmann::ordered_json& j, const TranscriptionResult& r);
void to_json(nlohmann::ordered_json& j, const HistoryRecord& r);
void to_json(nlohmann::ordered_json& j, const UsageStats& u);

// Reads {"id": text, "text": text} (other keys ignored) or ["id", "text"].
// The error is the reader's text ("missing field `id`", "invalid type: ...").
// Repeated keys cannot be seen here: a parsed JSON value keeps only one of them.
Result<SegmentTextEdit, std::string> read_segment_text_edit(const nlohmann::json& v);

}  // namespace kv::history
