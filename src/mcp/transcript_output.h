// What agents get of a stored transcript: its plain text (the inline reply of
// get_transcript and the content of .txt and .md files), its SRT subtitles,
// the one file save_transcript writes, and the page of list_transcripts.
// Everything but save_transcript_file and the local time of a list item is
// pure; any thread.
//
//   std::string text = mcp::format_transcript_text(result);   // "Speaker 1:\nHello\n\nHost:\nFine"
//   auto written = mcp::save_transcript_file("/home/u/notes.srt", result);   // or the error text
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "history/records.h"

namespace kv::mcp {

// Segments in stored order, blank ones left out; a header line ("<name>:" or
// "Speaker <n>:") opens every change of speaker label, and a blank line
// separates the turns. No trailing line break.
std::string format_transcript_text(const history::TranscriptionResult& result);

// One SRT cue for the segment at zero-based cue position `index`, with CR LF
// line ends and no empty line inside its text (CR LF, CR and LF all break a
// line; blank lines are dropped) and no NUL (other control characters stay).
// The same bytes as the page's export.
std::string write_srt(std::size_t index, const history::TranscriptSegment& segment);
// The whole SRT document: a byte-order mark and the cues of the written
// segments (those with text besides white space and NUL), numbered without
// gaps; "" when there is none.
std::string format_transcript_srt(const history::TranscriptionResult& result);

// Creates `output_path` (absolute, ending in .txt, .md or .srt, ASCII case
// ignored) as a new file and writes the rendering the extension asks for.
// Never replaces or follows anything at the path: the file is created
// exclusively; a path holding a NUL byte is refused first. A write that
// fails (a full disk) removes the file it had created, so nothing half
// written stays and a retry with the same path can succeed. Returns the text
// written, or the agent's error text.
Result<std::string, std::string> save_transcript_file(const std::string& output_path,
                                                      const history::TranscriptionResult& result);

// The page {"items", "next_offset"?, "total"} over already filtered records in
// display order. The limit is clamped to 1..50; items lack the three summary
// members, which the caller adds.
nlohmann::json mcp_list_transcripts_result(const std::vector<history::HistoryRecord>& records,
                                           std::uint64_t total, std::uint64_t offset,
                                           std::uint64_t limit);

// "%Y-%m-%d %H:%M" of the instant in the machine's zone; "" when it cannot be
// a calendar date.
std::string completed_at_text(std::uint64_t unix_ms);

// The number of Unicode scalar values (invalid bytes count one each).
std::size_t count_chars(std::string_view text);

}  // namespace kv::mcp
