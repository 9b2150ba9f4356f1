// Submission through both doors, the task commands, retry and discard, and
// the lookup agents use, on a started core with a real SQLite history.
#include "task/task_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "analytics/analytics.h"
#include "base/log.h"
#include "history/source_audio.h"
#include "support/temp_dir.h"
#include "support/test_core.h"

namespace kv::task {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kv::testing::TestCore;
using kv::testing::write_file;

// Builds /none/f0.wav, /none/f1.wav and so on. The files need not exist, because importing looks
// at the path and does not open the file.
Json paths_of(int n, const std::string& prefix = "/none/f") {
  Json p = Json::array();
  for (int i = 0; i < n; ++i) p.push_back(prefix + std::to_string(i) + ".wav");
  return p;
}

TaskInput input(std::string path) {
  TaskInput in;
  in.file_path = std::move(path);
  return in;
}

class TaskServiceTest : public ::testing::Test {
 protected:
  TestCore t;
  TaskModuleState& state() { return t.core->task_state(); }
  // The cast is to a reference, so a core set up with another kind of analytics would throw here
  // instead of giving a null pointer.
  analytics::RecordingAnalytics& analytics() {
    return dynamic_cast<analytics::RecordingAnalytics&>(t.core->analytics());
  }
  template <class T>
  T run(Task<T> task) {
    return t.core->runtime().block_on(std::move(task));
  }
  // Checks only that an answer came. Whether the command resolved or was refused is left to the
  // caller, since many tests expect a refusal.
  InvokeOutcome call(std::string_view command, Json args = Json::object()) {
    auto out = t.core->invoke(command, std::move(args));
    EXPECT_TRUE(out.answered) << command;
    return out;
  }
  std::vector<Json> task_events() {
    std::vector<Json> out;
    for (auto& e : t.core->events().named(kTaskEventName)) out.push_back(e.payload);
    return out;
  }
  // The usage events raised since the start (its own "app_open" left out).
  std::vector<analytics::RecordedEvent> recorded_events() {
    // Filters a copy, so the recorder keeps its full list and later calls still see the earlier
    // events.
    auto all = analytics().events();
    std::erase_if(all, [](const analytics::RecordedEvent& e) { return e.name == "app_open"; });
    return all;
  }
  std::vector<std::string> analytics_names() {
    std::vector<std::string> out;
    for (auto& e : recorded_events()) out.push_back(e.name);
    return out;
  }
  // The ids waiting on the queue right now.
  std::vector<std::string> queued_ids() {
    // Receiving takes the ids off the queue, so a second call returns only what was queued in
    // between. The retry test relies on this to empty the queue before it counts.
    std::vector<std::string> out;
    while (auto id = t.core->task_queue_receiver().try_recv()) out.push_back(*id);
    return out;
  }
  // Goes through the real submission, so each task also leaves a submitted event and an entry on
  // the queue. Tests that look at either must allow for these.
  std::string add_task(TaskSource source = TaskSource::Gui, std::string path = "/none/a.wav") {
    auto ids = run(state().submit_tasks({input(std::move(path))}, source));
    EXPECT_TRUE(ids.ok());
    return ids.ok() ? ids->front() : "";
  }
  // Changes the table only: no worker runs and the id stays on the queue. The ASSERT leaves just
  // this helper, so after a failure here the calling test continues.
  void start(const std::string& id) {
    auto c = run(state().tasks().change_task(id, start_task));
    ASSERT_TRUE(c && !c->refusal);
  }
  // Writes the failure straight into the store and so raises no usage event, which is why the
  // discard test can expect a single transcribe_cancel although it fails a task first.
  void fail(const std::string& id, const char* code = "409001",
            const char* message = "文件不存在或已被移动") {
    ASSERT_TRUE(run(state().tasks().fail_task_in_store(id, {code, message})));
  }
};

TEST_F(TaskServiceTest, ImportCreatesAnnouncesAndQueuesInOrder) {
  // The text file is last on purpose of the index checks below: once it is dropped, the three ids
  // line up with the first three paths.
  const Json paths = {"/none/c.wav", "/none/a.mp3", "/none/b.ogg", "/none/readme.txt"};
  auto out = call("import_media", {{"paths", paths}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  // The answer holds the single key task_ids. The skipped file is not mentioned in it.
  ASSERT_EQ(out.value.size(), 1u);
  const auto ids = out.value["task_ids"].get<std::vector<std::string>>();
  ASSERT_EQ(ids.size(), 3u);
  // The queue must hold the ids in the order of the answer, since the tasks are taken up in that
  // order.
  EXPECT_EQ(queued_ids(), ids);
  auto events = task_events();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["type"], "submitted");
    EXPECT_EQ(events[i]["task"]["id"], ids[i]);
    EXPECT_EQ(events[i]["task"]["file_path"], paths[i]);
    EXPECT_EQ(events[i]["task"]["source"], "gui");
  }
  auto recorded = recorded_events();
  // One import raises one usage event for the whole batch, not one per file, and it carries a
  // bucket instead of the number.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "media_import");
  EXPECT_EQ(recorded[0].props, Json({{"file_count_bucket", "2to10"}}));

  auto listed = call("list_active_tasks");
  ASSERT_EQ(listed.value.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(listed.value[i]["id"], ids[i]);

  // The recorder keeps the earlier events, so these two imports appear at index 1 and 2. With 1
  // and 11 files they fall into the lowest and the highest bucket.
  call("import_media", {{"paths", paths_of(1, "/none/one")}});
  call("import_media", {{"paths", paths_of(11, "/none/eleven")}});
  recorded = recorded_events();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[1].props["file_count_bucket"], "1");
  EXPECT_EQ(recorded[2].props["file_count_bucket"], "gt10");
}

// A file name holding a line break and a forged record stays inside the
// records that name it, escaped: it writes no record of its own.
TEST_F(TaskServiceTest, AFileNameHoldingALineBreakForgesNoRecord) {
  const std::string forged =
      "[2025-03-07][14:05:09][ERROR][kestrovale_lib] [app][startup] stage=forged";
  const std::string path = "/none/talk\n" + forged + "\r\n.wav";
  log::ScopedCapture capture;
  auto out = call("import_media", {{"paths", {path}}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  const auto created = capture->matching("[task][service] create task");
  ASSERT_EQ(created.size(), 1u);
  // The doubled backslashes stand for a literal backslash in the record: the line feed is written
  // as the four characters \x0a and the carriage return as \x0d. The text between them stays
  // readable inside the same record.
  EXPECT_NE(created[0].message.find("file_name=talk\\x0a" + forged + "\\x0d\\x0a.wav"),
            std::string::npos)
      << created[0].message;
  // Goes through all captured records and not only the one about creation, since other steps of
  // the import may name the file too.
  for (const auto& r : capture->records()) {
    EXPECT_EQ(r.message.find_first_of("\r\n"), std::string::npos) << r.message;
    EXPECT_EQ(r.target.find_first_of("\r\n"), std::string::npos) << r.target;
  }
}

TEST_F(TaskServiceTest, ImportTakesTheGeneralSettingsOfItsMoment) {
  ASSERT_TRUE(call("set_speaker_diarization_enabled", {{"enabled", true}}).resolved);
  auto first = call("import_media", {{"paths", {"/none/a.wav"}}});
  // The setting is turned off after the first import and before the second. The first task must
  // keep the value it was created with, so a later change does not reach tasks already waiting.
  ASSERT_TRUE(call("set_speaker_diarization_enabled", {{"enabled", false}}).resolved);
  auto second = call("import_media", {{"paths", {"/none/b.wav"}}});
  auto a = run(state().tasks().get_task(first.value["task_ids"][0]));
  auto b = run(state().tasks().get_task(second.value["task_ids"][0]));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->speaker_diarization_enabled);
  EXPECT_FALSE(b->speaker_diarization_enabled);
}

TEST_F(TaskServiceTest, ImportRefusalsCreateNothing) {
  log::ScopedCapture capture;
  auto empty = call("import_media", {{"paths", Json::array()}});
  // An empty list from the window gives the same answer as a list with no supported file, 408008.
  // The submission below it answers an empty list with 408001 instead.
  EXPECT_EQ(empty.value, Json({{"code", "408008"}, {"message", "不支持该文件格式"}}));
  auto lines = capture->matching("[task][command] import_media");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[task][command] import_media paths=0 files=0");
  EXPECT_EQ(lines[0].target, "kestrovale_lib::task::task_commands");

  // The whole batch is refused when it goes over the limit of 512. It is not filled up to the
  // limit, as the empty table at the end shows.
  EXPECT_EQ(call("import_media", {{"paths", paths_of(600)}}).code(), "408006");
  EXPECT_EQ(call("import_media", {{"paths", {"/none/notes.txt"}}}).code(), "408008");
  // A string in place of the array is refused as a malformed argument. Only the presence of some
  // text is checked, not its wording.
  EXPECT_NE(call("import_media", {{"paths", "/none/a.wav"}}).text(), "");  // not an array
  EXPECT_TRUE(task_events().empty());
  EXPECT_TRUE(recorded_events().empty());
  EXPECT_TRUE(run(state().tasks().list_tasks()).empty());
}

TEST_F(TaskServiceTest, TheLimitCountsQueuedAndProcessingTasks) {
  std::vector<TaskInput> many;
  for (int i = 0; i < 500; ++i) many.push_back(input("/none/q" + std::to_string(i) + ".wav"));
  ASSERT_TRUE(run(state().submit_tasks(std::move(many), TaskSource::Mcp)).ok());
  const auto first = run(state().tasks().list_tasks()).front().id;
  // Moves one of the 500 to processing. It must go on counting, so the number of unfinished tasks
  // stays at 500.
  start(first);
  for (int i = 0; i < 4; ++i) fail(add_task(TaskSource::Mcp));  // failed ones do not count

  // With 500 unfinished, 13 more would make 513 and are refused, while 12 make exactly 512 and are
  // accepted. After that a single file is too many. Had the four failed tasks counted, the batch
  // of 12 would have been refused as well.
  EXPECT_EQ(call("import_media", {{"paths", paths_of(13, "/none/x")}}).code(), "408006");
  auto ok = call("import_media", {{"paths", paths_of(12, "/none/y")}});
  ASSERT_TRUE(ok.resolved) << ok.value.dump();
  EXPECT_EQ(ok.value["task_ids"].size(), 12u);
  EXPECT_EQ(call("import_media", {{"paths", paths_of(1, "/none/z")}}).code(), "408006");
  EXPECT_EQ(run(state().submit_tasks({}, TaskSource::Mcp)).error().code(), "408001");
}

TEST_F(TaskServiceTest, TwoConcurrentImportsCannotPassTheLimitTogether) {
  std::promise<InvokeOutcome> a, b;
  // The inner lambda refers to the promise in the test's own frame and not to the parameter, so it
  // stays valid after this outer call has returned.
  auto answer = [](std::promise<InvokeOutcome>& p) {
    return [&p](ipc::Answer answer) {
      InvokeOutcome o;
      o.answered = true;
      o.resolved = answer.resolved;
      o.value = std::move(answer.value);
      p.set_value(std::move(o));
    };
  };
  t.core->invoke_async("import_media", ipc::InvokeBody::json({{"paths", paths_of(300, "/none/a")}}),
                       ipc::Responder(answer(a)));
  t.core->invoke_async("import_media", ipc::InvokeBody::json({{"paths", paths_of(300, "/none/b")}}),
                       ipc::Responder(answer(b)));
  // Waits for both answers before anything is checked, which also keeps the promises alive until
  // the responders have used them.
  const auto ra = a.get_future().get(), rb = b.get_future().get();
  // Each batch of 300 fits alone, but together they make 600. Exactly one may pass, and either may
  // be the one, so the test compares the two outcomes instead of naming a winner. This holds only
  // if counting and inserting happen as one step.
  EXPECT_NE(ra.resolved, rb.resolved);
  EXPECT_EQ((ra.resolved ? rb : ra).code(), "408006");
  // The count is 300 and not more, so the refused batch left none of its tasks behind.
  EXPECT_EQ(run(state().tasks().count_unfinished_tasks()), 300u);
}

TEST_F(TaskServiceTest, TheAgentDoorRecordsNoAnalyticsAndStoresPathsAbsolute) {
  auto ids =
      run(state().submit_tasks({input("  rel/talk.wav "), input("/abs/b.mp4")}, TaskSource::Mcp));
  ASSERT_TRUE(ids.ok());
  auto tasks = run(state().tasks().list_tasks());
  ASSERT_EQ(tasks.size(), 2u);
  // The spaces are cut first and the rest is joined to the current directory. A relative path
  // would otherwise depend on the directory at the time the task runs.
  EXPECT_EQ(tasks[0].file_path, (fs::current_path() / "rel/talk.wav").string());
  EXPECT_EQ(tasks[0].file_name, "talk.wav");
  EXPECT_EQ(tasks[0].source, TaskSource::Mcp);
  EXPECT_EQ(tasks[1].file_kind, FileKind::Video);
  EXPECT_TRUE(recorded_events().empty());
}

TEST_F(TaskServiceTest, ABlankPathEndsTheSubmissionAfterTheEarlierOnes) {
  auto r = run(state().submit_tasks(
      {input("/none/1.wav"), input("/none/2.wav"), input("  "), input("/none/4.wav")},
      TaskSource::Gui));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "408002");
  // What came before the blank path is not undone: both tasks stay in the table and on the queue
  // although the caller gets an error. The fourth input is never reached.
  EXPECT_EQ(queued_ids().size(), 2u);
  EXPECT_EQ(run(state().tasks().list_tasks()).size(), 2u);
}

TEST_F(TaskServiceTest, AnEventThatCannotBeSentEndsTheSubmission) {
  // A path that is not UTF-8 cannot be written as an event.
  auto r = run(state().submit_tasks(
      {input("/none/ok.wav"), input("/none/\xff.wav"), input("/none/later.wav")}, TaskSource::Mcp));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "408900");
  auto tasks = run(state().tasks().list_tasks());
  // The second task is in the table because it is inserted before its event is sent. It is not on
  // the queue, since queuing comes after the event, so it stays in the Queued state while only the
  // first id can be received.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].status, TaskStatus::Queued);
  EXPECT_EQ(queued_ids(), std::vector<std::string>{tasks[0].id});
}

TEST_F(TaskServiceTest, AClosedQueueFailsTheFirstTaskAndStops) {
  // Closing the receiving end makes the next send fail, so the submission breaks at its last step,
  // after the insert and the submitted event.
  t.core->task_queue_receiver().close();
  auto out = call("import_media", {{"paths", {"/none/1.wav", "/none/2.wav", "/none/3.wav"}}});
  EXPECT_EQ(out.value, Json({{"code", "408005"}, {"message", "任务队列不可用"}}));
  auto tasks = run(state().tasks().list_tasks());
  // Only the first task was created. The loop stops at the first failed send, so the other two
  // paths leave no trace in the table.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, TaskStatus::Failed);
  EXPECT_EQ(tasks[0].error, (TaskError{"408005", "任务队列不可用"}));
  auto events = task_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "submitted");
  EXPECT_EQ(events[1]["type"], "failed");
  EXPECT_EQ(events[1]["task"]["error"]["code"], "408005");
  auto recorded = recorded_events();
  // The failure is the only usage event: the import as a whole did not succeed, so no media_import
  // is recorded for it.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "transcribe_fail");
  EXPECT_EQ(recorded[0].props, Json({{"error_code", "408005"}}));

  // A retry cannot queue either; the task stays queued in the table.
  EXPECT_EQ(call("retry_task", {{"taskId", tasks[0].id}}).code(), "408005");
  // The retry has already reset the task when the send fails, and this reset is not taken back.
  // The caller sees an error while the record says Queued.
  EXPECT_EQ(run(state().tasks().get_task(tasks[0].id))->status, TaskStatus::Queued);
}

TEST_F(TaskServiceTest, RetryPutsAFailedTaskBackOnce) {
  log::ScopedCapture capture;
  auto listed = call("list_active_tasks");
  EXPECT_EQ(listed.value, Json::array());
  ASSERT_EQ(capture->matching("list_active_tasks returned").size(), 1u);
  EXPECT_EQ(capture->matching("list_active_tasks returned")[0].message,
            "[task][command] list_active_tasks returned 0");

  EXPECT_EQ(call("retry_task", {{"taskId", "nope"}}).value,
            Json({{"code", "408003"}, {"message", "任务不存在"}}));
  const std::string id = add_task();
  EXPECT_EQ(call("retry_task", {{"taskId", id}}).code(), "408004");  // queued
  start(id);
  auto processing = call("retry_task", {{"taskId", id}});
  EXPECT_EQ(processing.value,
            Json({{"code", "408004"}, {"message", "当前任务状态不允许执行该操作"}}));
  fail(id);
  // Takes the id left over from the first submission off the queue, so that the check below sees
  // only what the retry puts there.
  queued_ids();

  auto first = call("retry_task", {{"taskId", id}});
  EXPECT_TRUE(first.resolved);
  EXPECT_EQ(first.value, nullptr);
  // The first retry has made the task queued again, so a second one is refused by its state. This
  // keeps the same id from being queued twice.
  EXPECT_EQ(call("retry_task", {{"taskId", id}}).code(), "408004");
  EXPECT_EQ(queued_ids(), std::vector<std::string>{id});
  auto retried = t.core->events().named(kTaskEventName).back().payload;
  EXPECT_EQ(retried["type"], "retried");
  EXPECT_EQ(retried["task"]["status"], "queued");
  EXPECT_EQ(retried["task"]["progress"], 0);
  EXPECT_EQ(retried["task"]["error"], nullptr);
  // Four retries name this id: while queued, while processing, after the failure and once more
  // after that. Refused ones are logged too, and the call with "nope" does not match because the
  // pattern contains the id.
  EXPECT_EQ(capture->matching("[task][service] retry_task id=" + id).size(), 4u);
  EXPECT_EQ(capture->matching("[task][command] retry_task " + id).size(), 4u);
}

TEST_F(TaskServiceTest, DiscardRemovesAnyTaskAndCountsOnlyARunningWindowTask) {
  const std::string queued = add_task(), failed = add_task(), running_gui = add_task(),
                    running_mcp = add_task(TaskSource::Mcp);
  fail(failed);
  start(running_gui);
  start(running_mcp);
  for (const auto& id : {queued, failed, running_gui, running_mcp}) {
    auto out = call("discard_task", {{"taskId", id}});
    EXPECT_TRUE(out.resolved && out.value.is_null()) << out.value.dump();
    auto last = t.core->events().named(kTaskEventName).back().payload;
    EXPECT_EQ(last.dump(), Json({{"type", "discarded"}, {"task_id", id}}).dump());
  }
  // Of the four discarded tasks only the one that was processing and came from the window counts
  // as cancelled. The queued one, the failed one and the running agent task raise nothing.
  EXPECT_EQ(analytics_names(), std::vector<std::string>{"transcribe_cancel"});
  EXPECT_EQ(call("discard_task", {{"taskId", queued}}).value,
            Json({{"code", "408003"}, {"message", "任务不存在"}}));
  EXPECT_TRUE(run(state().tasks().list_tasks()).empty());
}

TEST_F(TaskServiceTest, DiscardDeletesOnlyTheProgramsOwnRecordings) {
  ASSERT_TRUE(history::recordings_dir());
  // The process id in the name keeps test processes that run at the same time from deleting each
  // other's file in the recordings directory.
  const fs::path owned =
      *history::recordings_dir() / ("discard-" + std::to_string(::getpid()) + ".wav");
  write_file(owned, "RIFF");
  const fs::path imported = t.dir / "talk.wav";
  write_file(imported, "RIFF");
  const std::string a = add_task(TaskSource::Gui, owned.string());
  const std::string b = add_task(TaskSource::Gui, imported.string());
  EXPECT_TRUE(call("discard_task", {{"taskId", a}}).resolved);
  EXPECT_TRUE(call("discard_task", {{"taskId", b}}).resolved);
  // Both tasks were discarded in the same way, so the location decides: the file in the recordings
  // directory is deleted, and the imported one stays because it belongs to the user.
  EXPECT_FALSE(fs::exists(owned));
  EXPECT_TRUE(fs::exists(imported));
}

TEST_F(TaskServiceTest, LookupAnswersFromTheTableThenTheHistory) {
  auto lookup = [&](std::string id) { return run(state().find_task_or_result(std::move(id))); };
  // Any other kind of answer becomes a marker text, so a wrong answer shows up as a failed
  // comparison and not as the reading of a null pointer.
  auto refused = [&](std::string id) {
    auto r = lookup(std::move(id));
    auto* refusal = std::get_if<TaskLookup::Refused>(&r.answer);
    return refusal ? refusal->text : std::string("<not refused>");
  };
  EXPECT_EQ(refused("   "), "task_id is required");

  const std::string id = add_task(TaskSource::Mcp);
  // The id is wrapped in spaces and a tab, and the lookup has to trim it before searching. The
  // reply below shows the trimmed id.
  auto pending = lookup("  " + id + "\t");
  auto* reply = std::get_if<TaskLookup::Pending>(&pending.answer);
  ASSERT_TRUE(reply);
  // A task that is not finished is an ordinary answer and not an error. The reply carries the
  // state as JSON, so an agent can read it and ask again later.
  EXPECT_FALSE(reply->reply.is_error);
  EXPECT_EQ(reply->reply.text, R"(Task is not completed yet: {"error":null,"progress":0,)"
                               R"("stage":null,"status":"queued","task_id":")" +
                                   id + R"("})");
  start(id);
  auto running = lookup(id);
  EXPECT_NE(std::get<TaskLookup::Pending>(running.answer)
                .reply.text.find(R"("progress":1,"stage":"preparing","status":"processing")"),
            std::string::npos);
  fail(id);
  EXPECT_EQ(refused(id), "Task failed: 文件不存在或已被移动");

  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The upper-case id is not found, so ids are compared by case, and the refusal repeats
  // the id as it was asked for.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(refused(upper), "task " + upper + " not found");
  EXPECT_EQ(refused("never"), "task never not found");
  ASSERT_TRUE(call("discard_task", {{"taskId", id}}).resolved);
  // The discarded task is gone from the table and was never saved to the history, so neither place
  // can answer for it.
  EXPECT_EQ(refused(id), "task " + id + " not found");

  history::TranscriptionResult r;
  r.task_id = "stored-1";
  r.file_path = "/m/a.wav";
  r.file_name = "a.wav";
  r.segments = {{"s1", 0, 1000, 1, std::nullopt, "你好。"}};
  // Saved to the history without ever being in the task table, so the lookup can find it only in
  // its second step.
  ASSERT_TRUE(run(t.core->history()->save_result(r)).ok());
  auto stored = lookup(" stored-1 ");
  auto* found = std::get_if<TaskLookup::Stored>(&stored.answer);
  ASSERT_TRUE(found);
  // Compares the whole result, so the segments and names must come back from the database as they
  // were saved.
  EXPECT_EQ(found->result, r);
}

}  // namespace
}  // namespace kv::task
