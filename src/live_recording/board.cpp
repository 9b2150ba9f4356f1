/*
 * Holds the state of the open recording in an optional session behind one mutex and sends changes
 * to the frontend as numbered JSON events. A speech range first raises the pending count in
 * note_range_dispatched and is later settled by complete_live_segment, which lowers the count and
 * adds the lines. Both need open_board to have run; once close_board has dropped the session, late
 * completions change nothing. Failures also go to analytics when there is one.
 */
#include "live_recording/board.h"

#include <fmt/format.h>

#include <cstdlib>

#include "analytics/events.h"
#include "base/log.h"
#include "live_recording/recording_error.h"

namespace kv::live_recording {

using nlohmann::ordered_json;

std::string_view live_status_text(LiveRecordingStatus s) {
  switch (s) {
    case LiveRecordingStatus::Recording:
      return "recording";
    case LiveRecordingStatus::Paused:
      return "paused";
    case LiveRecordingStatus::Finishing:
      return "finishing";
  }
  // Reached only by a value outside the three enumerators, which then reads as a running
  // recording.
  return "recording";
}

ordered_json f32_json(float v) {
  // fmt writes the shortest text that reads back as the same f32; as a double
  // that text is what the frontend sees.
  return ordered_json(std::strtod(fmt::format("{}", v).c_str(), nullptr));
}

ordered_json to_json(const RecognizedLine& line) {
  ordered_json j;
  j["startMs"] = line.start_ms;
  j["endMs"] = line.end_ms;
  j["text"] = line.text;
  return j;
}

ordered_json to_json(const LiveRecordingSnapshot& s) {
  ordered_json j;
  j["seq"] = s.seq;
  j["status"] = std::string(live_status_text(s.status));
  j["recordedMs"] = s.recorded_ms;
  auto segments = ordered_json::array();
  for (const auto& line : s.segments) segments.push_back(to_json(line));
  j["segments"] = std::move(segments);
  j["pendingSegments"] = s.pending_segments;
  return j;
}

void track_recording_start(analytics::Analytics* analytics) {
  if (analytics) analytics::track_analytics_event(*analytics, analytics::RecordingStart{});
}

void track_recording_stop(analytics::Analytics* analytics, double seconds) {
  if (analytics) analytics::track_analytics_event(*analytics, analytics::RecordingStop{seconds});
}

void track_recording_fail(analytics::Analytics* analytics, const std::string& code) {
  if (analytics) analytics::track_analytics_event(*analytics, analytics::RecordingFail{code});
}

LiveRecordingBoard::LiveRecordingBoard(ipc::AppHandle app,
                                       std::shared_ptr<analytics::Analytics> analytics)
    : app_(std::move(app)), analytics_(std::move(analytics)) {}

// Numbers are taken before sending, so the first event carries 1, and a failed send is logged but
// still uses up its number. The caller's fields follow seq and type in their own order; a field
// with either of those names would overwrite it.
void LiveRecordingBoard::emit_locked(const char* type, ordered_json fields) {
  ++seq_;
  ordered_json payload;
  payload["seq"] = seq_;
  payload["type"] = type;
  for (auto& [k, v] : fields.items()) payload[k] = std::move(v);
  if (auto r = app_.emit(kRecordingEvent, payload); !r)
    KV_WARN(kBoardLogTarget, "[recording][event] emit_failed error={}", r.error());
}

// Dereferences the session without a check, so callers must hold the lock and know that a session
// is open. The lines are copied, which lets the caller use the snapshot after the lock is
// released.
LiveRecordingSnapshot LiveRecordingBoard::snapshot_locked() const {
  LiveRecordingSnapshot s;
  s.seq = seq_;
  s.status = session_->status;
  s.recorded_ms = session_->recorded_ms;
  s.segments = session_->segments;
  s.pending_segments = session_->pending_segments;
  return s;
}

LiveRecordingSnapshot LiveRecordingBoard::open_board() {
  std::lock_guard lock(mu_);
  // Only the session starts afresh: seq_ runs on across recordings, so events of a second
  // recording never reuse numbers of the first.
  session_.emplace();
  ordered_json f;
  f["status"] = "recording";
  f["recordedMs"] = 0;
  emit_locked("status", std::move(f));
  return snapshot_locked();
}

std::optional<LiveRecordingSnapshot> LiveRecordingBoard::board_snapshot() {
  std::lock_guard lock(mu_);
  if (!session_) return std::nullopt;
  return snapshot_locked();
}

std::uint64_t LiveRecordingBoard::board_recorded_ms() {
  std::lock_guard lock(mu_);
  return session_ ? session_->recorded_ms : 0;
}

void LiveRecordingBoard::set_live_status(LiveRecordingStatus status, std::uint64_t recorded_ms) {
  std::lock_guard lock(mu_);
  if (!session_) return;
  session_->status = status;
  session_->recorded_ms = recorded_ms;
  ordered_json f;
  f["status"] = std::string(live_status_text(status));
  f["recordedMs"] = recorded_ms;
  emit_locked("status", std::move(f));
}

void LiveRecordingBoard::report_live_progress(std::uint64_t recorded_ms, float level) {
  std::lock_guard lock(mu_);
  if (!session_) return;
  session_->recorded_ms = recorded_ms;
  ordered_json f;
  f["recordedMs"] = recorded_ms;
  // The level travels in the event alone; it is not stored, so a snapshot has none.
  f["level"] = f32_json(level);
  f["pendingSegments"] = session_->pending_segments;
  emit_locked("progress", std::move(f));
}

void LiveRecordingBoard::complete_live_segment(std::vector<RecognizedLine> lines) {
  std::lock_guard lock(mu_);
  if (!session_) return;
  // The count is unsigned, so the guard keeps a completion at 0 from wrapping to a huge number, as
  // when a new session has replaced the one that counted the range.
  if (session_->pending_segments > 0) --session_->pending_segments;
  // A range without lines still sends an event, since the frontend would otherwise not learn of
  // the lower pending count.
  if (lines.empty()) {
    ordered_json f;
    f["recordedMs"] = session_->recorded_ms;
    f["level"] = f32_json(0.0f);
    f["pendingSegments"] = session_->pending_segments;
    emit_locked("progress", std::move(f));
    return;
  }
  // The count drops once per range, not per line: with 2 pending and three lines, all three events
  // carry pendingSegments 1.
  for (auto& line : lines) {
    ordered_json f;
    f["segment"] = to_json(line);
    f["pendingSegments"] = session_->pending_segments;
    emit_locked("segment", std::move(f));
    // Moved only after to_json has read the line for its event.
    session_->segments.push_back(std::move(line));
  }
}

void LiveRecordingBoard::mark_transcription_failed() {
  std::lock_guard lock(mu_);
  if (!session_) return;
  // Set even when no range was dispatched, for example when the detector could not start, so
  // board_has_speech is true after a failure as well.
  session_->has_speech = true;
  bool first = !session_->failure_reported;
  session_->failure_reported = true;
  if (!first) return;
  auto error = recording_errors::transcription_failed();
  track_recording_fail(analytics_.get(), error.code());
  ordered_json f;
  f["code"] = error.code();
  f["message"] = error.message();
  emit_locked("error", std::move(f));
}

void LiveRecordingBoard::report_live_error(const CodedError& error) {
  std::lock_guard lock(mu_);
  track_recording_fail(analytics_.get(), error.code());
  ordered_json f;
  f["code"] = error.code();
  f["message"] = error.message();
  emit_locked("error", std::move(f));
}

// Matches the start exactly rather than finding the line that spans a time, so callers must pass a
// startMs the board has handed out.
bool LiveRecordingBoard::edit_board_segment(std::uint64_t start_ms, std::string text) {
  std::lock_guard lock(mu_);
  if (!session_) return false;
  for (auto& line : session_->segments) {
    if (line.start_ms == start_ms) {
      line.text = std::move(text);
      return true;
    }
  }
  return false;
}

// Returns a copy despite its name; the session keeps its lines until close_board or the next
// open_board.
std::vector<RecognizedLine> LiveRecordingBoard::take_board_segments() {
  std::lock_guard lock(mu_);
  if (!session_) return {};
  return session_->segments;
}

void LiveRecordingBoard::close_board(std::optional<std::string> result_id) {
  std::lock_guard lock(mu_);
  // Dropped before the event goes out under the same lock, so has_session is already false for
  // whoever asks after "finished".
  session_.reset();
  ordered_json f;
  f["resultId"] = result_id ? ordered_json(*result_id) : ordered_json(nullptr);
  emit_locked("finished", std::move(f));
}

// Each successful call needs one later complete_live_segment, or the count stays up. The raised
// count reaches the frontend with the next event that carries pendingSegments.
bool LiveRecordingBoard::note_range_dispatched() {
  std::lock_guard lock(mu_);
  if (!session_) return false;
  ++session_->pending_segments;
  session_->has_speech = true;
  return true;
}

bool LiveRecordingBoard::board_has_speech() {
  std::lock_guard lock(mu_);
  return session_ && session_->has_speech;
}

bool LiveRecordingBoard::board_is_paused() {
  std::lock_guard lock(mu_);
  return session_ && session_->status == LiveRecordingStatus::Paused;
}

bool LiveRecordingBoard::has_session() {
  std::lock_guard lock(mu_);
  return session_.has_value();
}

}  // namespace kv::live_recording
