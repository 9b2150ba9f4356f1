// The task table: every unfinished task (queued, processing, failed) in
// memory, behind one asynchronous read-write lock. Handles are shared: every
// holder sees one table. Nothing is written to disk.
//
//   auto tasks = co_await store.list_tasks();                   // oldest first
//   auto change = co_await store.change_task(id, task::start_task);
//   if (!change) ...;                       // no such task
//   else if (change->refusal) ...;          // refused, nothing changed
//   else emit(TaskEvent::started(change->snapshot));
//
// No operation logs, emits or awaits anything else while it holds the lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "task/types.h"

namespace kv::task {

class TaskStore {
 public:
  TaskStore();
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // Snapshots of every task, by creation time; tasks of one millisecond in
  // the order they were created (their time-ordered ids). Read lock.
  Task<std::vector<TaskSnapshot>> list_tasks() const;
  // Tasks that are queued or processing.
  Task<std::size_t> count_unfinished_tasks() const;
  Task<std::optional<TranscriptionTask>> get_task(std::string id) const;
  Task<std::optional<TranscriptionTask>> remove_task(std::string id);
  // fail_task under the write lock; none (the error dropped) when absent.
  Task<std::optional<TaskSnapshot>> fail_task_in_store(std::string id, TaskError error);

  // Adds a task that is not in the table yet, under the write lock.
  Task<void> insert_task(TranscriptionTask task);

  // One transition (or any change) under the write lock, with the snapshot
  // taken right after it; none when the id is absent. A refused change leaves
  // the task as it was (the transitions guarantee it).
  struct Change {
    Refusal refusal;
    TaskSnapshot snapshot;
  };
  using ChangeFn = std::function<Refusal(TranscriptionTask&)>;
  Task<std::optional<Change>> change_task(std::string id, ChangeFn change);
  // The same from a thread outside the runtime (the blocking pool).
  std::optional<Change> change_task_blocking(const std::string& id, const ChangeFn& change);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::task
