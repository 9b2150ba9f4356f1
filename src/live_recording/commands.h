// The live-recording commands of the frontend: the sources, the recording
// folder, the four session commands, the board's snapshot and a line's edit.
#pragma once

#include <string>
#include <vector>

#include "dispatcher/command_table.h"
#include "live_recording/session.h"

namespace kv::live_recording {

// {"microphones": names in the host's order, "systemAudio": true}.
struct RecordingSources {
  std::vector<std::string> microphones;
  bool system_audio = true;
};
nlohmann::ordered_json to_json(const RecordingSources& s);

Task<Result<RecordingSources>> list_recording_sources(LiveRecordingModuleState& state);
// Creates the folder (with its parents) and asks the shell's opener to show it.
Task<Status> open_recording_dir(ipc::AppHandle app, LiveRecordingModuleState& state);
std::optional<LiveRecordingSnapshot> get_live_recording(LiveRecordingModuleState& state);
Status edit_live_recording_segment(std::uint64_t start_ms, std::string text,
                                   LiveRecordingModuleState& state);

void register_live_recording_commands(ipc::CommandTable& table);

}  // namespace kv::live_recording

namespace kv::ipc {
template <>
struct ToJson<live_recording::LiveRecordingSnapshot> {
  static nlohmann::ordered_json encode(const live_recording::LiveRecordingSnapshot& s) {
    return live_recording::to_json(s);
  }
};
template <>
struct ToJson<live_recording::RecordingSources> {
  static nlohmann::ordered_json encode(const live_recording::RecordingSources& s) {
    return live_recording::to_json(s);
  }
};
}  // namespace kv::ipc
