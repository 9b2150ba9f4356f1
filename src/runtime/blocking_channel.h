// Unbounded many-to-one channels whose receiver is a plain thread (capture,
// mixing, the recorder), not a task: it blocks in recv(), waits with a
// deadline, or polls and tells an empty channel from a closed one. Sending
// never blocks and never drops an item while the receiver exists; the receiver
// sees the items in order, then the end once every sender is gone. (A task
// awaits the runtime's channels instead.)
//
//   auto [tx, rx] = kv::blocking_channel<int>();
//   tx.send(1);                              // any thread; false only when rx is gone
//   std::optional<int> v = rx.recv();        // none: every sender gone, queue empty
//
// Senders are copyable (each copy counts); the receiver is move-only and used
// by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace kv {

namespace blocking_channel_detail {

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver = true;
};

}  // namespace blocking_channel_detail

enum class RecvStatus { Value, Empty, Timeout, Closed };

template <class T>
class BlockingSender {
 public:
  BlockingSender() = default;
  explicit BlockingSender(std::shared_ptr<blocking_channel_detail::State<T>> s) : s_(std::move(s)) {
    attach();
  }
  BlockingSender(const BlockingSender& o) : s_(o.s_) { attach(); }
  BlockingSender(BlockingSender&& o) noexcept : s_(std::move(o.s_)) {}
  BlockingSender& operator=(const BlockingSender& o) {
    if (this != &o) {
      reset();
      s_ = o.s_;
      attach();
    }
    return *this;
  }
  BlockingSender& operator=(BlockingSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~BlockingSender() { reset(); }

  // False (the item is dropped) when the receiver is gone.
  bool send(T item) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver) return false;
      s_->items.push_back(std::move(item));
    }
    s_->cv.notify_one();
    return true;
  }
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->receiver;
  }
  explicit operator bool() const { return s_ != nullptr; }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      --s_->senders;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<blocking_channel_detail::State<T>> s_;
};

template <class T>
class BlockingReceiver {
 public:
  BlockingReceiver() = default;
  explicit BlockingReceiver(std::shared_ptr<blocking_channel_detail::State<T>> s)
      : s_(std::move(s)) {}
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  BlockingReceiver(const BlockingReceiver&) = delete;
  BlockingReceiver& operator=(const BlockingReceiver&) = delete;
  ~BlockingReceiver() { close(); }

  // The next item; none once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop_locked();
  }

  // Value, Empty or Closed; never waits.
  RecvStatus try_recv(std::optional<T>& out) {
    std::lock_guard lock(s_->mu);
    if (!s_->items.empty()) {
      out = pop_locked();
      return RecvStatus::Value;
    }
    return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
  }

  // Value, Timeout or Closed.
  template <class Clock, class Duration>
  RecvStatus recv_until(std::optional<T>& out,
                        const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_until(lock, deadline, [&] { return !s_->items.empty() || s_->senders == 0; }))
      return RecvStatus::Timeout;
    if (s_->items.empty()) return RecvStatus::Closed;
    out = pop_locked();
    return RecvStatus::Value;
  }

  // Drops the queued items; later sends fail.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver = false;
      dropped.swap(s_->items);
    }
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::optional<T> pop_locked() {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    return v;
  }
  std::shared_ptr<blocking_channel_detail::State<T>> s_;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_channel() {
  auto s = std::make_shared<blocking_channel_detail::State<T>>();
  return {BlockingSender<T>(s), BlockingReceiver<T>(s)};
}

}  // namespace kv
