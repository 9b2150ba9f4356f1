// A pool of at most `max_connections` SQLite connections. Each connection has a
// worker thread of its own, and every piece of work on a connection runs on
// that thread: the caller's coroutine hands the work over and is resumed when it
// is done. Callers that find every connection busy wait in arrival order, at
// most `acquire_timeout`.
//
//   kv::db::Pool pool = *kv::db::Pool::open(options);
//   DbResult<std::int64_t> n = co_await pool.run([](kv::db::Connection& c) {
//     return c.execute("UPDATE usage_stats SET count = count + 1 WHERE source = ?1", "file");
//   });
//
// A Pool is a shared handle: copies use the same connections. Connections are
// opened on demand (one at once by open()), and one idle longer than
// `idle_timeout` or older than `max_lifetime` is closed instead of handed out.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "db/connection.h"
#include "db/db_error.h"
#include "runtime/runtime.h"

namespace kv::db {

struct PoolOptions {
  ConnectionOptions connection;
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
};

namespace detail {
struct PoolCore;
struct Slot;
template <class T>
struct IsDbResult : std::false_type {};
template <class T>
struct IsDbResult<Result<T, DbError>> : std::true_type {};
}  // namespace detail

// One connection lent by the pool; given back when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  // Runs fn(Connection&) on the connection's worker thread and resumes with its
  // result. Exceptions thrown by fn reach the awaiter.
  template <class F>
  auto run(F fn) -> Task<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    std::exception_ptr ep;
    if constexpr (std::is_void_v<R>) {
      co_await run_job([&](Connection& c) {
        try {
          fn(c);
        } catch (...) {
          ep = std::current_exception();
        }
      });
      if (ep) std::rethrow_exception(ep);
    } else {
      std::optional<R> out;
      co_await run_job([&](Connection& c) {
        try {
          out.emplace(fn(c));
        } catch (...) {
          ep = std::current_exception();
        }
      });
      if (ep) std::rethrow_exception(ep);
      co_return std::move(*out);
    }
  }

  // The same, waiting on the calling thread (never a runtime worker).
  template <class F>
  auto run_blocking(F fn) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    std::exception_ptr ep;
    if constexpr (std::is_void_v<R>) {
      run_job_blocking([&](Connection& c) {
        try {
          fn(c);
        } catch (...) {
          ep = std::current_exception();
        }
      });
      if (ep) std::rethrow_exception(ep);
    } else {
      std::optional<R> out;
      run_job_blocking([&](Connection& c) {
        try {
          out.emplace(fn(c));
        } catch (...) {
          ep = std::current_exception();
        }
      });
      if (ep) std::rethrow_exception(ep);
      return std::move(*out);
    }
  }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<detail::PoolCore> core, detail::Slot* slot);
  Task<void> run_job(std::function<void(Connection&)> job);
  void run_job_blocking(std::function<void(Connection&)> job);

  std::shared_ptr<detail::PoolCore> core_;
  detail::Slot* slot_;
};

class Pool {
 public:
  // Opens the pool and its first connection (on that connection's thread).
  static DbResult<Pool> open(PoolOptions options);

  // Waits in arrival order for a connection, at most acquire_timeout.
  Task<DbResult<PooledConnection>> acquire();
  DbResult<PooledConnection> acquire_blocking();

  // Acquires a connection, runs fn(Connection&) -> DbResult<T> on its thread and
  // gives it back.
  template <class F>
  auto run(F fn) -> Task<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::IsDbResult<R>::value, "fn must return a DbResult");
    auto lease = co_await acquire();
    if (!lease) co_return std::move(lease).error();
    co_return co_await lease->run(std::move(fn));
  }
  template <class F>
  auto run_blocking(F fn) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::IsDbResult<R>::value, "fn must return a DbResult");
    auto lease = acquire_blocking();
    if (!lease) return std::move(lease).error();
    return lease->run_blocking(std::move(fn));
  }

  const PoolOptions& options() const;
  std::size_t open_connections() const;
  std::size_t idle_connections() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace kv::db
