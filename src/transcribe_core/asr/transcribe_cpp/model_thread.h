// The one thread a loaded speech-library model keeps for its life: its load,
// its session, every run and its release are called on it, whichever thread
// of the blocking pool asks. ggml computes with OpenMP, and libgomp keeps a
// team of spinning workers per calling thread: runs handed in from rotating
// pool threads would leave one team per thread competing for the same cores.
//
// The thread is named as the runtime names its pool threads (kThreadName), so
// that a crash inside ggml logs which thread it was.
//
//   ModelThread t;                       // starts the thread (std::system_error if it cannot)
//   int n = t.call([&] { return api.run(...); });   // blocks until done on the thread
//
// Threads: call() may be used from any thread but the model thread itself;
// calls are taken one at a time in their order. The owner must not destroy it
// while a call is in progress or may still start (the caller waits on its
// members): TranscribeCppRuntime destroys it under the registry lock, which
// every call on it holds. The destructor then joins the idle thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

#include "runtime/runtime.h"

namespace kv::transcribe_cpp {

class ModelThread {
 public:
  // At most 15 bytes: the system's thread list shows no more.
  static constexpr const char* kThreadName = "speech-model";

  ModelThread();
  ~ModelThread();
  ModelThread(const ModelThread&) = delete;
  ModelThread& operator=(const ModelThread&) = delete;

  // Runs `fn` on the model thread and returns its result; an exception it
  // throws is rethrown here.
  template <typename F>
  auto call(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      run([&] { fn(); });
    } else {
      std::optional<R> out;
      run([&] { out.emplace(fn()); });
      return std::move(*out);
    }
  }

 private:
  void run(const std::function<void()>& job);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr error_;
  bool done_ = false;
  bool stop_ = false;
  std::mutex callers_mu_;  // one call at a time
  kv::Thread thread_;
};

}  // namespace kv::transcribe_cpp
