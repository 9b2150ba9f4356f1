// Where coroutines wait for a state held by a lock of our own (the asynchronous
// locks and the channels build on it). A waiter is resumed on its own executor,
// never inline in the thread that wakes it, and an awaiting operation that is
// cancelled (for example the loser of asio's `a || b`) is resumed at once with
// operation_aborted (its co_await throws) and leaves no trace in the queue.
//
//   std::unique_lock lock(queue.mutex()); state = ...; auto w = queue.take_all(); lock.unlock();
//   for (auto& x : w) x->resume({});                          // the waking side
//   co_await queue.wait(is_ready);                            // the waiting side
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/task.h"

namespace kv::detail {

// A suspended operation, type-erased.
struct Waiter {
  virtual ~Waiter() = default;
  // Resumes the operation on its executor; `ec` set: the co_await throws it.
  virtual void resume(std::error_code ec) = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h) : handler_(std::move(h)) {}
  void resume(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
};

class WaitQueue {
 public:
  using Waiters = std::vector<std::unique_ptr<Waiter>>;

  WaitQueue() : impl_(std::make_shared<Impl>()) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // The lock that guards the waited-for state.
  std::mutex& mutex() { return impl_->mu; }

  // Suspends until a waker takes this waiter; with `ready()` (called under
  // mutex()) already true it resumes at once. Bind `ready` to a named local
  // before the co_await: GCC 12 destroys a lambda temporary inside a co_await
  // expression twice.
  template <class Ready>
  Task<void> wait(Ready ready) {
    auto initiation = [impl = impl_, &ready](auto handler) {
      using H = decltype(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::unique_lock lock(impl->mu);
      if (ready()) {
        lock.unlock();
        HandlerWaiter<H>(std::move(handler)).resume({});
        return;
      }
      const std::uint64_t id = ++impl->next_id;
      impl->waiters.emplace_back(id, std::make_unique<HandlerWaiter<H>>(std::move(handler)));
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Impl>(impl), id](asio::cancellation_type) {
          if (auto owner = weak.lock()) {
            if (auto w = owner->take(id)) w->resume(asio::error::operation_aborted);
          }
        });
      }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        initiation, asio::use_awaitable);
  }

  // With mutex() held: the waiters to resume once it is released.
  std::unique_ptr<Waiter> take_one() {
    if (impl_->waiters.empty()) return nullptr;
    auto w = std::move(impl_->waiters.front().second);
    impl_->waiters.pop_front();
    return w;
  }
  Waiters take_all() {
    Waiters out;
    out.reserve(impl_->waiters.size());
    for (auto& [id, w] : impl_->waiters) out.push_back(std::move(w));
    impl_->waiters.clear();
    return out;
  }
  // With mutex() held: operations waiting right now.
  std::size_t size() const { return impl_->waiters.size(); }

 private:
  struct Impl {
    std::mutex mu;
    std::deque<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters;
    std::uint64_t next_id = 0;

    std::unique_ptr<Waiter> take(std::uint64_t id) {
      std::lock_guard lock(mu);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->first != id) continue;
        auto w = std::move(it->second);
        waiters.erase(it);
        return w;
      }
      return nullptr;  // already woken
    }
  };
  std::shared_ptr<Impl> impl_;
};

inline void resume_all(WaitQueue::Waiters& waiters) {
  for (auto& w : waiters) w->resume({});
}

}  // namespace kv::detail
