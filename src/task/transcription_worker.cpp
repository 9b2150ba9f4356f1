/*
 * Takes ids from the queue and drives each through nested steps: process_task catches exceptions,
 * run_task starts the task and copies its record, and run_started_task decodes, transcribes, saves
 * and removes it. The task table is the state shared with the rest of the program; each step
 * addresses it by id, so a task removed meanwhile shows up as an empty result. Errors travel up as
 * return values and are recorded on the task by handle_task_failure. Events go out only after the
 * table has taken the change they announce.
 */
#include "task/transcription_worker.h"

#include <asio/post.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "analytics/events.h"
#include "base/log.h"
#include "runtime/free_memory.h"
#include "runtime/runtime.h"
#include "task/task_errors.h"
#include "task/types.h"
#include "transcribe_core/audio.h"

namespace kv {
namespace {

constexpr const char* kTarget = kTranscriptionWorkerTarget;
using task::TaskEvent;
using task::TaskStage;

void track(const TranscriptionWorkerContext& context, const analytics::AnalyticsEvent& event) {
  if (context.analytics) analytics::track_analytics_event(*context.analytics, event);
}

// Events of the worker itself: a failure to send one is ignored.
void emit(const TranscriptionWorkerContext& context, const TaskEvent& event) {
  (void)task::emit_task_event(context.app, event);
}

// The run works on this copy, so later changes to the task in the table do not reach its settings.
TaskTranscriptionInput transcription_input(const task::TranscriptionTask& t) {
  TaskTranscriptionInput in;
  in.id = t.id;
  in.file_path = t.file_path;
  in.file_name = t.file_name;
  in.file_kind = t.file_kind;
  in.file_size = t.file_size;
  in.created_at_ms = t.created_at_ms;
  in.speaker_diarization_enabled = t.speaker_diarization_enabled;
  in.transcription_language = t.transcription_language;
  return in;
}

// The stage in its optional debug form: "Some(Decoding)", "None".
std::string stage_debug(const std::optional<TaskStage>& stage) {
  if (!stage) return "None";
  return "Some(" + std::string(task::task_stage_name(*stage)) + ")";
}

// From the file check to the completion; an error is the run's failure.
Task<Status> run_started_task(TranscriptionWorkerContext& context,
                              const task::TranscriptionTask& record) {
  const TaskTranscriptionInput input = transcription_input(record);
  // One sink serves decoding and transcription, so its memory of the last report spans both. The
  // decoder's final 15 and the 15 that follows are both sent, because their messages differ.
  WorkerProgressSink sink(context.app, record.id, context.tasks);

  auto audio = co_await decode_task_media(input, sink, context.decoder);
  if (!audio) co_return std::move(audio).error();
  // Read now, because the audio is moved into transcribe_task below; the usage record and the
  // completion event still need it.
  const double duration = audio_duration_secs(*audio);
  track(context, analytics::TranscribeStart{record.source, duration});

  auto result = co_await transcribe_task(std::move(audio).value(), *context.slot, input, sink);
  if (!result) co_return std::move(result).error();

  // Goes to the table directly instead of through the sink, which reports a missing task and a
  // refusal alike as an error text. Here a missing task ends the run quietly, while a refusal
  // fails it.
  task::TaskStore::ChangeFn finalizing = [](task::TranscriptionTask& t) {
    return task::update_task_progress(t, 99, TaskStage::Finalizing, "保存结果中");
  };
  auto change = co_await context.tasks->change_task(record.id, finalizing);
  if (!change) co_return Status{};  // discarded during the run: nothing is stored
  if (change->refusal) co_return transcription_errors::invalid_state(std::move(*change->refusal));
  // Logged before the snapshot is moved into the event.
  KV_INFO(kTarget, "[task][worker] progress id={} progress=99 stage=Finalizing",
          change->snapshot.id);
  emit(context, TaskEvent::progress(std::move(change->snapshot)));

  Status saved = co_await context.history->save_result(std::move(result).value());
  // Returning here skips the usage record and the removal, so the task stays in the table to be
  // marked as failed.
  if (!saved) co_return transcription_errors::result_save_failed(saved.error().message());
  co_await context.history->record_usage(history::UsageSource::File, usage_duration_ms(duration));

  auto removed = co_await context.tasks->remove_task(record.id);
  // Only a warning, since the result is saved by now; the run still counts as completed.
  if (!removed)
    KV_WARN(kTarget, "[task][worker] completed but task already removed from store id={}",
            record.id);
  track(context, analytics::TranscribeDone{record.source, duration});
  KV_INFO(kTarget, "[task][worker] completed id={}", record.id);
  emit(context, TaskEvent::completed(record.id));
  co_return Status{};
}

// process_task without the guard against exceptions.
Task<void> run_task(TranscriptionWorkerContext& context, const std::string& task_id) {
  task::TaskStore::ChangeFn start = [](task::TranscriptionTask& t) { return task::start_task(t); };
  // Start and check are one step under the table's lock. A missing task is skipped without an
  // event, while a refused start is recorded as a failure.
  auto started = co_await context.tasks->change_task(task_id, start);
  if (!started) {
    KV_WARN(kTarget, "[task][worker] skip missing task id={}", task_id);
    co_return;
  }
  if (started->refusal) {
    co_await handle_task_failure(context, task_id,
                                 transcription_errors::invalid_state(std::move(*started->refusal)));
    co_return;
  }
  KV_INFO(kTarget, "[task][worker] started task id={} file_name={}", started->snapshot.id,
          log::cut(started->snapshot.file_name));
  emit(context, TaskEvent::started(std::move(started->snapshot)));

  // The lock was released after the start, so the task may be gone again. The copy lets the long
  // run go on without holding the lock.
  auto record = co_await context.tasks->get_task(task_id);
  if (!record) {
    KV_WARN(kTarget, "[task][worker] skip result generation for missing task id={}", task_id);
    co_return;
  }
  KV_INFO(kTarget, "[task][worker] transcribe id={}", task_id);
  Status outcome = co_await run_started_task(context, *record);
  if (!outcome) co_await handle_task_failure(context, task_id, std::move(outcome).error());
}

}  // namespace

std::uint64_t usage_duration_ms(double seconds) {
  const double ms = seconds * 1000.0;
  // Written as a negation because comparisons with NaN are false, so NaN ends here together with
  // zero and negative values.
  if (!(ms > 0)) return 0;
  // 2^64: the first value that does not fit.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Both limits are checked first, since casting a double outside the integer's range is
  // undefined. 1.2345 seconds give 1234.
  return static_cast<std::uint64_t>(ms);
}

Task<Result<void, std::string>> WorkerProgressSink::report(std::uint8_t progress, TaskStage stage,
                                                           std::string message) {
  // Held until the return, across the table change and the send. Without it, two overlapping
  // reports could update the table in one order and send their events in the other.
  auto held = co_await last_mutex_.lock();
  // Capturing by reference works because the change is awaited right here, while the parameters
  // are still alive.
  task::TaskStore::ChangeFn update = [&](task::TranscriptionTask& t) {
    return task::update_task_progress(t, progress, stage, message);
  };
  // Done for a repeated report too, since this is where a run notices that its task was discarded.
  auto change = co_await tasks_->change_task(task_id_, update);
  if (!change) co_return "task " + task_id_ + " not found";
  if (change->refusal) co_return std::move(*change->refusal);
  // Compared as reported: the table keeps progress from going down, so a
  // report below the task's progress still differs from the last one.
  if (last_ && last_->stage == stage && last_->progress == progress && last_->message == message)
    co_return Result<void, std::string>{};
  const task::TaskSnapshot& snapshot = change->snapshot;
  KV_DEBUG(kTarget, "[task][worker] progress id={} progress={} stage={}", snapshot.id,
           snapshot.progress, stage_debug(snapshot.stage));
  if (auto sent = task::emit_task_event(app_, TaskEvent::progress(snapshot)); !sent)
    co_return std::move(sent).error();
  // Set only after a successful send, so a report that could not be sent does not suppress an
  // equal one later.
  last_ = LastReport{stage, progress, std::move(message)};
  co_return Result<void, std::string>{};
}

Task<void> handle_task_failure(TranscriptionWorkerContext& context, const std::string& task_id,
                               CodedError error) {
  const std::string code = error.code();
  KV_ERROR(kTarget, "[task][worker] failed id={} code={} error={}", task_id, code,
           log::cut(error.debug()));
  // The table decides whether there is anything to announce: without the task, neither analytics
  // nor the window hears of the failure.
  auto failed = co_await context.tasks->fail_task_in_store(
      task_id, task::new_task_error(code, error.message()));
  if (!failed) co_return;  // discarded meanwhile
  // Comes before the event, which takes the snapshot with its source.
  track(context, analytics::TranscribeFail{failed->source, code});
  emit(context, TaskEvent::failed(std::move(*failed)));
}

Task<void> process_task(TranscriptionWorkerContext& context, std::string task_id) {
  // An exception must not end the worker and leave every later task queued:
  // it fails this run like any other error.
  std::optional<std::string> thrown;
  // C++ does not allow co_await inside a catch handler, so the text is kept and the failure
  // handled after the block.
  try {
    co_await run_task(context, task_id);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  if (thrown) co_await handle_task_failure(context, task_id, transcription_errors::failed(*thrown));
}

// Owns the context for the worker's whole life; the functions it calls borrow it by reference
// until they end.
Task<void> run_transcription_worker(TranscriptionWorkerContext context) {
  KV_INFO(kTarget, "[task][worker] started");
  for (;;) {
    // Polled before waiting, so that the models are released only when no further task is ready.
    // Tasks queued back to back can reuse them.
    std::optional<std::string> id = context.queue.try_recv();
    if (!id) {
      if (context.queue.is_closed()) {
        // The queue is closed and drained, so no later task could use the models.
        context.slot->release_transcriber_if_idle("queue_disconnected");
        break;
      }
      context.slot->release_transcriber_if_idle("queue_empty");
      // The runs' buffers and the released models went back to malloc, which
      // keeps freed pages; the system gets them back before the worker waits.
      asio::post(Runtime::current().blocking_executor(), [] { return_free_memory(); });
      id = co_await context.queue.recv();
      // The queue closed during the wait; the models were already offered for release above.
      if (!id) break;
    }
    KV_INFO(kTarget, "[task][worker] received task id={}", *id);
    // Awaited before the next id is taken, which keeps the runs strictly one at a time.
    co_await process_task(context, std::move(*id));
  }
  KV_INFO(kTarget, "[task][worker] stopped");
}

}  // namespace kv
