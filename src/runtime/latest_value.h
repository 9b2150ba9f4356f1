// A channel that keeps only its newest value (decoding progress): the sender
// overwrites it from any thread and never waits; the one receiver, a task,
// waits for a value it has not seen yet and reads the newest.
//
//   auto [tx, rx] = kv::latest_value_channel<std::uint8_t>(0);   // 0 counts as seen
//   tx.send(42);                                   // false once rx is gone
//   while (co_await rx.changed()) use(rx.borrow_and_update());
//   // changed() is false once every sender is gone and nothing new is left
//
// Senders are copyable (each copy counts); the receiver is move-only and
// awaited by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/async_lock.h"

namespace kv {

namespace latest_value_detail {

template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  bool receiver = true;
  std::unique_ptr<detail::Waiter> waiter;  // the receiver's pending changed()

  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = std::move(waiter);
    lock.unlock();
    if (w) w->resume();
  }
};

}  // namespace latest_value_detail

template <class T>
class LatestValueSender {
 public:
  LatestValueSender() = default;
  explicit LatestValueSender(std::shared_ptr<latest_value_detail::State<T>> s) : s_(std::move(s)) {
    attach();
  }
  LatestValueSender(const LatestValueSender& o) : s_(o.s_) { attach(); }
  LatestValueSender(LatestValueSender&& o) noexcept : s_(std::move(o.s_)) {}
  LatestValueSender& operator=(LatestValueSender o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~LatestValueSender() { reset(); }

  // Replaces the value; false (and nothing kept) once the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    std::unique_lock lock(s_->mu);
    if (!s_->receiver) return false;
    s_->value = std::move(value);
    ++s_->version;
    s_->wake(lock);
    return true;
  }

  void reset() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    const bool last = --s_->senders == 0;
    if (last)
      s_->wake(lock);
    else
      lock.unlock();
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<latest_value_detail::State<T>> s_;
};

template <class T>
class LatestValueReceiver {
 public:
  explicit LatestValueReceiver(std::shared_ptr<latest_value_detail::State<T>> s)
      : s_(std::move(s)) {}
  LatestValueReceiver(LatestValueReceiver&&) noexcept = default;
  LatestValueReceiver& operator=(LatestValueReceiver&&) noexcept = default;
  ~LatestValueReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver = false;
  }

  // True once a value not seen yet is there; false when every sender is gone
  // and the newest value has been seen.
  Task<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_) co_return true;
        if (s_->senders == 0) co_return false;
      }
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) {
            using W = detail::HandlerWaiter<decltype(handler)>;
            std::unique_lock lock(s_->mu);
            if (s_->version != seen_ || s_->senders == 0) {
              lock.unlock();
              W(std::move(handler)).resume();
              return;
            }
            s_->waiter = std::make_unique<W>(std::move(handler));
          },
          asio::use_awaitable);
    }
  }

  // The newest value, which then counts as seen.
  T borrow_and_update() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }

 private:
  std::shared_ptr<latest_value_detail::State<T>> s_;
  std::uint64_t seen_ = 0;
};

// A new channel holding `initial`, which the receiver counts as seen.
template <class T>
std::pair<LatestValueSender<T>, LatestValueReceiver<T>> latest_value_channel(T initial) {
  auto s = std::make_shared<latest_value_detail::State<T>>(std::move(initial));
  return {LatestValueSender<T>(s), LatestValueReceiver<T>(s)};
}

}  // namespace kv
