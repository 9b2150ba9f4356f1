/*
 * Shares a bounded set of SQLite connections among coroutines and blocking callers, giving each
 * connection a worker thread on which it is opened, used, reset and closed. An acquire takes an
 * idle slot, or a permit to open a new one, or queues until a release or a failed opening passes
 * something on. The queue, the idle list and the counts are guarded by one mutex in PoolCore,
 * while resuming waiters, opening and closing happen after it is unlocked. A lease returns its
 * slot when destroyed and shares ownership of the core, so the core outlives its leases.
 */
#include "db/pool.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "runtime/async_lock.h"

namespace kv::db {

namespace detail {

namespace {
using Clock = std::chrono::steady_clock;

// A thread that runs the jobs of one connection in the order they were posted.
class Worker {
 public:
  explicit Worker(std::string name) : thread_(std::move(name), 0, [this] { loop(); }) {}
  ~Worker() { stop(); }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Jobs already queued still run before the join. It must not be called from a job on this
  // worker, since a thread cannot join itself. A repeated call returns at once.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        // The predicate covers a notify sent before this thread began to wait, as well as spurious
        // wakeups.
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping and drained
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Declared last so that the mutex, condition variable, queue and flag are constructed before the
  // thread starts using them in loop().
  Thread thread_;
};

// Resumes the awaiting coroutine once `job` has run on `worker`.
Task<void> run_on(Worker& worker, std::function<void()> job) {
  // A named local, not a temporary inside the co_await: GCC 12 destroys such
  // temporaries twice, and this one owns `job`.
  auto initiation = [&worker, job = std::move(job)](auto handler) mutable {
    using H = decltype(handler);
    // std::function needs a copyable target and the completion handler can only be moved, so the
    // job holds it through a shared pointer.
    auto h = std::make_shared<H>(std::move(handler));
    worker.post([h, job = std::move(job)] {
      job();
      // The coroutine continues on its own executor, not on the worker thread. Posting after job()
      // returns means that whatever the job wrote is there when the co_await ends.
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, std::move(*h));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation,
                                                                       asio::use_awaitable);
}

// Capturing by reference works because the caller stays here until the job is done. Calling it
// from a job on the same worker would deadlock: the new job could not start before the waiting one
// ended.
void run_on_blocking(Worker& worker, const std::function<void()>& job) {
  std::promise<void> done;
  worker.post([&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

struct BlockingWaiter final : kv::detail::Waiter {
  std::promise<void> p;
  void resume(std::error_code) override { p.set_value(); }
};
}  // namespace

// Destroying a slot directly would destroy conn on the destroying thread, which is why
// close_slot() first resets it on the worker. A slot whose opening failed has a null conn and
// needs just worker.stop().
struct Slot {
  explicit Slot(unsigned id) : worker("sqlite-worker-" + std::to_string(id)) {}
  Worker worker;
  std::unique_ptr<Connection> conn;
  Clock::time_point created = Clock::now();
  Clock::time_point last_used = Clock::now();
};

// One acquire call's place in the pool. A grant sets either slot or permit; a timeout sets
// neither. done changes under the pool's mutex, and whichever of grant and timeout sets it first
// wins. Blocking callers have no timer.
struct WaitEntry {
  std::unique_ptr<kv::detail::Waiter> waiter;
  std::shared_ptr<asio::steady_timer> timer;
  Slot* slot = nullptr;
  bool permit = false;  // may open a new connection
  bool done = false;
  bool timed_out = false;
};

struct PoolCore : std::enable_shared_from_this<PoolCore> {
  explicit PoolCore(PoolOptions o) : options(std::move(o)) {}
  ~PoolCore() {
    for (auto& s : slots) close_slot(std::move(s));
  }

  // Blocks until the connection is closed and the thread joined, so it must run neither on the
  // slot's own worker nor with the mutex held.
  static void close_slot(std::unique_ptr<Slot> slot) {
    run_on_blocking(slot->worker, [&] { slot->conn.reset(); });
    slot->worker.stop();
  }

  // Both limits are strict, so a connection idle for exactly idle_timeout is kept.
  bool expired_locked(const Slot& s, Clock::time_point now) const {
    return now - s.last_used > options.idle_timeout || now - s.created > options.max_lifetime;
  }

  // Takes expired idle connections out of the pool; the caller closes them
  // after unlocking.
  void cull_locked(std::vector<std::unique_ptr<Slot>>& doomed) {
    auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (!expired_locked(**it, now)) {
        ++it;
        continue;
      }
      Slot* s = *it;
      it = idle.erase(it);
      for (auto sit = slots.begin(); sit != slots.end(); ++sit) {
        if (sit->get() == s) {
          doomed.push_back(std::move(*sit));
          slots.erase(sit);
          break;
        }
      }
    }
  }

  // Idle slots come first, and the one returned longest ago is taken. Otherwise a permit is given
  // while open plus opening connections stay below the limit: with a limit of 4, three open and
  // one opening leave no room. The permit stays counted in opening until adopt() or
  // permit_failed() gives it up.
  bool take_locked(WaitEntry& e) {
    if (!idle.empty()) {
      e.slot = idle.front();
      idle.pop_front();
      return true;
    }
    if (slots.size() + opening < options.max_connections) {
      ++opening;
      e.permit = true;
      return true;
    }
    return false;
  }

  // Hands free connections (or the right to open one) to waiters in order.
  void dispatch_locked(std::vector<std::shared_ptr<WaitEntry>>& ready) {
    while (!waiters.empty()) {
      auto& front = waiters.front();
      if (!take_locked(*front)) break;
      // Set while the mutex is still held, so a timeout that fires before wake() finds the entry
      // settled and leaves it alone.
      front->done = true;
      ready.push_back(std::move(front));
      waiters.pop_front();
    }
  }

  static void wake(std::vector<std::shared_ptr<WaitEntry>>& ready) {
    for (auto& e : ready) {
      if (e->timer) e->timer->cancel();
      e->waiter->resume({});
    }
  }

  // Cancelling a timer cannot recall a handler that is already due, so this can run after a grant;
  // done tells the two cases apart.
  void on_timeout(const std::shared_ptr<WaitEntry>& e) {
    std::unique_lock lock(mu);
    if (e->done) return;
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->get() == e.get()) {
        waiters.erase(it);
        break;
      }
    }
    e->done = true;
    e->timed_out = true;
    lock.unlock();
    e->waiter->resume({});
  }

  // Does not wait for the reset. It is queued before the slot becomes available, and the worker
  // runs jobs in order, so the next borrower's jobs come after it.
  void release(Slot* slot) {
    // Whatever the caller left open is rolled back before anyone else runs on it.
    slot->worker.post([slot] { slot->conn->reset_state(); });
    std::vector<std::shared_ptr<WaitEntry>> ready;
    {
      std::lock_guard lock(mu);
      slot->last_used = Clock::now();
      idle.push_back(slot);
      dispatch_locked(ready);
    }
    wake(ready);
  }

  // A permit that could not be used goes to the next waiter.
  void permit_failed() {
    std::vector<std::shared_ptr<WaitEntry>> ready;
    {
      std::lock_guard lock(mu);
      // Giving up the count makes room again, and dispatch_locked() may hand that room on at once:
      // with one caller waiting, opening goes from 1 to 0 and back to 1.
      --opening;
      dispatch_locked(ready);
    }
    wake(ready);
  }

  // Both counts change under one lock, so their sum stays the same (3 open and 1 opening become 4
  // and 0) and no other caller sees a free place in between. The slot is not put on the idle list:
  // it belongs to the caller.
  Slot* adopt(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    --opening;
    Slot* s = slot.get();
    slots.push_back(std::move(slot));
    return s;
  }

  PoolOptions options;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Slot>> slots;
  std::deque<Slot*> idle;
  std::size_t opening = 0;
  std::deque<std::shared_ptr<WaitEntry>> waiters;
  unsigned next_id = 0;
};

}  // namespace detail

using detail::PoolCore;
using detail::Slot;
using detail::WaitEntry;

// --- PooledConnection --------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<PoolCore> core, Slot* slot)
    : core_(std::move(core)), slot_(slot) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : core_(std::move(other.core_)), slot_(other.slot_) {
  // Leaves one owner, so the slot is released once. The run functions dereference slot_ and must
  // not be called on a moved-from lease.
  other.slot_ = nullptr;
}

PooledConnection::~PooledConnection() {
  if (slot_) core_->release(slot_);
}

Task<void> PooledConnection::run_job(std::function<void(Connection&)> job) {
  Slot* s = slot_;
  // Capturing job by reference works because this coroutine's frame, which holds it, stays
  // suspended until the worker has run it.
  co_await detail::run_on(s->worker, [s, &job] { job(*s->conn); });
}

void PooledConnection::run_job_blocking(std::function<void(Connection&)> job) {
  Slot* s = slot_;
  detail::run_on_blocking(s->worker, [s, &job] { job(*s->conn); });
}

// --- Pool --------------------------------------------------------------------

namespace {
std::unique_ptr<Slot> new_slot(PoolCore& core) {
  unsigned id;
  {
    std::lock_guard lock(core.mu);
    id = core.next_id++;
  }
  return std::make_unique<Slot>(id);
}

DbError timeout_error() {
  return layer_error("pool timed out while waiting for an open connection");
}
}  // namespace

DbResult<Pool> Pool::open(PoolOptions options) {
  if (options.max_connections == 0) return layer_error("the pool needs at least one connection");
  auto core = std::make_shared<PoolCore>(std::move(options));
  // The first connection is opened now so that a file that cannot be opened
  // fails here.
  {
    std::lock_guard lock(core->mu);
    // Takes a permit by hand. Both adopt() and permit_failed() decrement this unsigned count,
    // which would wrap around from 0 without it.
    ++core->opening;
  }
  auto slot = new_slot(*core);
  std::optional<DbError> err;
  detail::run_on_blocking(slot->worker, [&] {
    auto c = Connection::open(core->options.connection);
    if (c)
      slot->conn = std::move(*c);
    else
      err = std::move(c).error();
  });
  if (err) {
    core->permit_failed();
    slot->worker.stop();
    return *err;
  }
  Slot* s = core->adopt(std::move(slot));
  {
    std::lock_guard lock(core->mu);
    s->last_used = detail::Clock::now();
    core->idle.push_back(s);
  }
  return Pool(std::move(core));
}

Task<DbResult<PooledConnection>> Pool::acquire() {
  auto core = core_;
  auto entry = std::make_shared<WaitEntry>();
  auto ex = co_await asio::this_coro::executor;
  // A named local: GCC 12 destroys a lambda temporary inside co_await twice.
  auto initiation = [&](auto handler) {
    using H = decltype(handler);
    std::vector<std::unique_ptr<Slot>> doomed;
    bool immediate = false;
    {
      std::lock_guard lock(core->mu);
      core->cull_locked(doomed);
      // A newcomer queues behind existing waiters even if something is free, which keeps the order
      // first come, first served. Expired slots were culled just above, so none is taken here and
      // their places count as free.
      if (core->waiters.empty() && core->take_locked(*entry)) {
        entry->done = true;
        immediate = true;
      } else {
        entry->waiter = std::make_unique<kv::detail::HandlerWaiter<H>>(std::move(handler));
        entry->timer = std::make_shared<asio::steady_timer>(ex, core->options.acquire_timeout);
        core->waiters.push_back(entry);
        // The entry owns the timer, so a strong reference in the timer's handler would form a
        // cycle that lasts until the wait ends.
        std::weak_ptr<WaitEntry> weak = entry;
        entry->timer->async_wait([core, weak](const std::error_code& ec) {
          if (ec) return;
          if (auto e = weak.lock()) core->on_timeout(e);
        });
      }
    }
    for (auto& d : doomed) PoolCore::close_slot(std::move(d));
    // The handler is still here because only the queued branch moves it away.
    if (immediate) kv::detail::HandlerWaiter<H>(std::move(handler)).resume({});
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      initiation, asio::use_awaitable);

  if (entry->timed_out) co_return timeout_error();
  if (entry->slot) co_return PooledConnection(core, entry->slot);

  // A permit: open a new connection on a thread of its own.
  auto slot = new_slot(*core);
  std::optional<DbError> err;
  Slot* raw = slot.get();
  // A named local, moved in: no temporary of the co_await expression owns it.
  std::function<void()> open = [&] {
    auto c = Connection::open(core->options.connection);
    if (c)
      raw->conn = std::move(*c);
    else
      err = std::move(c).error();
  };
  co_await detail::run_on(raw->worker, std::move(open));
  if (err) {
    slot->worker.stop();
    // Without this the permit would stay counted, and the pool would have one place fewer from
    // then on.
    core->permit_failed();
    co_return *err;
  }
  co_return PooledConnection(core, core->adopt(std::move(slot)));
}

// Follows the same steps as acquire() but holds up the calling thread, with wait_for() in place of
// the timer.
DbResult<PooledConnection> Pool::acquire_blocking() {
  auto core = core_;
  auto entry = std::make_shared<WaitEntry>();
  std::future<void> granted;
  std::vector<std::unique_ptr<Slot>> doomed;
  bool immediate = false;
  {
    std::lock_guard lock(core->mu);
    core->cull_locked(doomed);
    if (core->waiters.empty() && core->take_locked(*entry)) {
      entry->done = true;
      immediate = true;
    } else {
      auto w = std::make_unique<detail::BlockingWaiter>();
      granted = w->p.get_future();
      entry->waiter = std::move(w);
      core->waiters.push_back(entry);
    }
  }
  for (auto& d : doomed) PoolCore::close_slot(std::move(d));
  if (!immediate) {
    if (granted.wait_for(core->options.acquire_timeout) != std::future_status::ready) {
      std::unique_lock lock(core->mu);
      // A grant may arrive between the end of the wait and this lock. The entry is then done and
      // already holds a slot or permit, so it is used instead of reporting a timeout.
      if (!entry->done) {
        for (auto it = core->waiters.begin(); it != core->waiters.end(); ++it) {
          if (it->get() == entry.get()) {
            core->waiters.erase(it);
            break;
          }
        }
        entry->done = true;
        return timeout_error();
      }
    }
    // Returns at once in the usual case. After a late grant it waits for wake(), which fulfils the
    // promise only after the granting thread has unlocked.
    granted.wait();
  }
  if (entry->slot) return PooledConnection(core, entry->slot);

  auto slot = new_slot(*core);
  std::optional<DbError> err;
  Slot* raw = slot.get();
  detail::run_on_blocking(raw->worker, [&] {
    auto c = Connection::open(core->options.connection);
    if (c)
      raw->conn = std::move(*c);
    else
      err = std::move(c).error();
  });
  if (err) {
    slot->worker.stop();
    core->permit_failed();
    return *err;
  }
  return PooledConnection(core, core->adopt(std::move(slot)));
}

const PoolOptions& Pool::options() const { return core_->options; }

// Counts leased and idle connections, but not those still being opened.
std::size_t Pool::open_connections() const {
  std::lock_guard lock(core_->mu);
  return core_->slots.size();
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lock(core_->mu);
  return core_->idle.size();
}

std::size_t Pool::waiting() const {
  std::lock_guard lock(core_->mu);
  return core_->waiters.size();
}

}  // namespace kv::db
