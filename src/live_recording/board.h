// The segment board: the one state of a live recording that the frontend sees
// (the lines recognised so far, the recorded length, the ranges still being
// recognised, the status), and the source of every "recording://event".
//
//   auto board = std::make_shared<LiveRecordingBoard>(app, analytics);
//   auto snapshot = board->open_board();              // status "recording", recordedMs 0
//   board->report_live_progress(5200, 0.35f);         // {"seq":2,"type":"progress",...}
//   board->close_board(id);                           // {"seq":..,"type":"finished","resultId":id}
//
// One mutex guards everything including `seq`; every event is sent while it is
// held, so seq order is the order of the changes, and a snapshot reflects
// exactly the changes whose events carry a seq up to its own. Operations never
// wait on anything else under the lock. Any thread may call any operation; the
// operations marked "open only" do nothing without a session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics.h"
#include "app/run_events.h"
#include "base/error.h"
#include "dispatcher/app_handle.h"
#include "tallisk/normalizer.h"

namespace kv::live_recording {

inline constexpr const char* kRecordingEvent = "recording://event";
inline constexpr const char* kBoardLogTarget = "kestrovale_lib::live_recording::board";

enum class LiveRecordingStatus { Recording, Paused, Finishing };
std::string_view live_status_text(LiveRecordingStatus s);  // "recording", "paused", "finishing"

// One live-transcript line (numbers already normalised); times in ms of
// recorded audio, paused time excluded.
using RecognizedLine = tallisk::RecognizedLine;

struct LiveRecordingSnapshot {
  std::uint64_t seq = 0;
  LiveRecordingStatus status = LiveRecordingStatus::Recording;
  std::uint64_t recorded_ms = 0;
  std::vector<RecognizedLine> segments;
  std::uint64_t pending_segments = 0;
};

// {"startMs","endMs","text"} and {"seq","status","recordedMs","segments","pendingSegments"}.
nlohmann::ordered_json to_json(const RecognizedLine& line);
nlohmann::ordered_json to_json(const LiveRecordingSnapshot& snapshot);

// An f32 as JSON in its shortest form (0.35f is written 0.35, not 0.3499999940395355).
nlohmann::ordered_json f32_json(float v);

// The usage events of live recording, through the analytics seam. A code the
// catalogue refuses (415012, 415013) records nothing.
void track_recording_start(analytics::Analytics* analytics);
void track_recording_stop(analytics::Analytics* analytics, double seconds);
void track_recording_fail(analytics::Analytics* analytics, const std::string& code);

class LiveRecordingBoard {
 public:
  // `analytics` may be null (nothing is recorded).
  LiveRecordingBoard(ipc::AppHandle app, std::shared_ptr<analytics::Analytics> analytics);

  // Replaces any session with an empty one (status recording), sends status
  // {recording, 0} and returns the snapshot taken right after that event.
  LiveRecordingSnapshot open_board();
  std::optional<LiveRecordingSnapshot> board_snapshot();
  std::uint64_t board_recorded_ms();  // 0 without a session
  // Open only: stores both and sends status.
  void set_live_status(LiveRecordingStatus status, std::uint64_t recorded_ms);
  // Open only: stores recorded_ms and sends progress.
  void report_live_progress(std::uint64_t recorded_ms, float level);
  // Open only: one range done; one segment event per line, or one progress
  // event (level 0) without lines.
  void complete_live_segment(std::vector<RecognizedLine> lines);
  // Open only: sets has_speech; the first failure of a session records
  // recording_fail "415014" and sends the error event.
  void mark_transcription_failed();
  // Records recording_fail with the code and sends the error event, with or
  // without a session.
  void report_live_error(const CodedError& error);
  // Open only: the first segment starting at start_ms gets the text; false
  // when there is none (no event either way).
  bool edit_board_segment(std::uint64_t start_ms, std::string text);
  std::vector<RecognizedLine> take_board_segments();
  // Drops the session and sends finished {resultId}.
  void close_board(std::optional<std::string> result_id);

  // For the recorder: a range was handed to the recogniser (pending + 1,
  // has_speech), without an event. False without a session.
  bool note_range_dispatched();
  // For the stop command: has_speech of the open session (false without one).
  bool board_has_speech();
  // For resume: a session is open and paused.
  bool board_is_paused();
  bool has_session();

  analytics::Analytics* analytics() const { return analytics_.get(); }

 private:
  struct Session {
    std::vector<RecognizedLine> segments;
    std::uint64_t recorded_ms = 0;
    std::uint64_t pending_segments = 0;
    bool has_speech = false;
    bool failure_reported = false;
    LiveRecordingStatus status = LiveRecordingStatus::Recording;
  };

  // With the lock held: seq + 1, then the event {seq, type, fields...}.
  void emit_locked(const char* type, nlohmann::ordered_json fields);
  LiveRecordingSnapshot snapshot_locked() const;

  ipc::AppHandle app_;
  std::shared_ptr<analytics::Analytics> analytics_;
  std::mutex mu_;
  std::uint64_t seq_ = 0;
  std::optional<Session> session_;
};

// Whether a recording is open, for the shell's exit hold: read from the board
// under its lock (a paused recording counts, a finishing one too until the
// board is closed).
class BoardRecordingPresence final : public app::RecordingPresence {
 public:
  explicit BoardRecordingPresence(std::shared_ptr<LiveRecordingBoard> board)
      : board_(std::move(board)) {}
  bool has_open_recording() override { return board_->has_session(); }

 private:
  std::shared_ptr<LiveRecordingBoard> board_;
};

}  // namespace kv::live_recording
