/*
 * Keeps the tasks in a hash map keyed by id and runs each operation under one read-write lock:
 * lookups and listing share it, everything that alters the map takes it exclusively. Results leave
 * as copies, snapshots or the removed task itself, so they stay valid once the lock is released. A
 * change is a callback run on the stored task under the write lock, which makes its check and its
 * update one step.
 */
#include "task/task_store.h"

#include <algorithm>
#include <unordered_map>

#include "runtime/async_lock.h"

namespace kv::task {

struct TaskStore::Impl {
  mutable AsyncRwLock lock;
  std::unordered_map<std::string, TranscriptionTask> tasks;

  // The caller holds the write lock. The callback runs inside it, so it must not call back into
  // the store.
  std::optional<Change> change_locked(const std::string& id, const ChangeFn& change) {
    auto it = tasks.find(id);
    if (it == tasks.end()) return std::nullopt;
    Change out;
    out.refusal = change(it->second);
    // Taken after the callback, so it shows the task as changed, or as it stands after a refusal.
    out.snapshot = task_snapshot(it->second);
    return out;
  }
};

TaskStore::TaskStore() : impl_(std::make_unique<Impl>()) {}
TaskStore::~TaskStore() = default;

Task<std::vector<TaskSnapshot>> TaskStore::list_tasks() const {
  std::vector<TaskSnapshot> out;
  {
    // The guard's block ends before the sort, so writers wait only for the copying.
    auto guard = co_await impl_->lock.read();
    out.reserve(impl_->tasks.size());
    for (const auto& [id, t] : impl_->tasks) out.push_back(task_snapshot(t));
  }
  // Ids are time-ordered and strictly increasing in this process, so they
  // keep the creation order of tasks made in one millisecond.
  std::sort(out.begin(), out.end(), [](const TaskSnapshot& a, const TaskSnapshot& b) {
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms < b.created_at_ms;
    return a.id < b.id;
  });
  co_return out;
}

Task<std::size_t> TaskStore::count_unfinished_tasks() const {
  auto tasks = co_await list_tasks();
  co_return static_cast<std::size_t>(
      std::count_if(tasks.begin(), tasks.end(),
                    [](const TaskSnapshot& t) { return t.status != TaskStatus::Failed; }));
}

Task<std::optional<TranscriptionTask>> TaskStore::get_task(std::string id) const {
  auto guard = co_await impl_->lock.read();
  auto it = impl_->tasks.find(id);
  if (it == impl_->tasks.end()) co_return std::nullopt;
  co_return it->second;
}

Task<std::optional<TranscriptionTask>> TaskStore::remove_task(std::string id) {
  auto guard = co_await impl_->lock.write();
  // Unlinks the entry without destroying it, so the task can be moved out instead of copied.
  auto node = impl_->tasks.extract(id);
  if (node.empty()) co_return std::nullopt;
  co_return std::move(node.mapped());
}

Task<std::optional<TaskSnapshot>> TaskStore::fail_task_in_store(std::string id, TaskError error) {
  auto guard = co_await impl_->lock.write();
  auto it = impl_->tasks.find(id);
  if (it == impl_->tasks.end()) co_return std::nullopt;
  fail_task(it->second, std::move(error));
  co_return task_snapshot(it->second);
}

Task<void> TaskStore::insert_task(TranscriptionTask task) {
  auto guard = co_await impl_->lock.write();
  // The key needs its own string, because the task is moved into the map in the same call. An
  // entry with the same id would be replaced.
  std::string id = task.id;
  impl_->tasks.insert_or_assign(std::move(id), std::move(task));
}

Task<std::optional<TaskStore::Change>> TaskStore::change_task(std::string id, ChangeFn change) {
  auto guard = co_await impl_->lock.write();
  co_return impl_->change_locked(id, change);
}

std::optional<TaskStore::Change> TaskStore::change_task_blocking(const std::string& id,
                                                                 const ChangeFn& change) {
  auto guard = impl_->lock.write_blocking();
  return impl_->change_locked(id, change);
}

}  // namespace kv::task
