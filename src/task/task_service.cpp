/*
 * Carries a task from submission to the worker's queue and serves retry, discard and lookup
 * afterwards. Submission and retry hold the admission lock until they return, so their table
 * changes, events and sends do not interleave with one another. Discard and lookup do not take
 * that lock and can run in between. Nothing here takes a sent id back from the queue, so the
 * receiver can meet an id whose task has been discarded meanwhile. An error part-way through a
 * batch does not undo the tasks already created.
 */
#include "task/task_service.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "history/source_audio.h"
#include "runtime/async_lock.h"
#include "task/task_errors.h"
#include "transcribe_core/punctuation_engine/char_props.h"

namespace kv::task {

namespace {
constexpr const char* kServiceTarget = "kestrovale_lib::task::task_service";

// Relative paths are made absolute against the working folder, lexically:
// playback and deletion resolve a relative path against the data folder,
// which would name another file than the one the decoder reads.
std::string absolute_path(std::string_view trimmed) {
  // An empty path is returned as it is instead of being joined to the working folder, so that a
  // missing path still looks missing to new_task. With the working folder /work, a/b.wav becomes
  // /work/a/b.wav.
  if (trimmed.empty() || trimmed.front() == '/') return std::string(trimmed);
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(trimmed)), ec);
  // If the working folder can't be determined, the trimmed relative path is used unchanged and no
  // error is raised.
  return ec ? std::string(trimmed) : abs.string();
}
}  // namespace

Result<void, std::string> enqueue_task(TaskQueueSender& queue, std::string task_id) {
  if (!queue.send(std::move(task_id))) return Err(std::string("channel closed"));
  return {};
}

Result<void, std::string> emit_task_event(const ipc::AppHandle& app, const TaskEvent& event) {
  return app.emit(kTaskEventName, nlohmann::ordered_json(event));
}

std::pair<std::shared_ptr<TaskModuleState>, TaskQueueReceiver> TaskModuleState::create(
    ipc::AppHandle app, std::shared_ptr<history::HistoryRepository> history,
    std::shared_ptr<analytics::Analytics> analytics) {
  auto [tx, rx] = unbounded_channel<std::string>();
  // The constructor is private, which std::make_shared can't reach, so the object is created with
  // new inside this member. The sending end stays in the state, the receiving end goes to the
  // caller.
  std::shared_ptr<TaskModuleState> s(new TaskModuleState(std::move(tx)));
  s->app_ = std::move(app);
  s->tasks_ = std::make_shared<TaskStore>();
  s->admission_lock_ = std::make_shared<AsyncMutex>();
  s->history_ = std::move(history);
  s->analytics_ = std::move(analytics);
  return {std::move(s), std::move(rx)};
}

TaskModuleState::~TaskModuleState() = default;

void TaskModuleState::track_analytics_event(const analytics::AnalyticsEvent& event) const {
  // Without an analytics object the event is dropped silently, so callers need no check of their
  // own.
  if (analytics_) analytics::track_analytics_event(*analytics_, event);
}

Task<Result<std::vector<std::string>>> TaskModuleState::submit_tasks(std::vector<TaskInput> inputs,
                                                                     TaskSource source) {
  KV_INFO(kServiceTarget, "[task][service] submit_tasks source={} file_count={}",
          task_source_name(source), inputs.size());
  // Checked before the lock, so an empty batch is refused without waiting for another submission.
  if (inputs.empty()) co_return task_errors::empty_files();

  // The guard lives to the end of the coroutine, across the awaits below. Released earlier, two
  // submissions could both count the same free places and together exceed the limit.
  auto admission = co_await admission_lock_->lock();
  const std::size_t unfinished = co_await tasks_->count_unfinished_tasks();
  // The batch is accepted or refused as a whole, before anything is created: with 510 unfinished
  // tasks, two files pass (512) and three are refused (513).
  if (inputs.size() + unfinished > kMaxUnfinishedTasks) co_return task_errors::queue_full();

  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (TaskInput& input : inputs) {
    input.file_path = absolute_path(text::trim(input.file_path));
    auto created = new_task(std::move(input), source);
    if (!created) co_return task_errors::file_path_required();
    // Id and snapshot are taken while `created` still holds the task; insert_task moves it away,
    // and the event and the queue need them afterwards.
    std::string id = created->id;
    TaskSnapshot snapshot = task_snapshot(*created);
    KV_INFO(kServiceTarget, "[task][service] create task id={} file_name={}", id,
            log::cut(created->file_name));
    KV_DEBUG(kServiceTarget, "[task][service] task source id={} file_path={}", id,
             log::cut(created->file_path));
    co_await tasks_->insert_task(std::move(*created));

    if (auto sent = emit_task_event(app_, TaskEvent::submitted(std::move(snapshot))); !sent)
      co_return task_errors::task_operation_failed(std::move(sent).error());

    // `id` is passed as a copy because both outcomes below still use it.
    auto queued = enqueue_task(queue_, id);
    if (queued) {
      KV_INFO(kServiceTarget, "[task][service] enqueue task id={}", id);
      ids.push_back(std::move(id));
      continue;
    }
    std::string why = std::move(queued).error();
    KV_ERROR(kServiceTarget, "[task][service] enqueue failed id={} error={}", id, log::cut(why));
    // One error serves twice: its code and message are stored on the task, and the error itself is
    // the caller's answer.
    CodedError unavailable = task_errors::queue_unavailable(std::move(why));
    TaskError error = new_task_error(unavailable.code(), unavailable.message());
    // When the store returns no task, the analytics event and the failed event are skipped and the
    // queue error is still returned. If the failed event can't be emitted, that failure replaces
    // the queue error in the answer.
    auto failed = co_await tasks_->fail_task_in_store(id, std::move(error));
    if (failed) {
      track_analytics_event(analytics::TranscribeFail{source, unavailable.code()});
      if (auto sent = emit_task_event(app_, TaskEvent::failed(std::move(*failed))); !sent)
        co_return task_errors::task_operation_failed(std::move(sent).error());
    }
    co_return unavailable;
  }
  co_return ids;
}

Task<Status> TaskModuleState::retry_task(std::string task_id) {
  KV_INFO(kServiceTarget, "[task][service] retry_task id={}", log::cut(task_id));
  auto admission = co_await admission_lock_->lock();
  TaskStore::ChangeFn reset = reset_task_for_retry;
  // Three outcomes come back: nothing for an unknown id, a refusal text when the reset does not
  // apply to the task, or the changed task's snapshot. The refusal has to be checked before the
  // snapshot is announced as retried.
  auto change = co_await tasks_->change_task(task_id, std::move(reset));
  if (!change) co_return task_errors::task_not_found(std::move(task_id));
  if (change->refusal) co_return task_errors::task_invalid_state(std::move(*change->refusal));
  if (auto sent = emit_task_event(app_, TaskEvent::retried(std::move(change->snapshot))); !sent)
    co_return task_errors::task_operation_failed(std::move(sent).error());
  if (auto queued = enqueue_task(queue_, task_id); !queued)
    co_return task_errors::queue_unavailable(std::move(queued).error());
  co_return Status{};
}

Task<Status> TaskModuleState::discard_task(std::string task_id) {
  KV_INFO(kServiceTarget, "[task][service] discard_task id={}", log::cut(task_id));
  // Removal comes first and hands over the record that the following steps read. A later discard
  // of the same id finds nothing and answers TaskNotFound, so the file step is not repeated.
  auto removed = co_await tasks_->remove_task(task_id);
  if (!removed) co_return task_errors::task_not_found(std::move(task_id));
  // The owned-recordings check and the unlink are file work. A named local:
  // GCC 12 destroys a lambda temporary inside co_await twice (so in retry too).
  // A task an agent submitted keeps its file: an agent naming one of the
  // program's recordings must not be able to delete it by cancelling.
  if (removed->source != TaskSource::Mcp) {
    // The path is copied, not moved, so the job owns its own string and `removed` stays whole for
    // the checks below.
    auto job = [path = removed->file_path] { history::remove_owned_source_audio(path); };
    co_await spawn_blocking(std::move(job));
  }
  // This is the status the task had when it was removed; discarding a task that was waiting or had
  // failed records no cancellation.
  if (removed->status == TaskStatus::Processing)
    track_analytics_event(analytics::TranscribeCancel{removed->source});
  // The task is already gone at this point, so OperationFailed here reports only the missing
  // event, and repeating the call would answer TaskNotFound.
  if (auto sent = emit_task_event(app_, TaskEvent::discarded(task_id)); !sent)
    co_return task_errors::task_operation_failed(std::move(sent).error());
  co_return Status{};
}

Task<TaskLookup> TaskModuleState::find_task_or_result(std::string task_id) {
  // The comparison, the history query and the refusal texts use the trimmed id, so " t1 " finds
  // t1.
  const std::string id(text::trim(task_id));
  if (id.empty()) co_return TaskLookup{TaskLookup::Refused{"task_id is required"}};
  const auto tasks = co_await tasks_->list_tasks();
  for (const TaskSnapshot& t : tasks) {
    if (t.id != id) continue;
    // A task found in the table is answered from its snapshot alone and the history is not asked.
    // If no reply can be made for it, the error text becomes the refusal.
    auto reply = mcp::mcp_unfinished_task_result(t);
    if (!reply) co_return TaskLookup{TaskLookup::Refused{std::move(reply).error()}};
    co_return TaskLookup{TaskLookup::Pending{std::move(*reply)}};
  }
  // Without a history repository the answer is the same "not found" text as for an id the history
  // does not hold.
  if (!history_) co_return TaskLookup{TaskLookup::Refused{"task " + id + " not found"}};
  auto stored = co_await history_->get_result(id);
  // `stored` has two layers: the outer one fails when the lookup itself fails, the inner one is
  // empty when there is no such result. Both must be checked before the double dereference below.
  if (!stored) co_return TaskLookup{TaskLookup::Refused{stored.error().message()}};
  if (!*stored) co_return TaskLookup{TaskLookup::Refused{"task " + id + " not found"}};
  co_return TaskLookup{TaskLookup::Stored{std::move(**stored)}};
}

}  // namespace kv::task
