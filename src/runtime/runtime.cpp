/*
 * Runs two thread pools, each an asio io_context driven by named pthreads: one resumes coroutines,
 * the other takes work that blocks. Constructing a Runtime starts the threads at once and installs
 * it as the process-wide instance if none is set. Shutdown stops each pool's context before
 * joining its threads, so work still queued there is not run. Thread owns one pthread, and the new
 * thread records its own name before it calls its function.
 */
#include "runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "base/log.h"

namespace kv {

namespace {
std::atomic<Runtime*> g_current{nullptr};
thread_local std::string t_thread_name;
thread_local char t_thread_name_buf[64];

struct StartArgs {
  std::string name;
  std::function<void()> fn;
};

void* thread_entry(void* p) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(p));
  set_current_thread_name(args->name);
  args->fn();
  return nullptr;
}
}  // namespace

struct Runtime::Pool {
  asio::io_context ctx;
  // Keeps ctx.run() from returning while the queue is empty; declared before threads so that it
  // exists when the first one starts.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<Thread> threads;

  Pool(const char* name, unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads.emplace_back(name, 0, [this] { ctx.run(); });
  }
  void stop() {
    guard.reset();
    // Makes run() return after the handler it is in, leaving queued ones unrun; a long blocking
    // job therefore still delays the join.
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

Runtime::Runtime(RuntimeOptions options) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // With nothing requested, 1 hardware thread gives 2 workers and 4 blocking threads, 8 give 8 and
  // 8; a nonzero request is taken as is, even 1.
  unsigned workers = options.workers ? options.workers : std::max(2u, hw);
  unsigned blocking = options.blocking_threads ? options.blocking_threads : std::max(4u, hw);
  workers_ = std::make_unique<Pool>("runtime-worker", workers);
  blocking_ = std::make_unique<Pool>("blocking-worker", blocking);
  Runtime* expected = nullptr;
  g_current.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  // Clears the pointer only while it still names this object, so another runtime installed by
  // make_current stays.
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime& Runtime::current() {
  Runtime* r = g_current.load();
  if (!r) {
    std::fputs("kv::Runtime::current() called with no runtime\n", stderr);
    std::abort();
  }
  return *r;
}

bool Runtime::has_current() { return g_current.load() != nullptr; }

void Runtime::make_current() { g_current.store(this); }

asio::any_io_executor Runtime::executor() { return workers_->ctx.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() { return blocking_->ctx.get_executor(); }

void Runtime::spawn(Task<void> task, std::string_view name) {
  // The completion handler owns a copy of the name, as the caller's view may be gone when the task
  // ends.
  asio::co_spawn(executor(), std::move(task), [name = std::string(name)](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      KV_ERROR("kestrovale_lib::runtime", "[app][runtime] task_failed name={} error={}", name,
               log::cut(e.what()));
    } catch (...) {
      KV_ERROR("kestrovale_lib::runtime", "[app][runtime] task_failed name={} error=unknown", name);
    }
  });
}

void Runtime::post_blocking(std::function<void()> fn) { asio::post(blocking_->ctx, std::move(fn)); }

Task<void> Runtime::sleep_for(std::chrono::milliseconds duration) {
  // The timer uses the awaiting coroutine's executor, which need not belong to this runtime.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  workers_->stop();
  blocking_->stop();
}

void set_current_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  // Leaves room for the NUL: a 70-byte name keeps its first 63 bytes here, while t_thread_name
  // keeps all 70.
  std::size_t n = std::min(name.size(), sizeof t_thread_name_buf - 1);
  std::memcpy(t_thread_name_buf, name.data(), n);
  t_thread_name_buf[n] = '\0';
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string current_thread_name() { return t_thread_name; }

const char* current_thread_name_cstr() noexcept { return t_thread_name_buf; }

Thread::Thread(std::string name, std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes) pthread_attr_setstacksize(&attr, stack_bytes);
  auto* args = new StartArgs{std::move(name), std::move(fn)};
  pthread_t t;
  // pthread_create answers its error instead of setting errno.
  if (int rc = pthread_create(&t, &attr, thread_entry, args); rc != 0) {
    // No thread started, so args still belongs to this function; on success thread_entry frees it.
    delete args;
    pthread_attr_destroy(&attr);
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  pthread_attr_destroy(&attr);
  handle_ = static_cast<unsigned long>(t);
  started_ = true;
}

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // A thread already held is waited for before its handle is overwritten.
    join();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!started_) return;
  started_ = false;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

void Thread::detach() {
  if (!started_) return;
  started_ = false;
  pthread_detach(static_cast<pthread_t>(handle_));
}

}  // namespace kv
