// Locks for asynchronous work: waiting suspends the coroutine instead of
// blocking a runtime worker. Waiters are served in arrival order; a waiting
// writer holds back the readers that arrive after it.
//
//   kv::AsyncMutex mu;
//   Task<void> f() { auto guard = co_await mu.lock(); /* ... */ }
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.h"
#include "runtime/wait_queue.h"

namespace kv {

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(o.l_) { o.l_ = nullptr; }
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (l_) l_->unlock_shared();
    }

   private:
    AsyncRwLock* l_;
  };
  class WriteGuard {
   public:
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(o.l_) { o.l_ = nullptr; }
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (l_) l_->unlock();
    }

   private:
    AsyncRwLock* l_;
  };

  Task<ReadGuard> read() {
    co_await acquire(false);
    co_return ReadGuard(this);
  }
  Task<WriteGuard> write() {
    co_await acquire(true);
    co_return WriteGuard(this);
  }

  // The write side without waiting: none when the lock is held or callers are
  // queued for it (so a try never overtakes a waiting caller).
  std::optional<WriteGuard> try_write() {
    std::lock_guard lock(mu_);
    if (!try_grant_locked(true)) return std::nullopt;
    return std::optional<WriteGuard>(std::in_place, this);
  }

  // Callers queued for the lock right now.
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Blocking forms for threads outside the runtime (setup, blocking pool).
  ReadGuard read_blocking() {
    acquire_blocking(false);
    return ReadGuard(this);
  }
  WriteGuard write_blocking() {
    acquire_blocking(true);
    return WriteGuard(this);
  }

 private:
  struct Entry {
    bool writer;
    std::unique_ptr<detail::Waiter> waiter;
  };

  bool try_grant_locked(bool writer) {
    if (!queue_.empty()) return false;
    if (writer) {
      if (writer_ || readers_ > 0) return false;
      writer_ = true;
    } else {
      if (writer_) return false;
      ++readers_;
    }
    return true;
  }

  Task<void> acquire(bool writer) {
    // A named local: GCC 12 destroys a lambda temporary inside co_await twice.
    auto initiation = [this, writer](auto handler) {
      std::unique_lock lock(mu_);
      if (try_grant_locked(writer)) {
        lock.unlock();
        detail::HandlerWaiter<decltype(handler)>(std::move(handler)).resume({});
        return;
      }
      queue_.push_back(
          {writer, std::make_unique<detail::HandlerWaiter<decltype(handler)>>(std::move(handler))});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        initiation, asio::use_awaitable);
  }

  struct BlockingWaiter final : detail::Waiter {
    std::promise<void> p;
    void resume(std::error_code) override { p.set_value(); }
  };

  void acquire_blocking(bool writer) {
    auto w = std::make_unique<BlockingWaiter>();
    auto f = w->p.get_future();
    {
      std::lock_guard lock(mu_);
      if (try_grant_locked(writer)) return;
      queue_.push_back({writer, std::move(w)});
    }
    f.wait();
  }

  void unlock_shared() {
    std::unique_lock lock(mu_);
    --readers_;
    wake_locked(lock);
  }
  void unlock() {
    std::unique_lock lock(mu_);
    writer_ = false;
    wake_locked(lock);
  }

  void wake_locked(std::unique_lock<std::mutex>& lock) {
    std::vector<std::unique_ptr<detail::Waiter>> ready;
    while (!queue_.empty()) {
      auto& front = queue_.front();
      if (front.writer) {
        if (writer_ || readers_ > 0) break;
        writer_ = true;
        ready.push_back(std::move(front.waiter));
        queue_.pop_front();
        break;
      }
      if (writer_) break;
      ++readers_;
      ready.push_back(std::move(front.waiter));
      queue_.pop_front();
    }
    lock.unlock();
    for (auto& w : ready) w->resume({});
  }

  std::mutex mu_;
  std::deque<Entry> queue_;
  int readers_ = 0;
  bool writer_ = false;
};

// An exclusive lock for asynchronous work: a write-only AsyncRwLock.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::WriteGuard;
  Task<Guard> lock() { return lock_.write(); }
  Guard lock_blocking() { return lock_.write_blocking(); }
  // Callers queued for the lock right now (tests wait for a state with it).
  std::size_t waiting() { return lock_.waiting(); }

  // Never waits: none when the mutex is held or callers are queued for it.
  std::optional<Guard> try_lock() { return lock_.try_write(); }

 private:
  AsyncRwLock lock_;
};

}  // namespace kv
