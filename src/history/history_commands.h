// The history commands: the frontend's door to the stored transcripts and the
// usage counters. Each validates first, calls the shared repository (the
// `state`) in a fixed order and writes at most one log line of its own
// (target `kestrovale_lib::history::history_commands`); failures are answered
// as {"code", "message"} and never logged here.
//
//   get_transcription_result {taskId}          -> TranscriptionResult
//   rename_transcription_speaker {taskId, segmentIds, name, applyToAll} -> changed ids
//   rename_history_record {taskId, fileName}   -> null
//   get_usage_stats                            -> UsageStats
//   list_history                               -> [HistoryRecord], newest first
//   search_history {query}                     -> [task id]
//   update_transcription_segment_texts {taskId, edits} -> null
//   delete_history_record {taskId}             -> null (an owned source file goes too)
//   allow_source_playback {taskId}             -> the playable path
#pragma once

namespace kv::ipc {
class CommandTable;
}

namespace kv::history {

void register_history_commands(ipc::CommandTable& table);

}  // namespace kv::history
