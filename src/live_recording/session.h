// The live-recording session: the module state and the four commands that
// drive a recording (start, pause, resume, stop). Start loads the model,
// creates the WAV file, starts capture, builds the recorder thread, opens the
// board and spawns the recogniser; stop tears it down in order (capture,
// recorder, recogniser, model) and saves the recording with its live
// transcript into the history as one record.
//
//   auto state = std::make_shared<LiveRecordingModuleState>(...);   // setup, once
//   auto snap = co_await start_live_recording(*state);    // AlreadyActive, ModelError, ...
//   auto id = co_await stop_live_recording(*state);       // the record's task id, or NoSpeech
//
// One recording at a time: the session lock (an async mutex) serialises the
// commands; start never waits for it (held: AlreadyActive), the others do.
// Each command holds it for its whole run and hands every blocking step
// (capture start and stop, the recorder's join) to the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "history/repository.h"
#include "live_recording/board.h"
#include "live_recording/recorder.h"
#include "live_recording/wav_writer.h"
#include "model/transcriber_slot.h"
#include "platform/audio/audio_host.h"
#include "recording/capture.h"
#include "runtime/async_lock.h"
#include "runtime/blocking_channel.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "settings/settings_store.h"

namespace kv::live_recording {

inline constexpr const char* kSessionLogTarget = "kestrovale_lib::live_recording::session";
inline constexpr const char* kCommandsLogTarget = "kestrovale_lib::live_recording::commands";

// The running recording, stored by start and taken out by stop.
struct LiveRecordingSession {
  LiveRecordingSession() = default;
  LiveRecordingSession(LiveRecordingSession&&) noexcept = default;
  LiveRecordingSession& operator=(LiveRecordingSession&&) noexcept = default;
  ~LiveRecordingSession();  // ends a recorder still running before joining it

  BlockingSender<RecorderCommand> recorder_control;
  std::string id;         // a UUID v7; the saved record's task id
  std::string wav_path;   // where the file is (a relative folder joined with the data folder)
  std::string file_name;  // the local start time, "%Y-%m-%d %H-%M-%S.wav"
  std::optional<recording::CaptureHandle> capture;  // absent after a pause
  struct RecorderThread;
  std::shared_ptr<RecorderThread> recorder_thread;
  std::optional<Receiver<Ack>> recognizer_done;  // closes when the recogniser task has ended
  std::uint64_t started_at_ms = 0;
};

struct LiveRecordingOptions {
  WavWriterOptions wav;
};

class LiveRecordingModuleState {
 public:
  LiveRecordingModuleState(std::filesystem::path data_dir,
                           std::shared_ptr<LiveRecordingBoard> board,
                           std::shared_ptr<model::TranscriberSlot> slot,
                           SettingsModuleState settings,
                           std::shared_ptr<history::HistoryRepository> history,
                           std::shared_ptr<platform::audio::AudioHost> audio_host, Runtime& runtime,
                           LiveRecordingOptions options = {});

  const std::filesystem::path data_dir;
  const std::shared_ptr<LiveRecordingBoard> board;
  const std::shared_ptr<model::TranscriberSlot> transcriber_slot;
  const SettingsModuleState settings;
  const std::shared_ptr<history::HistoryRepository> history;
  const std::shared_ptr<platform::audio::AudioHost> audio_host;
  Runtime& runtime;
  const LiveRecordingOptions options;

  AsyncMutex session_lock;
  std::optional<LiveRecordingSession> session;  // guarded by session_lock
};

// At exit with a recording still open: waits for a command in progress, then
// ends the recording (its file finished, nothing saved). The recorder needs
// the runtime for its detector, so this runs before the runtime stops, on a
// thread that is not one of its workers.
void end_open_recording(LiveRecordingModuleState& state);

// The folder of the recordings: `recording_dir`, a relative one inside `data_dir`.
std::filesystem::path resolve_recording_dir(const std::filesystem::path& data_dir,
                                            const std::string& recording_dir);
// "%Y-%m-%d %H-%M-%S.wav" of a Unix time in the local zone.
std::string recording_file_name(std::int64_t unix_ms);

Task<Result<LiveRecordingSnapshot>> start_live_recording(LiveRecordingModuleState& state);
Task<Result<LiveRecordingSnapshot>> pause_live_recording(LiveRecordingModuleState& state);
Task<Result<LiveRecordingSnapshot>> resume_live_recording(LiveRecordingModuleState& state);
Task<Result<std::string>> stop_live_recording(LiveRecordingModuleState& state);

// Capture of the recording source read now, and whether the no-sound rule
// applies (every source but system audio alone); on the blocking pool.
struct SessionCapture {
  recording::CaptureHandle handle;
  bool check_no_sound = true;
};
Task<Result<SessionCapture>> start_session_capture(LiveRecordingModuleState& state);
// Stops it on the blocking pool and waits for every thread to be joined.
Task<void> stop_session_capture(recording::CaptureHandle handle);

}  // namespace kv::live_recording
