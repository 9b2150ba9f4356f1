// The asynchronous runtime: an executor pool for asynchronous work (C++20
// coroutines on asio), a blocking pool for inference, decoding, hashing and file
// work, timers and named threads.
//
//   kv::Runtime rt;                                        // usually one per process
//   int n = rt.block_on(count_files(dir));                 // from a non-runtime thread
//   kv::Task<int> count_files(std::string dir) {
//     auto job = [dir] { return slow_count(dir); };   // named: see below
//     co_return co_await kv::spawn_blocking(std::move(job));
//   }
//
// GCC 12 mishandles some temporaries inside a co_await expression: a lambda
// temporary is destroyed twice, and an aggregate temporary passed as an
// argument is corrupted. Bind such values to a named local first.
//
// Work posted to the executor must never block for long: hand it to
// spawn_blocking. Exceptions escaping a detached task are logged, not rethrown.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <type_traits>
#include <vector>

#include "runtime/task.h"

namespace kv {

struct RuntimeOptions {
  unsigned workers = 0;           // 0: the hardware concurrency, at least 2
  unsigned blocking_threads = 0;  // 0: at least 4, or the hardware concurrency
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime installed for the process (the first one constructed, or the
  // one passed to make_current). Aborts when there is none.
  static Runtime& current();
  static bool has_current();
  void make_current();

  asio::any_io_executor executor();
  asio::any_io_executor blocking_executor();

  // Starts `task` detached on the executor.
  void spawn(Task<void> task, std::string_view name = "task");

  // Starts `task` and returns a future for its value.
  template <class T>
  std::future<T> spawn_future(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      return asio::co_spawn(executor(), std::move(task), asio::use_future);
    } else {
      // The value travels as an optional (asio's handler wants a default-constructible
      // type) and the handler sets it: a deferred std::async over asio's future
      // made GCC 12 read the value's destruction as a free of memory never allocated.
      auto promise = std::make_shared<std::promise<T>>();
      std::future<T> out = promise->get_future();
      asio::co_spawn(executor(), wrap_optional(std::move(task)),
                     [promise](std::exception_ptr e, std::optional<T> v) {
                       if (e)
                         promise->set_exception(e);
                       else
                         promise->set_value(std::move(*v));
                     });
      return out;
    }
  }

  // Runs `task` on the executor and waits for it. Never call it from a runtime
  // worker thread (it would block the worker the task may need).
  template <class T>
  T block_on(Task<T> task) {
    return spawn_future(std::move(task)).get();
  }

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine with its
  // result (or its exception).
  // (`fn` reaches the coroutines behind an interface: a coroutine frame holding a
  // lambda of a file's own, such as one made in an unnamed namespace, is a type
  // of this header with a member of no linkage, which GCC 12 warns about.)
  template <class F>
  auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    return run_blocking<R>(std::make_unique<BlockingFn<R, F>>(std::move(fn)));
  }

  // Runs `fn` on the blocking pool without waiting.
  void post_blocking(std::function<void()> fn);

  Task<void> sleep_for(std::chrono::milliseconds duration);

  // Stops accepting work and joins the threads; idempotent.
  void shutdown();

 private:
  template <class T>
  static Task<std::optional<T>> wrap_optional(Task<T> task) {
    // A named value, not the co_await's temporary: GCC 12 reads the freeing of
    // the temporary's members as a free of the coroutine frame.
    T value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
  }
  // One piece of blocking work, run once.
  template <class R>
  struct BlockingWork {
    virtual ~BlockingWork() = default;
    virtual R run() = 0;
  };
  template <class R, class F>
  struct BlockingFn final : BlockingWork<R> {
    explicit BlockingFn(F f) : fn(std::move(f)) {}
    R run() override { return fn(); }
    F fn;
  };
  template <class R>
  Task<R> run_blocking(std::unique_ptr<BlockingWork<R>> work) {
    if constexpr (std::is_void_v<R>) {
      co_await asio::co_spawn(blocking_executor(), run_void(std::move(work)), asio::use_awaitable);
    } else {
      auto r = co_await asio::co_spawn(blocking_executor(), run_value(std::move(work)),
                                       asio::use_awaitable);
      co_return std::move(*r);
    }
  }
  template <class R>
  static Task<std::optional<R>> run_value(std::unique_ptr<BlockingWork<R>> work) {
    co_return work->run();
  }
  static Task<void> run_void(std::unique_ptr<BlockingWork<void>> work) {
    work->run();
    co_return;
  }

  struct Pool;
  std::unique_ptr<Pool> workers_;
  std::unique_ptr<Pool> blocking_;
  bool stopped_ = false;
};

// Shorthands on Runtime::current().
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  return Runtime::current().spawn_blocking(std::move(fn));
}
inline void spawn(Task<void> task, std::string_view name = "task") {
  Runtime::current().spawn(std::move(task), name);
}
inline Task<void> sleep_for(std::chrono::milliseconds d) { return Runtime::current().sleep_for(d); }

// Named threads. Names show in the crash log and in the OS thread list
// (truncated to 15 bytes there).
void set_current_thread_name(std::string_view name);
std::string current_thread_name();  // "" when never named
// The same name as a NUL-terminated text owned by the thread (at most 63 bytes);
// reading it allocates nothing, so a fatal-signal handler may call it.
const char* current_thread_name_cstr() noexcept;

// A joinable thread with a name and an optional stack size. Joins on destruction.
class Thread {
 public:
  Thread() = default;
  // stack_bytes 0: the default stack size.
  Thread(std::string name, std::size_t stack_bytes, std::function<void()> fn);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();
  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

}  // namespace kv
