// Channels between tasks and threads.
//
// A many-to-one channel: senders are copied freely and used from any thread;
// the one receiver awaits values in the order they were sent.
//
//   auto [tx, rx] = kv::unbounded_channel<Event>();
//   tx.send(Event{...});                                   // never waits; false once rx is gone
//   while (auto e = co_await rx.recv()) handle(*e);        // none: every sender gone, queue empty
//
// A bounded channel offers without waiting: try_send answers Full when the
// queue holds `capacity` values (the value is then dropped).
//
//   auto [tx, rx] = kv::bounded_channel<Event>(50);
//   if (tx.try_send(e) != kv::SendStatus::Sent) ...;
//
// A latest-value ("watch") channel keeps only the newest value; each receiver
// awaits the next value it has not seen yet, so a slow one skips to the newest.
//
//   auto [tx, rx] = kv::watch_channel<Progress>(Progress{});
//   tx.send(p);                                            // replaces the value
//   while (auto p = co_await rx.changed()) show(*p);       // none once the sender is gone
//
// recv() and changed() may be cancelled (asio's `||`, a cancellation slot): the
// co_await then throws operation_aborted. A value they already took when the
// race ended is lost with them, though: to race several sources, await their
// ready() and take with try_recv / get afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task.h"
#include "runtime/wait_queue.h"

namespace kv {

enum class SendStatus { Sent, Full, Closed };

template <class T>
class Receiver;
template <class T>
class Sender;
template <class T>
class BoundedSender;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  WaitQueue waits;  // the receiver, while it awaits; its mutex guards the rest
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiving = true;  // false once the receiver is gone or closed

  SendStatus offer(T&& value) {
    std::unique_ptr<Waiter> w;
    {
      std::lock_guard lock(waits.mutex());
      if (!receiving) return SendStatus::Closed;
      if (capacity && queue.size() >= capacity) return SendStatus::Full;
      queue.push_back(std::move(value));
      w = waits.take_one();
    }
    if (w) w->resume({});
    return SendStatus::Sent;
  }
  void add_sender() {
    std::lock_guard lock(waits.mutex());
    ++senders;
  }
  void drop_sender() {
    std::unique_ptr<Waiter> w;
    {
      std::lock_guard lock(waits.mutex());
      if (--senders == 0) w = waits.take_one();
    }
    if (w) w->resume({});
  }
};

// The copying and counting shared by both sender kinds.
template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept : state_(std::move(o.state_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~SenderBase() {
    if (state_) state_->drop_sender();
  }
  // True once the receiver is gone or closed: later values are refused.
  bool is_closed() const {
    std::lock_guard lock(state_->waits.mutex());
    return !state_->receiving;
  }
  // True while the receiver is suspended in recv() (for tests and diagnostics).
  bool receiver_waiting() const {
    std::lock_guard lock(state_->waits.mutex());
    return state_->waits.size() > 0;
  }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

// Sends never wait. Any thread.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // False when the receiver is gone or closed (the value is dropped).
  bool send(T value) { return this->state_->offer(std::move(value)) == SendStatus::Sent; }

 private:
  using detail::SenderBase<T>::SenderBase;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
};

template <class T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  // Full: the queue holds `capacity` values; Closed: the receiver is gone or
  // closed. The value is dropped unless Sent.
  SendStatus try_send(T value) { return this->state_->offer(std::move(value)); }

 private:
  using detail::SenderBase<T>::SenderBase;
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
};

// The single receiving end; one task awaits it at a time.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The oldest value; none once every sender is gone and the queue is empty
  // (values queued before close() are still received).
  Task<std::optional<T>> recv() {
    detail::ChannelState<T>& s = *state_;
    auto ready = [&s] { return !s.queue.empty() || s.senders == 0; };
    for (;;) {
      if (auto v = take()) co_return std::move(*v);
      co_await s.waits.wait(ready);
    }
  }

  // Waits until a value is queued or every sender is gone, and takes nothing:
  // a race of several sources (asio's `a || b`) waits on this and then takes
  // with try_recv in its own order, so the loser of the race loses no value.
  Task<void> ready() {
    detail::ChannelState<T>& s = *state_;
    auto is_ready = [&s] { return !s.queue.empty() || s.senders == 0; };
    co_await s.waits.wait(is_ready);
  }

  // The oldest value without waiting; none when the queue is empty.
  std::optional<T> try_recv() {
    auto v = take();
    return v ? std::move(*v) : std::nullopt;
  }

  // True once every sender is gone and nothing is left to receive.
  bool is_closed() const {
    std::lock_guard lock(state_->waits.mutex());
    return state_->queue.empty() && state_->senders == 0;
  }

  // Refuses later values; queued ones stay receivable.
  void close() {
    std::lock_guard lock(state_->waits.mutex());
    state_->receiving = false;
  }

  // Values queued right now.
  std::size_t size() const {
    std::lock_guard lock(state_->waits.mutex());
    return state_->queue.size();
  }

 private:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t capacity);

  // Some(value), Some(none) when every sender is gone, none when it must wait.
  // (Each answer is built in place: for a nested optional converted from
  // another, GCC 12 warns of a read before the value is set.)
  std::optional<std::optional<T>> take() {
    std::lock_guard lock(state_->waits.mutex());
    if (!state_->queue.empty()) {
      std::optional<std::optional<T>> v(std::in_place, std::in_place,
                                        std::move(state_->queue.front()));
      state_->queue.pop_front();
      return v;
    }
    if (state_->senders == 0) return std::optional<std::optional<T>>(std::in_place);
    return std::nullopt;
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->waits.mutex());
      state_->receiving = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

// `capacity` at least 1.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity ? capacity : 1);
  return {BoundedSender<T>(s), Receiver<T>(s)};
}

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  WaitQueue waits;  // its mutex guards the rest
  T value;
  std::uint64_t version = 0;
  bool sending = true;
  std::size_t receivers = 0;
};
}  // namespace detail

// The one sending end of a watch channel. Any thread.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes every waiting receiver; false when no receiver
  // is left (the value is kept all the same, for later subscribers).
  bool send(T value) {
    detail::WaitQueue::Waiters w;
    bool any = false;
    {
      std::lock_guard lock(state_->waits.mutex());
      state_->value = std::move(value);
      ++state_->version;
      any = state_->receivers > 0;
      w = state_->waits.take_all();
    }
    detail::resume_all(w);
    return any;
  }

  T current() const {
    std::lock_guard lock(state_->waits.mutex());
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);

  void release() {
    if (!state_) return;
    detail::WaitQueue::Waiters w;
    {
      std::lock_guard lock(state_->waits.mutex());
      state_->sending = false;
      w = state_->waits.take_all();
    }
    detail::resume_all(w);
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// Copies are independent receivers, each with what it has seen.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->waits.mutex());
    --state_->receivers;
  }

  // The current value, which counts as seen.
  T get() {
    std::lock_guard lock(state_->waits.mutex());
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value was sent since this receiver last saw one.
  bool has_changed() const {
    std::lock_guard lock(state_->waits.mutex());
    return state_->version != seen_;
  }

  // True once the sender is gone and every value has been seen.
  bool is_closed() const {
    std::lock_guard lock(state_->waits.mutex());
    return state_->version == seen_ && !state_->sending;
  }

  // Waits until a value not seen yet was sent or the sender is gone, and marks
  // nothing seen (the readiness form of changed(), for races: see
  // Receiver::ready()).
  Task<void> ready() {
    detail::WatchState<T>& s = *state_;
    auto is_ready = [&s, this] { return s.version != seen_ || !s.sending; };
    co_await s.waits.wait(is_ready);
  }

  // The newest value not seen yet; none once the sender is gone and every
  // value has been seen.
  Task<std::optional<T>> changed() {
    detail::WatchState<T>& s = *state_;
    auto ready = [&s, this] { return s.version != seen_ || !s.sending; };
    for (;;) {
      {
        std::lock_guard lock(s.waits.mutex());
        if (s.version != seen_) {
          seen_ = s.version;
          co_return std::optional<T>(s.value);
        }
        if (!s.sending) co_return std::nullopt;
      }
      co_await s.waits.wait(ready);
    }
  }

 private:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->waits.mutex());
    ++state_->receivers;
  }
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t seen;
  {
    std::lock_guard lock(state_->waits.mutex());
    seen = state_->version;
  }
  return WatchReceiver<T>(state_, seen);
}

// The receiver starts having seen `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace kv
