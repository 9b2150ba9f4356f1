/*
 * Connects the frontend's command names to the functions that serve them. Listing microphones and
 * opening the recording folder are done here, while the snapshot and the line edit go straight to
 * the board, whose own lock guards them. Failures come back as error results.
 */
#include "live_recording/commands.h"

#include <exception>

#include "app/path_opener.h"
#include "base/log.h"
#include "base/os_error.h"
#include "live_recording/recording_error.h"

namespace kv::live_recording {

nlohmann::ordered_json to_json(const RecordingSources& s) {
  nlohmann::ordered_json j;
  j["microphones"] = s.microphones;
  j["systemAudio"] = s.system_audio;
  return j;
}

Task<Result<RecordingSources>> list_recording_sources(LiveRecordingModuleState& state) {
  // The job holds its own copy of the host handle, so the blocking work does not reach into the
  // module state.
  auto host = state.audio_host;
  auto job = [host] { return recording::list_input_devices(*host); };
  std::exception_ptr failure;
  RecordingSources out;
  try {
    out.microphones = co_await state.runtime.spawn_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  // The exception is sorted out after the try block: one derived from std::exception passes on its
  // text, and anything else gets a fixed message.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      co_return internal_error(e.what());
    } catch (...) {
      co_return internal_error("the device listing failed");
    }
  }
  co_return out;
}

Task<Status> open_recording_dir(ipc::AppHandle app, LiveRecordingModuleState& state) {
  GeneralSettings general = co_await state.settings->read_general_settings();
  const auto folder = resolve_recording_dir(state.data_dir, general.recording_dir);
  std::error_code ec;
  // A folder that already exists is not an error here, so the command can be repeated.
  std::filesystem::create_directories(folder, ec);
  if (ec) co_return recording_errors::write_failed(os_error_text(ec));
  auto* opener = app.services().get<app::PathOpener>();
  // The folder has been created by this point and stays even when no opener is registered or
  // opening fails.
  if (!opener) co_return internal_error("no opener");
  if (auto r = opener->open_path(folder.string()); !r) co_return internal_error(r.error());
  co_return Status();
}

std::optional<LiveRecordingSnapshot> get_live_recording(LiveRecordingModuleState& state) {
  return state.board->board_snapshot();
}

Status edit_live_recording_segment(std::uint64_t start_ms, std::string text,
                                   LiveRecordingModuleState& state) {
  KV_INFO(kCommandsLogTarget, "[recording][command] edit_live_recording_segment start_ms={}",
          start_ms);
  // One error covers two cases: no open session, and an open session with no line at this start.
  // The log line above carries the start but not the text.
  if (!state.board->edit_board_segment(start_ms, std::move(text)))
    return recording_errors::not_active();
  return {};
}

// The descriptors after each function pointer stand in the order of that function's parameters, so
// changing a signature means changing its entry too. Functions that return a Task are registered
// with async, the plain ones with sync.
void register_live_recording_commands(ipc::CommandTable& t) {
  const auto state = ipc::state<LiveRecordingModuleState>("state");
  t.async("list_recording_sources", &list_recording_sources, state);
  t.async("open_recording_dir", &open_recording_dir, ipc::app_param(), state);
  t.async("start_live_recording", &start_live_recording, state);
  t.async("pause_live_recording", &pause_live_recording, state);
  t.async("resume_live_recording", &resume_live_recording, state);
  t.async("stop_live_recording", &stop_live_recording, state);
  t.sync("get_live_recording", &get_live_recording, state);
  t.sync("edit_live_recording_segment", &edit_live_recording_segment,
         ipc::arg<std::uint64_t>("startMs"), ipc::arg<std::string>("text"), state);
}

}  // namespace kv::live_recording
