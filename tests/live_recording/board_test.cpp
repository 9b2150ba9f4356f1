/*
 * Drives a LiveRecordingBoard by hand and compares what comes out on three sides: the JSON
 * payloads that reach a sink on the app handle, the analytics events, and the snapshots. A session
 * begins with open_board, is changed by the report and completion calls, and ends with
 * close_board, while the sequence number runs on from one session to the next. The later tests go
 * through the same board from outside, as the presence that holds an application exit. Duration
 * buckets and the path opener of the test core are checked separately and need no session.
 */
#include "live_recording/board.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "live_recording/event_log.h"
#include "live_recording/recording_error.h"
#include "support/test_core.h"

namespace kv {
namespace {

using live_recording::LiveRecordingBoard;
using live_recording::LiveRecordingStatus;
using live_recording::RecognizedLine;

struct BoardTest : ::testing::Test {
  ipc::AppHandle app;
  std::shared_ptr<testing::RawEventLog> log = std::make_shared<testing::RawEventLog>();
  std::shared_ptr<analytics::RecordingAnalytics> analytics =
      std::make_shared<analytics::RecordingAnalytics>();
  // Stays below app and analytics: members are initialised in declaration order, and this
  // initialiser reads both.
  LiveRecordingBoard board{app, analytics};

  // The sink is attached before a test body can open the board, so the log holds every payload
  // from seq 1 on.
  BoardTest() { app.events().add_sink(log); }
  // Collects the error codes of the recording_fail events in the order they were recorded and
  // skips events of other names.
  std::vector<std::string> fails() {
    std::vector<std::string> codes;
    for (const auto& e : analytics->events())
      if (e.name == "recording_fail") codes.push_back(e.props["error_code"]);
    return codes;
  }
};

TEST_F(BoardTest, EventsCarryTheirKeysInOrderAndSeqCountsFromOne) {
  auto snap = board.open_board();
  EXPECT_EQ(snap.seq, 1u);
  board.report_live_progress(5200, 0.35f);
  // With no recognised lines the completion still sends an event: a progress that repeats the last
  // recordedMs, 5200, with the level set to 0.0.
  board.complete_live_segment({});
  board.set_live_status(LiveRecordingStatus::Paused, 5200);
  // Dispatching a range raises the pending count but sends nothing, so the paused status has seq 4
  // and the next segment seq 5. That segment's completion lowers the count again, hence its
  // pendingSegments of 0.
  board.note_range_dispatched();
  board.complete_live_segment({{"你好", 100, 900}});
  board.report_live_error(recording_errors::no_sound());
  board.close_board(std::string("0190-id"));
  EXPECT_EQ(
      log->payloads(),
      (std::vector<std::string>{
          R"({"seq":1,"type":"status","status":"recording","recordedMs":0})",
          R"({"seq":2,"type":"progress","recordedMs":5200,"level":0.35,"pendingSegments":0})",
          R"({"seq":3,"type":"progress","recordedMs":5200,"level":0.0,"pendingSegments":0})",
          R"({"seq":4,"type":"status","status":"paused","recordedMs":5200})",
          R"({"seq":5,"type":"segment","segment":{"startMs":100,"endMs":900,"text":"你好"},"pendingSegments":0})",
          R"({"seq":6,"type":"error","code":"415011","message":"没有收到声音"})",
          R"({"seq":7,"type":"finished","resultId":"0190-id"})",
      }));
  // A new session continues the sequence.
  EXPECT_EQ(board.open_board().seq, 8u);
}

TEST_F(BoardTest, SnapshotsReflectTheChangesUpToTheirSeq) {
  board.open_board();
  board.note_range_dispatched();
  board.note_range_dispatched();
  board.report_live_progress(1000, 0.5f);
  auto s = board.board_snapshot();
  ASSERT_TRUE(s);
  // Opening took 1 and the progress took 2; the two dispatches between them took no number.
  EXPECT_EQ(s->seq, 2u);
  EXPECT_EQ(s->pending_segments, 2u);
  EXPECT_EQ(
      live_recording::to_json(*s).dump(),
      R"({"seq":2,"status":"recording","recordedMs":1000,"segments":[],"pendingSegments":2})");
  // Two lines of one range: two events with the same pending count.
  board.complete_live_segment({{"a", 0, 10}, {"b", 10, 20}});
  auto seg = log->of_type("segment");
  ASSERT_EQ(seg.size(), 2u);
  // One call completes one range however many lines it brings: the count goes from 2 to 1 before
  // either event is built, so both carry 1.
  EXPECT_EQ(seg[0]["pendingSegments"], 1);
  EXPECT_EQ(seg[1]["pendingSegments"], 1);
  EXPECT_EQ(board.board_snapshot()->segments.size(), 2u);
  // Completion never takes the count below zero.
  board.complete_live_segment({});
  // The call above took the count from 1 to 0; this one finds it at 0 and must leave it there,
  // since an unsigned count would wrap.
  board.complete_live_segment({});
  EXPECT_EQ(board.board_snapshot()->pending_segments, 0u);
  EXPECT_EQ(log->of_type("progress").back()["pendingSegments"], 0);
}

TEST_F(BoardTest, TranscriptionFailureIsReportedOncePerSession) {
  board.open_board();
  EXPECT_FALSE(board.board_has_speech());
  board.mark_transcription_failed();
  board.mark_transcription_failed();
  // True although the session has no segment at all.
  EXPECT_TRUE(board.board_has_speech()) << "a failure counts as speech";
  auto errors = log->of_type("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "415014");
  EXPECT_EQ(errors[0]["message"], "部分内容未能转写，录音会保留");
  // Opening again clears the once-only mark, so the next failure is reported a second time.
  board.open_board();
  board.mark_transcription_failed();
  EXPECT_EQ(log->of_type("error").size(), 2u);
  // Analytics follows the sent errors: three marks over two sessions give two entries.
  EXPECT_EQ(fails(), (std::vector<std::string>{"415014", "415014"}));
}

// An edit looks a line up by its exact start time. Both lines here start at 500, so only the first
// takes the new text, and 501 matches nothing.
TEST_F(BoardTest, EditsChangeTheFirstMatchAndSendNothing) {
  EXPECT_FALSE(board.edit_board_segment(0, "x")) << "no session";
  board.open_board();
  board.complete_live_segment({{"one", 500, 900}, {"two", 500, 1200}});
  auto before = log->size();
  EXPECT_TRUE(board.edit_board_segment(500, "edited"));
  EXPECT_FALSE(board.edit_board_segment(501, "nothing"));
  EXPECT_EQ(log->size(), before);
  EXPECT_EQ(board.take_board_segments(),
            (std::vector<RecognizedLine>{{"edited", 500, 900}, {"two", 500, 1200}}));
  EXPECT_TRUE(board.has_session()) << "taking the segments keeps the session";
}

TEST_F(BoardTest, AClosedBoardSendsOnlyErrorsAndFinished) {
  board.open_board();
  board.close_board(std::nullopt);
  EXPECT_EQ(log->payloads().back(), R"({"seq":2,"type":"finished","resultId":null})");
  EXPECT_FALSE(board.board_snapshot());
  EXPECT_FALSE(board.has_session());
  EXPECT_EQ(board.board_recorded_ms(), 0u);
  board.set_live_status(LiveRecordingStatus::Recording, 10);
  board.report_live_progress(10, 1.0f);
  board.complete_live_segment({{"x", 0, 1}});
  board.mark_transcription_failed();
  // The false result tells the caller that no session took the range.
  EXPECT_FALSE(board.note_range_dispatched());
  EXPECT_TRUE(board.take_board_segments().empty());
  // The two events are the status from opening and the finished from closing; none of the calls
  // since has added one.
  EXPECT_EQ(log->size(), 2u);
  // An error needs no session: it still takes the next number, 3, and is counted in analytics. The
  // detail "gone" does not appear in the payload, which has the fixed message.
  board.report_live_error(recording_errors::microphone_disconnected("gone"));
  EXPECT_EQ(log->payloads().back(),
            R"({"seq":3,"type":"error","code":"415003","message":"麦克风已断开，录音已停止"})");
  EXPECT_EQ(fails(), std::vector<std::string>{"415003"});
}

// Both refusals reach the log as error events, even with no session open, but leave no
// recording_fail behind.
TEST_F(BoardTest, RefusedPermissionCodesRecordNoAnalytics) {
  board.report_live_error(recording_errors::microphone_permission_refused());
  board.report_live_error(recording_errors::system_audio_permission_refused());
  EXPECT_EQ(log->of_type("error").size(), 2u);
  EXPECT_TRUE(fails().empty());
}

TEST_F(BoardTest, AnEventThatCannotBeSentIsLoggedAndTheChangeStays) {
  board.open_board();
  log::ScopedCapture logs;
  // The byte 0xff can never occur in valid UTF-8, so this text cannot be written out as JSON. The
  // line is kept in the session and only its event is lost.
  board.complete_live_segment({{std::string("bad \xff utf-8"), 0, 300}});
  auto w = logs->matching("[recording][event] emit_failed error=");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, log::Level::Warn);
  EXPECT_EQ(board.board_snapshot()->segments.size(), 1u);
  EXPECT_EQ(board.board_snapshot()->seq, 2u) << "the lost event still took its number";
}

// Opening over a paused session drops its lines and its status, and listeners get no finished
// event for the old one.
TEST_F(BoardTest, OpenReplacesASessionWithoutFinished) {
  board.open_board();
  board.complete_live_segment({{"x", 0, 1}});
  board.set_live_status(LiveRecordingStatus::Paused, 40);
  EXPECT_TRUE(board.board_is_paused());
  auto snap = board.open_board();
  EXPECT_TRUE(snap.segments.empty());
  EXPECT_EQ(snap.status, LiveRecordingStatus::Recording);
  EXPECT_FALSE(board.board_is_paused());
  EXPECT_TRUE(log->of_type("finished").empty());
}

TEST(BoardPresence, FollowsTheOpenSession) {
  ipc::AppHandle app;
  // The board accepts a null analytics pointer.
  auto board = std::make_shared<LiveRecordingBoard>(app, nullptr);
  live_recording::BoardRecordingPresence presence(board);
  EXPECT_FALSE(presence.has_open_recording());
  board->open_board();
  board->set_live_status(LiveRecordingStatus::Paused, 0);
  EXPECT_TRUE(presence.has_open_recording());
  board->set_live_status(LiveRecordingStatus::Finishing, 0);
  // Finishing still counts as open; it is close_board that ends the presence.
  EXPECT_TRUE(presence.has_open_recording());
  board->close_board(std::nullopt);
  EXPECT_FALSE(presence.has_open_recording());
}

TEST(UsageEvents, StopDurationBuckets) {
  struct Row {
    double seconds;
    const char* bucket;
  };
  // The bounds do not all fall the same way: 600 and 3600 belong to the bucket above, while 2400
  // and 7200 still belong to the one below. A negative time counts as the shortest, and NaN, which
  // compares false with every bound, ends in gt2h.
  const Row rows[] = {{0, "lt10m"},           {-1, "lt10m"},     {600, "10to30m"},
                      {1800, "30to40m"},      {2400, "30to40m"}, {3000, "40to60m"},
                      {3600, "1to2h"},        {7200, "1to2h"},   {7200.5, "gt2h"},
                      {std::nan(""), "gt2h"}, {6.0, "lt10m"}};
  for (const auto& r : rows) {
    // A fresh recorder for each row keeps the count of one event valid.
    analytics::RecordingAnalytics a;
    live_recording::track_recording_stop(&a, r.seconds);
    ASSERT_EQ(a.events().size(), 1u);
    EXPECT_EQ(a.events()[0].name, "recording_stop");
    EXPECT_EQ(a.events()[0].props, (nlohmann::json{{"duration_bucket", r.bucket}})) << r.seconds;
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Stands in for the application shell: counts how often the window is shown and keeps event names
// without their payloads.
struct NoteShell final : app::ExitShell {
  int shown = 0;
  std::vector<std::string> events;
  void show_main_window() override { ++shown; }
  Status emit_event(const std::string& name, const nlohmann::json&) override {
    events.push_back(name);
    return {};
  }
};

TEST(ExitHold, TheCoresBoardHoldsAnExitWhileARecordingIsOpen) {
  testing::TestCore t;
  app::RunEvents run_events;
  // The presence comes from the core, so opening the core's own board below is enough to change
  // the answer to an exit request.
  run_events.set_recording_presence(t.core->recording_presence());
  NoteShell shell;
  EXPECT_FALSE(run_events.on_exit_requested(shell));
  auto& board = *t.core->live_recording_board();
  board.open_board();
  board.set_live_status(LiveRecordingStatus::Paused, 0);
  EXPECT_TRUE(run_events.on_exit_requested(shell)) << "a paused recording holds the exit too";
  EXPECT_EQ(shell.shown, 1);
  EXPECT_EQ(shell.events, std::vector<std::string>{"recording://exit-requested"});
  // This sends the third event on the board's channel, after the statuses from opening and
  // pausing.
  board.close_board(std::nullopt);
  EXPECT_FALSE(run_events.on_exit_requested(shell));
  // The board's events reach the core's event channel.
  EXPECT_EQ(t.core->events().named("recording://event").size(), 3u);
}

TEST(PathOpenerService, TheHeadlessCoreRecordsThePaths) {
  testing::TestCore t;
  auto* opener = t.core->app().services().get<app::PathOpener>();
  ASSERT_NE(opener, nullptr);
  ASSERT_TRUE(opener->open_path("/tmp/x"));
  // The downcast holds only while the headless core registers a RecordingPathOpener under this
  // interface; another implementation there would make it undefined behaviour.
  EXPECT_EQ(static_cast<app::RecordingPathOpener*>(opener)->paths(),
            std::vector<std::string>{"/tmp/x"});
}

}  // namespace
}  // namespace kv
