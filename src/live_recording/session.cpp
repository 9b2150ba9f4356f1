/*
 * Drives a live recording from its start to the saved history record. Start wires up a chain:
 * captured audio goes to a recorder on its own thread, which owns the WAV sink and sends jobs to a
 * recogniser task, and both work on the shared board. Pause and resume replace only the capture
 * and inform the recorder through its command channel. Stop takes the session out of the state,
 * ends the chain from the capture end, waiting for each stage before the next, and saves the
 * board's lines. The stored session is touched only under the session lock.
 */
#include "live_recording/session.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "base/clock.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/uuid.h"
#include "live_recording/recognizer.h"
#include "live_recording/recording_error.h"
#include "task/transcription_service.h"

namespace kv::live_recording {

namespace errs = recording_errors;

// The recorder thread writes `result` and stop's join job reads it, both under `mu`. The thread
// refers to this object by a weak pointer, because the object owns the thread and a strong one
// would have the thread keep its own owner alive.
struct LiveRecordingSession::RecorderThread {
  std::mutex mu;
  std::optional<Status> result;  // set when run_recorder returned
  Thread thread;
};

namespace {

// A clock set before 1970 gives a negative time, which would wrap to a huge unsigned number: -5
// becomes 0 here.
std::uint64_t now_ms_unsigned() {
  const auto ms = clock::now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Rethrows the stored exception so that the handlers can match its type and read its text. `ep`
// must not be null.
std::string exception_text(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Creates the recording's file without ever replacing one: the time-based
// name, else the session id's, else WriteFailed.
struct CreatedFile {
  WavSink sink;
  std::filesystem::path path;
};
Result<CreatedFile> create_recording_file(const std::filesystem::path& folder,
                                          const std::string& id, const std::string& file_name,
                                          const WavWriterOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A folder that already exists leaves `ec` clear, so a second recording in the same folder
  // passes.
  if (ec) return errs::write_failed(os_error_text(ec));
  std::string last_error;
  // The second name is tried only if the first is taken, for example when a recording is started,
  // stopped and started again within one second. Any other failure returns at once.
  for (const auto& name : {file_name, id + ".wav"}) {
    auto path = folder / name;
    auto w = WavWriter::create(path, options);
    if (w) return CreatedFile{WavSink{std::move(*w), 0}, path};
    if (!w.error().exists) return errs::write_failed(w.error().text);
    last_error = fmt::format("{}: {}", path.string(), w.error().text);
  }
  return errs::write_failed(last_error);
}

// Waits for an acknowledgement; a dropped sender ends the wait too.
Task<void> wait_ack(Receiver<Ack> ack) { (void)co_await ack.recv(); }

// Nothing is ever sent through `done`: the channel closing is the signal, and wait_ack accepts
// that as an answer. The parameters are taken by value because the task runs on after
// start_live_recording has returned and its locals are gone.
Task<void> run_recognizer_and_signal(std::shared_ptr<LiveRecordingBoard> board,
                                     std::optional<model::TranscriberHandle> handle,
                                     std::shared_ptr<model::TranscriberSlot> slot,
                                     RecognizeOptions options, Receiver<RecognizerJob> jobs,
                                     Sender<Ack> done) {
  co_await run_live_recognizer(std::move(board), std::move(handle), std::move(slot), options,
                               std::move(jobs));
  // `done` goes with the frame, also when the task ends by an exception.
}

}  // namespace

// With the data folder /data, `rec` gives /data/rec, while /mnt/rec is used as it stands.
std::filesystem::path resolve_recording_dir(const std::filesystem::path& data_dir,
                                            const std::string& recording_dir) {
  std::filesystem::path dir(recording_dir);
  return dir.is_absolute() ? dir : data_dir / dir;
}

// 9:05:03 on 7 March 2025 gives `2025-03-07 09-05-03.wav`. Names are not unique: they resolve to
// one second, and a local hour repeats when the clocks go back. create_recording_file deals with
// such a clash.
std::string recording_file_name(std::int64_t unix_ms) {
  CivilTime t = local_time(unix_ms);
  return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02}.wav", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

// The runtime is kept by reference, so it has to outlive this state; the other services are shared
// or held by value.
LiveRecordingModuleState::LiveRecordingModuleState(
    std::filesystem::path data_dir_, std::shared_ptr<LiveRecordingBoard> board_,
    std::shared_ptr<model::TranscriberSlot> slot, SettingsModuleState settings_,
    std::shared_ptr<history::HistoryRepository> history_,
    std::shared_ptr<platform::audio::AudioHost> audio_host_, Runtime& runtime_,
    LiveRecordingOptions options_)
    : data_dir(std::move(data_dir_)),
      board(std::move(board_)),
      transcriber_slot(std::move(slot)),
      settings(std::move(settings_)),
      history(std::move(history_)),
      audio_host(std::move(audio_host_)),
      runtime(runtime_),
      options(options_) {}

LiveRecordingSession::~LiveRecordingSession() {
  // At exit with a recording still open: end the stream and the commands so
  // the recorder finishes its file, and join it here (never on its own thread).
  capture.reset();
  recorder_control.reset();
  // Not joinable after a normal stop, whose join job has already joined it. In a moved-from
  // session the pointer is null, so destroying one does not touch the thread that went to the new
  // owner.
  if (recorder_thread && recorder_thread->thread.joinable()) recorder_thread->thread.join();
}

void end_open_recording(LiveRecordingModuleState& state) {
  std::optional<LiveRecordingSession> open;
  {
    auto guard = state.session_lock.lock_blocking();
    // Moved to a local that outlives the guard, so the join in the destructor runs with the lock
    // already released.
    open = std::exchange(state.session, std::nullopt);
  }
  if (open) KV_INFO(kSessionLogTarget, "[recording][session] ended_at_exit id={}", open->id);
  // Destroying it stops capture and joins the recorder.
}

Task<Result<SessionCapture>> start_session_capture(LiveRecordingModuleState& state) {
  // Read on each call, so a source changed during a pause takes effect on resume.
  GeneralSettings general = co_await state.settings->read_general_settings();
  const RecordingSource source = general.recording_source;
  const bool check = source.kind != RecordingSource::Kind::SystemAudio;
  auto host = state.audio_host;
  auto job = [host, source]() -> Result<recording::CaptureHandle> {
    return recording::start_capture(host, source);
  };
  // Two kinds of failure are kept apart: an exception from the job or the pool becomes an internal
  // error with its text, while an error returned by start_capture is passed on with its own code.
  std::exception_ptr failure;
  std::optional<Result<recording::CaptureHandle>> started;
  try {
    started.emplace(co_await state.runtime.spawn_blocking(std::move(job)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return internal_error(exception_text(failure));
  if (!*started) co_return std::move(*started).error();
  co_return SessionCapture{std::move(**started), check};
}

Task<void> stop_session_capture(recording::CaptureHandle handle) {
  // A shared pointer keeps the job copyable whatever the handle itself allows. If the job never
  // runs, the handle still goes with its last owner.
  auto shared = std::make_shared<recording::CaptureHandle>(std::move(handle));
  auto job = [shared] { recording::stop_capture(*shared); };
  try {
    co_await spawn_blocking(std::move(job));
  } catch (...) {
    // A failed blocking job is ignored; the handle stops itself when dropped.
  }
}

Task<Result<LiveRecordingSnapshot>> start_live_recording(LiveRecordingModuleState& state) {
  KV_INFO(kCommandsLogTarget, "[recording][command] start_live_recording");
  // The body runs under the session lock; the usage event follows its release.
  auto body = [&]() -> Task<Result<LiveRecordingSnapshot>> {
    auto guard = state.session_lock.try_lock();
    // The lock alone is not enough: it is free between commands while a recording runs, so the
    // stored session is checked as well.
    if (!guard || state.session) co_return errs::already_active();

    // The model comes first, before a file or a capture exists, so a failure here has nothing to
    // undo.
    auto acquired = co_await state.transcriber_slot->acquire_transcriber(false);
    if (!acquired) co_return acquired.error();
    std::optional<model::TranscriberHandle> handle(std::move(*acquired));
    // Later failures leave through here. The handle is dropped before the slot is asked to
    // release, since a held handle keeps the model loaded. If the thread could not be created, the
    // handle is already empty and the recogniser task that owned it has ended.
    auto fail = [&](CodedError e) {
      handle.reset();
      state.transcriber_slot->release_transcriber_if_idle("recording_failed");
      return e;
    };

    const std::string id = uuid_v7();
    const std::string file_name = recording_file_name(clock::now_ms());
    GeneralSettings general = co_await state.settings->read_general_settings();
    const auto folder = resolve_recording_dir(state.data_dir, general.recording_dir);
    auto created = create_recording_file(folder, id, file_name, state.options.wav);
    if (!created) co_return fail(created.error());
    const std::filesystem::path path = created->path;

    auto captured = co_await start_session_capture(state);
    // The sink moves into a scoped local, which closes the file before it is removed.
    if (!captured) {
      { CreatedFile closed = std::move(*created); }
      remove_wav_file(path);
      co_return fail(captured.error());
    }

    // Read a second time, since the language may have changed while the capture was starting. The
    // value taken here is handed to the recogniser once, at its creation.
    general = co_await state.settings->read_general_settings();
    RecognizeOptions options;
    options.language = general.transcription_language;

    // Jobs flow from the recorder to the recogniser, commands from this module to the recorder.
    // The recorder owns the only job sender, so destroying the recorder closes the job channel.
    auto [job_tx, job_rx] = unbounded_channel<RecognizerJob>();
    auto [control_tx, control_rx] = blocking_channel<RecorderCommand>();
    auto vad = handle->vad();
    LiveRecorder recorder(state.runtime, state.board, vad, std::move(created->sink),
                          std::move(job_tx), kMinRangeMs);

    // Opened before the recogniser and the recorder thread start, as both use it. From here on a
    // failed start also has to close the board.
    state.board->open_board();

    auto [done_tx, done_rx] = unbounded_channel<Ack>();
    state.runtime.spawn(
        run_recognizer_and_signal(state.board, std::move(handle), state.transcriber_slot, options,
                                  std::move(job_rx), std::move(done_tx)),
        "live-recognizer");
    // Moving from an optional leaves it engaged, so it is emptied by hand.
    handle.reset();  // moved into the task, which keeps the model loaded

    auto recorder_thread = std::make_shared<LiveRecordingSession::RecorderThread>();
    struct Args {
      LiveRecorder recorder;
      RecorderStream first;
      BlockingReceiver<RecorderCommand> commands;
    };
    // The audio and its handle part ways here: the recorder thread consumes the audio, while the
    // session keeps the handle to stop the capture later.
    auto audio = std::move(*captured->handle.audio);
    captured->handle.audio.reset();
    // Shared, so that this frame still holds the recorder if creating the thread throws; the
    // failure path can then destroy it at a chosen moment.
    auto args = std::make_shared<Args>(
        Args{std::move(recorder), RecorderStream{std::move(audio), captured->check_no_sound},
             std::move(control_rx)});
    std::optional<std::string> thread_error;
    try {
      std::weak_ptr<LiveRecordingSession::RecorderThread> slot_of_result = recorder_thread;
      recorder_thread->thread = Thread("live-recording", 0, [args, slot_of_result] {
        Status r = run_recorder(std::move(args->recorder), std::move(args->first),
                                std::move(args->commands));
        if (auto t = slot_of_result.lock()) {
          std::lock_guard lock(t->mu);
          t->result = std::move(r);
        }
      });
    } catch (const std::system_error& e) {
      thread_error = os_error_text(e.code());
    }
    // The order matters. Dropping `args` closes the job channel, which lets the recogniser finish
    // and `done` close; waiting first would never end. The file is removed once its writer is
    // gone.
    if (thread_error) {
      CodedError e = internal_error(*thread_error);
      args.reset();  // the recorder, its WAV writer and the job sender go
      co_await stop_session_capture(std::move(captured->handle));
      co_await wait_ack(std::move(done_rx));
      remove_wav_file(path);
      state.board->close_board(std::nullopt);
      co_return fail(std::move(e));
    }

    // The state receives the session only when each part is running, so a failed start leaves none
    // behind.
    LiveRecordingSession session;
    session.recorder_control = std::move(control_tx);
    session.id = id;
    session.wav_path = path.string();
    session.file_name = file_name;
    session.capture.emplace(std::move(captured->handle));
    session.recorder_thread = recorder_thread;
    session.recognizer_done.emplace(std::move(done_rx));
    // Taken after the set-up, so it can be slightly later than the time in the file name.
    session.started_at_ms = now_ms_unsigned();
    KV_INFO(kSessionLogTarget, "[recording][session] started id={}", id);
    state.session.emplace(std::move(session));
    co_return *state.board->board_snapshot();
  };
  auto result = co_await body();
  if (result) {
    track_recording_start(state.board->analytics());
  } else {
    // A refused start is counted too, with code 415007.
    track_recording_fail(state.board->analytics(), result.error().code());
  }
  co_return result;
}

Task<Result<LiveRecordingSnapshot>> pause_live_recording(LiveRecordingModuleState& state) {
  KV_INFO(kCommandsLogTarget, "[recording][command] pause_live_recording");
  auto guard = co_await state.session_lock.lock();
  if (!state.session) co_return errs::not_active();
  auto& session = *state.session;
  // Capture stops before the command goes out, so the recorder is told to pause once its source
  // has ended. A repeated pause finds no capture, skips this and still sends the command.
  if (session.capture) {
    auto capture = std::move(*session.capture);
    session.capture.reset();
    co_await stop_session_capture(std::move(capture));
  }
  auto [ack_tx, ack_rx] = unbounded_channel<Ack>();
  RecorderCommand pause;
  pause.kind = RecorderCommand::Kind::Pause;
  pause.ack.emplace(std::move(ack_tx));
  // If the send fails there is nobody to answer, so the wait is skipped. A recorder that ends
  // before answering drops the sender, which ends the wait.
  if (session.recorder_control.send(std::move(pause))) co_await wait_ack(std::move(ack_rx));
  KV_INFO(kSessionLogTarget, "[recording][session] paused id={}", session.id);
  auto snapshot = state.board->board_snapshot();
  if (!snapshot) co_return errs::not_active();
  co_return std::move(*snapshot);
}

Task<Result<LiveRecordingSnapshot>> resume_live_recording(LiveRecordingModuleState& state) {
  KV_INFO(kCommandsLogTarget, "[recording][command] resume_live_recording");
  auto body = [&]() -> Task<Result<LiveRecordingSnapshot>> {
    auto guard = co_await state.session_lock.lock();
    if (!state.session) co_return errs::not_active();
    auto& session = *state.session;
    // The board decides, not the presence of a capture: after a capture error the recorder is
    // paused while the old handle is still here. If the recording is not paused, nothing is
    // started and the current snapshot is returned.
    if (state.board->board_is_paused()) {
      if (session.capture) {
        // The recorder paused itself after a capture error; that capture is stopped now.
        auto failed = std::move(*session.capture);
        session.capture.reset();
        co_await stop_session_capture(std::move(failed));
      }
      auto captured = co_await start_session_capture(state);
      // The recording stays paused without a capture, so resume can be tried again.
      if (!captured) co_return captured.error();
      auto audio = std::move(*captured->handle.audio);
      captured->handle.audio.reset();
      // Stored before the command is sent, so a later pause or stop finds the handle whatever
      // becomes of the command.
      session.capture.emplace(std::move(captured->handle));
      auto [ack_tx, ack_rx] = unbounded_channel<Ack>();
      RecorderCommand resume;
      resume.kind = RecorderCommand::Kind::Resume;
      resume.stream.emplace(RecorderStream{std::move(audio), captured->check_no_sound});
      resume.ack.emplace(std::move(ack_tx));
      if (session.recorder_control.send(std::move(resume))) co_await wait_ack(std::move(ack_rx));
      KV_INFO(kSessionLogTarget, "[recording][session] resumed id={}", session.id);
    }
    auto snapshot = state.board->board_snapshot();
    if (!snapshot) co_return errs::not_active();
    co_return std::move(*snapshot);
  };
  auto result = co_await body();
  if (!result) track_recording_fail(state.board->analytics(), result.error().code());
  co_return result;
}

Task<Result<std::string>> stop_live_recording(LiveRecordingModuleState& state) {
  KV_INFO(kCommandsLogTarget, "[recording][command] stop_live_recording");
  auto body = [&]() -> Task<Result<std::string>> {
    auto guard = co_await state.session_lock.lock();
    if (!state.session) co_return errs::not_active();
    // Taken out first: whatever fails below, the recording is over, and the next start is not
    // refused because of it.
    LiveRecordingSession session = std::move(*state.session);
    state.session.reset();

    if (session.capture) {
      auto capture = std::move(*session.capture);
      session.capture.reset();
      co_await stop_session_capture(std::move(capture));
    }
    RecorderCommand stop;
    stop.kind = RecorderCommand::Kind::Stop;
    // The result is ignored, because a recorder that has already ended is joined below just the
    // same.
    session.recorder_control.send(std::move(stop));
    auto thread = session.recorder_thread;
    // Joining first makes sure the thread has finished with `result` before it is read. It runs on
    // the blocking pool because a join here would hold up a runtime worker.
    auto join = [thread]() -> std::optional<Status> {
      thread->thread.join();
      std::lock_guard lock(thread->mu);
      return thread->result;
    };
    std::optional<Status> recorded;
    try {
      recorded = co_await state.runtime.spawn_blocking(std::move(join));
    } catch (...) {
      // A failed join does not end the stop; it leads to the warning below and the transcript is
      // still processed.
      recorded.reset();
    }
    // With the recorder gone no new jobs can arrive, so the recogniser works off what is left and
    // ends. Only after that are the board's lines complete and the model free to be released.
    if (session.recognizer_done) co_await wait_ack(std::move(*session.recognizer_done));
    state.transcriber_slot->release_transcriber_if_idle("recording_finished");

    const std::filesystem::path path = session.wav_path;
    // Covers a missing result as well as an error reported by the recorder. The stop carries on in
    // both cases.
    if (!recorded || !*recorded)
      KV_WARN(kSessionLogTarget, "[recording][session] wav_finish_failed id={}", session.id);

    auto lines = state.board->take_board_segments();
    // The board's flag decides, not `lines`: with speech noted, a recording is saved even if there
    // are no lines. Without speech no record will refer to the file, so it is removed.
    if (!state.board->board_has_speech()) {
      KV_INFO(kSessionLogTarget, "[recording][session] no_speech id={}", session.id);
      remove_wav_file(path);
      state.board->close_board(std::nullopt);
      co_return errs::no_speech();
    }

    history::TranscriptionResult record;
    record.task_id = session.id;
    record.file_path = session.wav_path;
    record.file_name = session.file_name;
    record.file_kind = history::FileKind::Audio;
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // A size that cannot be read leaves the field unset and does not prevent the save.
    if (!ec) record.file_size = size;
    for (const auto& line : lines)
      record.segments.push_back(
          new_transcript_segment(line.start_ms, line.end_ms, std::nullopt, line.text));
    record.created_at_ms = session.started_at_ms;
    record.completed_at_ms = now_ms_unsigned();

    Status saved = co_await state.history->save_result(std::move(record));
    // Unlike the no-speech case, the WAV file is kept here, so the audio survives a failed save.
    if (!saved) {
      KV_ERROR(kSessionLogTarget, "[recording][session] save_failed id={} code={}", session.id,
               saved.error().code());
      state.board->close_board(std::nullopt);
      co_return saved.error();
    }
    // Read before the board closes. Usage is recorded in milliseconds and the event in seconds:
    // 90500 ms is reported as 90.5.
    const std::uint64_t recorded_ms = state.board->board_recorded_ms();
    co_await state.history->record_usage(history::UsageSource::Recording, recorded_ms);
    KV_INFO(kSessionLogTarget, "[recording][session] finished id={}", session.id);
    track_recording_stop(state.board->analytics(), static_cast<double>(recorded_ms) / 1000.0);
    // Only a saved recording closes the board with its id; the failure paths pass nullopt.
    state.board->close_board(session.id);
    co_return session.id;
  };
  auto result = co_await body();
  if (!result) track_recording_fail(state.board->analytics(), result.error().code());
  co_return result;
}

}  // namespace kv::live_recording
