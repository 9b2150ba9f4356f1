// The task record, its transitions and JSON forms, the task errors, the task
// table and the analytics entries of the task events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analytics/events.h"
#include "base/clock.h"
#include "base/log.h"
#include "model/model_error.h"
#include "runtime/runtime.h"
#include "settings/settings_error.h"
#include "task/task_errors.h"
#include "task/task_store.h"
#include "task/types.h"

namespace kv::task {
namespace {

using Json = nlohmann::ordered_json;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
// hands back an empty task instead of reading a result that holds none, so the test fails without
// crashing.
TranscriptionTask make(std::string path, std::optional<std::string> name = std::nullopt) {
  auto t = new_task({.file_path = std::move(path), .file_name = std::move(name)}, TaskSource::Gui);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : TranscriptionTask{};
}

TEST(TaskModel, NewTaskTakesPathNameAndKind) {
  // Blank covers more than ASCII: the last entry is a tab followed by U+3000, the ideographic
  // space, and it is refused like the empty string.
  for (const char* blank : {"", "   ", "\t\u3000"}) {
    auto t = new_task({.file_path = blank}, TaskSource::Gui);
    ASSERT_FALSE(t.ok()) << blank;
    EXPECT_EQ(t.error(), "file_path is required");
  }
  // The outer spaces are cut from the path before the name is taken from it. The name keeps its
  // capitals, while the extension is matched without regard to case, so .MP4 counts as video.
  auto t = make("  /media/talks/Lecture.MP4 ");
  EXPECT_EQ(t.file_path, "/media/talks/Lecture.MP4");
  EXPECT_EQ(t.file_name, "Lecture.MP4");
  EXPECT_EQ(t.file_kind, FileKind::Video);
  EXPECT_EQ(t.id.size(), 36u);
  // In the 36-character text form of a UUID the character at index 14 is the version digit, after
  // 8 + 1 + 4 + 1 characters, so this asks for a version 7 id.
  EXPECT_EQ(t.id[14], '7');
  EXPECT_EQ(t.status, TaskStatus::Queued);
  EXPECT_EQ(t.message, "等待开始");

  struct Case {
    const char* path;
    std::optional<std::string> name;
    const char* want_name;
    FileKind kind;
  };
  // The kind follows the path and not the given name: /a/x.wav named " talk.mkv " stays audio.
  // Only the last extension counts, so notes.mp4.txt is audio, and .mp4 alone is a name without an
  // extension. Anything not known as video falls back to audio.
  const Case cases[] = {
      {"/a/clip.WebM", std::nullopt, "clip.WebM", FileKind::Video},
      {"/a/song.mp3", std::nullopt, "song.mp3", FileKind::Audio},
      {"/a/notes.mp4.txt", std::nullopt, "notes.mp4.txt", FileKind::Audio},
      {"/a/README", std::nullopt, "README", FileKind::Audio},
      {"/a/.mp4", std::nullopt, ".mp4", FileKind::Audio},
      {"/a/x.wav", std::string("   "), "x.wav", FileKind::Audio},              // blank name ignored
      {"/a/x.wav", std::string(" talk.mkv "), " talk.mkv ", FileKind::Audio},  // kept as given
      {"/a/..", std::nullopt, "/a/..", FileKind::Audio},                       // no last name
      {"/a/\xff.mp4", std::nullopt, "/a/\xff.mp4", FileKind::Video},  // not UTF-8: whole path
  };
  for (const Case& c : cases) {
    auto got = make(c.path, c.name);
    EXPECT_EQ(got.file_name, c.want_name) << c.path;
    EXPECT_EQ(got.file_kind, c.kind) << c.path;
  }
  // A kind given by the caller wins over the extension: b.wav would be audio by its path but stays
  // video here.
  auto given_kind =
      new_task({.file_path = "/a/b.wav", .file_kind = FileKind::Video}, TaskSource::Mcp);
  EXPECT_EQ(given_kind->file_kind, FileKind::Video);
  EXPECT_EQ(given_kind->source, TaskSource::Mcp);
}

TEST(TaskModel, TransitionsRefuseEveryOtherStatusAndChangeNothing) {
  auto queued = make("/a.wav");
  auto processing = queued;
  // A Refusal that holds no text means the transition was accepted, so success reads as false
  // throughout these tests.
  ASSERT_FALSE(start_task(processing));
  // The failed task is copied from the processing one, so all three share the id of the queued
  // task and one id serves every expected message.
  auto failed = processing;
  fail_task(failed, new_task_error("409001", "文件不存在或已被移动"));

  // Takes the task by value, so each operation starts from an unspoiled copy. Comparing the
  // snapshots before and after shows that a refusal leaves no partial change, and an accepted
  // transition would come back as an empty string and fail the comparison with the expected text.
  auto refused = [](TranscriptionTask t, auto op) {
    const auto before = task_snapshot(t);
    Refusal r = op(t);
    EXPECT_EQ(task_snapshot(t), before);
    return r.value_or("");
  };
  auto start = [](TranscriptionTask& t) { return start_task(t); };
  auto update = [](TranscriptionTask& t) {
    return update_task_progress(t, 50, TaskStage::Decoding, "解码");
  };
  auto retry = [](TranscriptionTask& t) { return reset_task_for_retry(t); };
  const std::string id = queued.id;
  EXPECT_EQ(refused(processing, start), "task " + id + " cannot start from Processing");
  EXPECT_EQ(refused(failed, start), "task " + id + " cannot start from Failed");
  EXPECT_EQ(refused(queued, update), "task " + id + " cannot update progress from Queued");
  EXPECT_EQ(refused(failed, update), "task " + id + " cannot update progress from Failed");
  EXPECT_EQ(refused(queued, retry), "task " + id + " cannot retry from Queued");
  EXPECT_EQ(refused(processing, retry), "task " + id + " cannot retry from Processing");
}

TEST(TaskModel, ProgressStartFailAndRetry) {
  // The clock is fixed before the task is made, so the creation time is 1000. Moving it on before
  // each step gives every timestamp its own value: 2000 for the start, 3000 for the failure.
  clock::ScopedFixedClock fixed(1000);
  auto t = make("/a.wav");
  fixed.set(2000);
  ASSERT_FALSE(start_task(t));
  // A started task shows 1 rather than 0, which sets it apart from a queued one.
  EXPECT_EQ(t.progress, 1);
  EXPECT_EQ(t.stage, TaskStage::Preparing);
  EXPECT_EQ(t.message, "准备转录");
  EXPECT_EQ(t.started_at_ms, 2000u);

  // Progress stops at 99 while the task is still running, so 120 is cut to 99.
  ASSERT_FALSE(update_task_progress(t, 120, TaskStage::Transcribing, "转写"));
  EXPECT_EQ(t.progress, 99);
  // Set by hand to get below the cap. The update to 10 that follows must not lower the 30, yet it
  // still changes the stage and the message: only the number is kept from going back.
  t.progress = 30;
  ASSERT_FALSE(update_task_progress(t, 10, TaskStage::Diarizing, "区分说话人"));
  EXPECT_EQ(t.progress, 30);
  EXPECT_EQ(t.stage, TaskStage::Diarizing);
  EXPECT_EQ(t.message, "区分说话人");

  fixed.set(3000);
  fail_task(t, new_task_error("409001", "文件不存在或已被移动"));
  EXPECT_EQ(t.status, TaskStatus::Failed);
  // Failing keeps the progress reached and clears the stage, so the record still shows how far the
  // task came.
  EXPECT_EQ(t.progress, 30);
  EXPECT_EQ(t.stage, std::nullopt);
  EXPECT_EQ(t.failed_at_ms, 3000u);
  EXPECT_EQ(t.message, "转录失败");

  // A retry clears the progress, the error and the failure time, but the start time of the first
  // attempt, 2000, stays in the record until the task starts again.
  ASSERT_FALSE(reset_task_for_retry(t));
  EXPECT_EQ(
      Json(task_snapshot(t)).dump(),
      R"({"id":")" + t.id +
          R"(","file_path":"/a.wav","file_name":"a.wav","file_kind":"audio","file_size":null,)"
          R"("speaker_diarization_enabled":false,"source":"gui","status":"queued","progress":0,)"
          R"("stage":null,"message":"等待重试","error":null,"created_at_ms":1000,)"
          R"("started_at_ms":2000,"failed_at_ms":null})");
}

// The JSON is compared as text, so the order of the keys and the explicit nulls belong to what is
// checked. This works because Json is the ordered variant here, which keeps keys in the order they
// were written instead of sorting them.
TEST(TaskModel, SnapshotAndEventsAreByteExact) {
  clock::ScopedFixedClock fixed(1741327509000);
  auto t =
      new_task({.file_path = "/m/录音.mp4", .file_size = 42, .speaker_diarization_enabled = true},
               TaskSource::Mcp);
  ASSERT_TRUE(t.ok());
  const std::string snap =
      R"({"id":")" + t->id +
      R"(","file_path":"/m/录音.mp4","file_name":"录音.mp4","file_kind":"video","file_size":42,)"
      R"("speaker_diarization_enabled":true,"source":"mcp","status":"queued","progress":0,)"
      R"("stage":null,"message":"等待开始","error":null,"created_at_ms":1741327509000,)"
      R"("started_at_ms":null,"failed_at_ms":null})";
  const TaskSnapshot s = task_snapshot(*t);
  EXPECT_EQ(Json(s).dump(), snap);
  // Five of the events embed the full snapshot. The discarded and completed events carry only the
  // id, so a receiver has to find the task by that alone.
  const std::pair<TaskEvent, std::string> events[] = {
      {TaskEvent::submitted(s), R"({"type":"submitted","task":)" + snap + "}"},
      {TaskEvent::started(s), R"({"type":"started","task":)" + snap + "}"},
      {TaskEvent::progress(s), R"({"type":"progress","task":)" + snap + "}"},
      {TaskEvent::failed(s), R"({"type":"failed","task":)" + snap + "}"},
      {TaskEvent::retried(s), R"({"type":"retried","task":)" + snap + "}"},
      {TaskEvent::discarded("t1"), R"({"type":"discarded","task_id":"t1"})"},
      {TaskEvent::completed("t1"), R"({"type":"completed","task_id":"t1"})"},
  };
  for (const auto& [event, text] : events) EXPECT_EQ(Json(event).dump(), text);
  EXPECT_EQ(Json(SubmitTasksResult{{"a", "b"}}).dump(), R"({"task_ids":["a","b"]})");

  // A copy is taken through start, progress and failure, so the snapshot text above still
  // describes the untouched task.
  auto failed = *t;
  ASSERT_FALSE(start_task(failed));
  ASSERT_FALSE(update_task_progress(failed, 40, TaskStage::LoadingModel, "加载模型"));
  // Read before the failure, because fail_task clears the stage. In JSON the stage is written in
  // lower case with an underscore.
  EXPECT_EQ(Json(task_snapshot(failed))["stage"], "loading_model");
  fail_task(failed, new_task_error("409002", "缺少音频组件"));
  EXPECT_EQ(Json(task_snapshot(failed))["error"].dump(),
            R"({"code":"409002","message":"缺少音频组件"})");
}

TEST(TaskErrors, CodesMessagesAndDebugForms) {
  // Each row ties a constructor to its code and user message. Detail arguments such as "d" must
  // not show up in the message, which is fixed text for each code.
  const std::tuple<CodedError, const char*, const char*> table[] = {
      {task_errors::empty_files(), "408001", "请至少选择一个文件"},
      {task_errors::file_path_required(), "408002", "文件路径不能为空"},
      {task_errors::task_not_found("t"), "408003", "任务不存在"},
      {task_errors::invalid_state("d"), "408004", "当前任务状态不允许执行该操作"},
      {task_errors::queue_unavailable("d"), "408005", "任务队列不可用"},
      {task_errors::queue_full(), "408006", "排队任务不能超过 512 个"},
      {task_errors::unsupported_file(), "408008", "不支持该文件格式"},
      {task_errors::operation_failed("d"), "408900", "任务操作失败"},
      {transcription_errors::file_not_found(), "409001", "文件不存在或已被移动"},
      {transcription_errors::ffmpeg_missing("d"), "409002", "缺少音频组件"},
      {transcription_errors::no_audio_track(), "409003", "文件中没有音频轨道"},
      {transcription_errors::empty_audio(), "409004", "文件中没有可转写的音频内容"},
      {transcription_errors::decode_failed("d"), "409005",
       "音频解码失败，文件可能已损坏或格式不受支持"},
      {transcription_errors::no_speech(), "409006", "没有检测到人声"},
      {transcription_errors::speech_detection_failed("d"), "409007", "语音检测失败"},
      {transcription_errors::speaker_diarization_failed("d"), "409008", "说话人区分失败"},
      {transcription_errors::recognition_failed("d"), "409009", "语音识别失败"},
      {transcription_errors::inference_failed("d"), "409010", "语音识别失败"},
      {transcription_errors::result_save_failed("d"), "409011", "转录结果保存失败"},
      {transcription_errors::invalid_state("d"), "409012", "当前任务状态无效"},
      {transcription_errors::failed("d"), "409900", "转录失败"},
  };
  for (const auto& [e, code, message] : table) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), message) << code;
  }
  // The debug form names the kind of error and its field, with the value in quotes. Quotes inside
  // the value are escaped, as the next check shows with bad "x".
  EXPECT_EQ(task_errors::task_not_found("t-1").debug(), R"(TaskNotFound { task_id: "t-1" })");
  EXPECT_EQ(transcription_errors::decode_failed("bad \"x\"").debug(),
            R"(DecodeFailed { detail: "bad \"x\"" })");
  // Gives back the bare detail that the constructor received, without the name and quotes of the
  // debug form.
  EXPECT_EQ(transcription_errors::detail_of(transcription_errors::recognition_failed("why")),
            "why");
  EXPECT_EQ(task_errors::detail_of(task_errors::operation_failed("boom")), "boom");

  // An error from the model layer keeps its own code and message when it is wrapped as a
  // transcription error. Only the debug form shows the wrapping.
  const CodedError unknown = transcription_errors::model(model::unknown_model("m1"));
  EXPECT_EQ(unknown.code(), "411001");
  EXPECT_EQ(unknown.message(), "未知模型");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(unknown.debug().rfind("Model(UnknownModel", 0), 0u) << unknown.debug();
  // Here the wrapping is two deep, a settings error inside a model error inside a transcription
  // error, and the innermost code 412002 still comes out.
  const CodedError settings = transcription_errors::model(
      model::settings_error(settings_errors::write_failed("disk full")));
  EXPECT_EQ(settings.code(), "412002");
  // The expected message is built with another detail, "x" instead of "disk full", which shows
  // that the detail does not reach the message.
  EXPECT_EQ(settings.message(),
            model::settings_error(settings_errors::write_failed("x")).message());
}

TEST(TaskErrors, InvalidStateLogsOneWarning) {
  log::ScopedCapture capture;
  auto t = make("/a.wav");
  Refusal r = reset_task_for_retry(t);
  ASSERT_TRUE(r);
  // Building the error is what writes the warning. The refusal text goes to the log, while the
  // serialized error holds only the code and the fixed message.
  const CodedError e = task_errors::task_invalid_state(*r);
  EXPECT_EQ(serialize_coded_error_text(e),
            R"({"code":"408004","message":"当前任务状态不允许执行该操作"})");
  auto lines = capture->matching("invalid_state");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "kestrovale_lib::task::error");
  EXPECT_EQ(lines[0].message,
            "[task][service] invalid_state error=task " + t.id + " cannot retry from Queued");
}

class TaskStoreTest : public ::testing::Test {
 protected:
  // Declared before the store, so it is destroyed after it: members go in the reverse of their
  // declaration order.
  Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 2}};
  TaskStore store;
  template <class T>
  T run(Task<T> task) {
    return rt.block_on(std::move(task));
  }
  // Writes the creation time and the status straight into the record before inserting it, past the
  // normal transitions. This allows tasks in any state and order without a clock or a real run.
  TranscriptionTask add(std::uint64_t created_at, TaskStatus status = TaskStatus::Queued) {
    auto t = make("/a.wav");
    t.created_at_ms = created_at;
    t.status = status;
    run(store.insert_task(t));
    return t;
  }
};

TEST_F(TaskStoreTest, ListsOldestFirstAndCountsUnfinished) {
  EXPECT_TRUE(run(store.list_tasks()).empty());
  // The three are inserted in the order 5, 3, 4, since declarators in one declaration are
  // evaluated from left to right. The list must therefore sort by creation time and not by
  // insertion.
  const auto five = add(5), three = add(3), four = add(4);
  auto listed = run(store.list_tasks());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, three.id);
  EXPECT_EQ(listed[1].id, four.id);
  EXPECT_EQ(listed[2].id, five.id);

  // Same millisecond: submission order.
  std::vector<std::string> same;
  // All twenty share the time 7, so the sort key alone cannot order them. They come after the
  // three older tasks, hence the offset of 3 in the comparison.
  for (int i = 0; i < 20; ++i) same.push_back(add(7).id);
  listed = run(store.list_tasks());
  ASSERT_EQ(listed.size(), 23u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(listed[3 + i].id, same[i]);
}

TEST_F(TaskStoreTest, CountsQueuedAndProcessingOnly) {
  add(1);
  add(2);
  add(3, TaskStatus::Processing);
  // Two queued and one processing make 3. The four failed tasks are in the table but do not count.
  for (int i = 0; i < 4; ++i) add(4, TaskStatus::Failed);
  EXPECT_EQ(run(store.count_unfinished_tasks()), 3u);
}

TEST_F(TaskStoreTest, GetRemoveFailAndChange) {
  const auto t = add(1);
  EXPECT_EQ(run(store.get_task(t.id))->id, t.id);
  // An unknown id gives an empty result from each of these calls, so a caller can tell a missing
  // task from a refused change.
  EXPECT_FALSE(run(store.get_task("nope")));
  EXPECT_FALSE(run(store.fail_task_in_store("nope", {"409001", "x"})));
  EXPECT_FALSE(run(store.change_task("nope", start_task)));

  // The result has two levels: the outer optional says whether the task was found, and the refusal
  // inside says whether the transition was turned down. Both have to be looked at before the
  // change can be taken as made.
  auto started = run(store.change_task(t.id, start_task));
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->refusal);
  EXPECT_EQ(started->snapshot.status, TaskStatus::Processing);
  // The blocking form is called directly from the test thread and gives the same two-level answer.
  // The task is already processing, so it is found and refused.
  auto again = store.change_task_blocking(t.id, start_task);
  ASSERT_TRUE(again && again->refusal);
  EXPECT_EQ(*again->refusal, "task " + t.id + " cannot start from Processing");

  auto failed = run(store.fail_task_in_store(t.id, {"409001", "文件不存在或已被移动"}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, TaskStatus::Failed);
  EXPECT_EQ(failed->error, (TaskError{"409001", "文件不存在或已被移动"}));
  // Removal hands back the final snapshot, so a caller can still see which state the task was in.
  // A second removal finds nothing.
  auto removed = run(store.remove_task(t.id));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, TaskStatus::Failed);
  EXPECT_FALSE(run(store.remove_task(t.id)));
}

TEST(TaskAnalytics, CatalogueEntries) {
  using namespace analytics;
  struct Case {
    AnalyticsEvent event;
    std::optional<std::pair<std::string, nlohmann::json>> want;
  };
  // The rows sit on the edges of the buckets: 10 files are still 2to10 and 11 are gt10, while 0
  // also lands in gt10. Durations are in seconds, and 2400, which is 40 minutes, belongs to
  // 30to40m, so that upper edge is included. Events of tasks from Mcp and a code such as "BAD"
  // give no entry at all.
  const Case cases[] = {
      {MediaImport{1}, {{"media_import", {{"file_count_bucket", "1"}}}}},
      {MediaImport{3}, {{"media_import", {{"file_count_bucket", "2to10"}}}}},
      {MediaImport{10}, {{"media_import", {{"file_count_bucket", "2to10"}}}}},
      {MediaImport{11}, {{"media_import", {{"file_count_bucket", "gt10"}}}}},
      {MediaImport{0}, {{"media_import", {{"file_count_bucket", "gt10"}}}}},
      {TranscribeStart{TaskSource::Gui, 599.9},
       {{"transcribe_start", {{"duration_bucket", "lt10m"}}}}},
      {TranscribeDone{TaskSource::Gui, 2400},
       {{"transcribe_done", {{"duration_bucket", "30to40m"}}}}},
      {TranscribeDone{TaskSource::Gui, 7200.5},
       {{"transcribe_done", {{"duration_bucket", "gt2h"}}}}},
      {TranscribeFail{TaskSource::Gui, "408005"},
       {{"transcribe_fail", {{"error_code", "408005"}}}}},
      {TranscribeFail{TaskSource::Gui, "BAD"}, std::nullopt},
      {TranscribeCancel{TaskSource::Gui}, {{"transcribe_cancel", nlohmann::json::object()}}},
      {TranscribeStart{TaskSource::Mcp, 1}, std::nullopt},
      {TranscribeFail{TaskSource::Mcp, "409001"}, std::nullopt},
      {TranscribeCancel{TaskSource::Mcp}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = analytics_event_parts(c.event);
    // Checks first that both sides agree on whether there is an entry. After that, the skip on an
    // empty result also covers reading the expected value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, c.want->first);
    EXPECT_EQ(got->props, c.want->second) << got->name;
  }
}

}  // namespace
}  // namespace kv::task
