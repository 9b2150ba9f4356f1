// The transcription worker: one long-lived task that carries every queued
// task id through start, decoding, transcription, saving and completion, one
// at a time in queue order, and the progress sink through which a run moves
// its task on. Any failure of a run ends in handle_task_failure; the worker
// itself goes on with the next id until the queue closes.
//
//   runtime.spawn(kv::run_transcription_worker({app, tasks, slot, history, analytics,
//                                               std::move(receiver)}), "transcription-worker");
//
// A discard has no signal of its own: the run notices the task missing from
// the table (at its start, at a report, at the final update or at removal).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "dispatcher/app_handle.h"
#include "history/repository.h"
#include "model/transcriber_slot.h"
#include "runtime/async_lock.h"
#include "runtime/task.h"
#include "task/task_service.h"
#include "task/task_store.h"
#include "task/transcription_service.h"

namespace kv::analytics {
class Analytics;
}

namespace kv {

inline constexpr const char* kTranscriptionWorkerTarget =
    "kestrovale_lib::task::transcription_worker";

// What setup hands to the worker once. It holds no queue sender, so the
// worker stops when the task module's senders are gone.
struct TranscriptionWorkerContext {
  ipc::AppHandle app;
  std::shared_ptr<task::TaskStore> tasks;
  std::shared_ptr<model::TranscriberSlot> slot;
  std::shared_ptr<history::HistoryRepository> history;
  std::shared_ptr<analytics::Analytics> analytics;  // none: nothing is recorded
  task::TaskQueueReceiver queue;
  // The decodings' shutdown and memory figure.
  MediaDecoderOptions decoder = {};
};

// Ends when the queue is closed.
Task<void> run_transcription_worker(TranscriptionWorkerContext context);

// One run; every failure is handled inside.
Task<void> process_task(TranscriptionWorkerContext& context, std::string task_id);

// Logs the failure, fails the task in the table and announces it; nothing
// more when the task is gone.
Task<void> handle_task_failure(TranscriptionWorkerContext& context, const std::string& task_id,
                               CodedError error);

// Whole milliseconds of `seconds`, cut toward zero; negative or NaN give 0, a
// value past the largest gives the largest.
std::uint64_t usage_duration_ms(double seconds);

// The sink of one run: each report updates the task in the table; a report
// that differs from the last one sent (stage, progress and message, as
// reported) is logged and sent as "progress" with the task's snapshot.
// Reports are applied and sent in the order they are made.
class WorkerProgressSink final : public TaskProgressSink {
 public:
  WorkerProgressSink(ipc::AppHandle app, std::string task_id,
                     std::shared_ptr<task::TaskStore> tasks)
      : app_(std::move(app)), task_id_(std::move(task_id)), tasks_(std::move(tasks)) {}

  Task<Result<void, std::string>> report(std::uint8_t progress, task::TaskStage stage,
                                         std::string message) override;

 private:
  struct LastReport {
    task::TaskStage stage;
    std::uint8_t progress;
    std::string message;
  };
  ipc::AppHandle app_;
  std::string task_id_;
  std::shared_ptr<task::TaskStore> tasks_;
  AsyncMutex last_mutex_;
  std::optional<LastReport> last_;  // guarded by last_mutex_
};

}  // namespace kv
