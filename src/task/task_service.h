// The task module's state and its service operations: submission (both
// doors end in submit_tasks), retry and discard, and the lookup agents use.
// Each task id goes on the queue only after its task is in the table and its
// "submitted" (or "retried") event has gone out. Lock order: admission lock,
// then the table's lock; nothing is emitted, sent or awaited under the
// table's lock.
//
//   auto [state, receiver] = task::TaskModuleState::create(app, history, analytics);
//   auto ids = co_await state->submit_tasks(std::move(inputs), TaskSource::Mcp);
//   while (auto id = co_await receiver.recv()) ...;      // the worker
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analytics/events.h"
#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "history/repository.h"
#include "mcp/unfinished_task.h"
#include "runtime/channel.h"
#include "task/task_store.h"
#include "task/types.h"

namespace kv {
class AsyncMutex;
}

namespace kv::task {

inline constexpr const char* kTaskEventName = "transcription://task-event";
inline constexpr std::size_t kMaxUnfinishedTasks = 512;

using TaskQueueSender = Sender<std::string>;
using TaskQueueReceiver = Receiver<std::string>;

// Sends the id to the worker; Err("channel closed") once its end is gone.
Result<void, std::string> enqueue_task(TaskQueueSender& queue, std::string task_id);
// Emits the event as "transcription://task-event" to every window; the emit
// failure's text on failure. Logs nothing.
Result<void, std::string> emit_task_event(const ipc::AppHandle& app, const TaskEvent& event);

// What find_task_or_result answers: a stored transcript, a ready reply for a
// task still waiting or running, or a refusal text for the agent.
struct TaskLookup {
  struct Stored {
    history::TranscriptionResult result;
  };
  struct Pending {
    mcp::ToolReply reply;
  };
  struct Refused {
    std::string text;
  };
  std::variant<Stored, Pending, Refused> answer;
};

class TaskModuleState {
 public:
  // The state and the queue's receiving end, for the worker.
  static std::pair<std::shared_ptr<TaskModuleState>, TaskQueueReceiver> create(
      ipc::AppHandle app, std::shared_ptr<history::HistoryRepository> history,
      std::shared_ptr<analytics::Analytics> analytics);
  ~TaskModuleState();

  const ipc::AppHandle& app() const { return app_; }
  TaskStore& tasks() const { return *tasks_; }
  const std::shared_ptr<TaskStore>& task_store() const { return tasks_; }
  TaskQueueSender& queue() { return queue_; }
  AsyncMutex& admission_lock() const { return *admission_lock_; }
  const std::shared_ptr<history::HistoryRepository>& history() const { return history_; }

  // Hands the event to analytics; nothing when the catalogue records none.
  void track_analytics_event(const analytics::AnalyticsEvent& event) const;

  // Creates, announces and queues one task per input, in order, under the
  // admission lock. The ids in input order, or the error that ended it
  // (tasks created before the failure stay and run).
  Task<Result<std::vector<std::string>>> submit_tasks(std::vector<TaskInput> inputs,
                                                      TaskSource source);
  // A failed task back to the queue: TaskNotFound, InvalidState,
  // OperationFailed (event), QueueUnavailable.
  Task<Status> retry_task(std::string task_id);
  // Removes a task of any status (an owned recording goes too, unless an
  // agent submitted the task):
  // TaskNotFound, OperationFailed (event).
  Task<Status> discard_task(std::string task_id);
  // The task table first, then the history.
  Task<TaskLookup> find_task_or_result(std::string task_id);

 private:
  explicit TaskModuleState(TaskQueueSender queue) : queue_(std::move(queue)) {}
  ipc::AppHandle app_;
  std::shared_ptr<TaskStore> tasks_;
  TaskQueueSender queue_;
  std::shared_ptr<AsyncMutex> admission_lock_;
  std::shared_ptr<history::HistoryRepository> history_;
  std::shared_ptr<analytics::Analytics> analytics_;
};

}  // namespace kv::task
