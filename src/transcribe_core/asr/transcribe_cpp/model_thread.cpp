/*
 * Hands one job at a time from a calling thread to the model thread through job_ and done_, both
 * guarded by mu_. run publishes the job and blocks; loop executes it, stores an exception if there
 * is one, and wakes the caller.
 */
#include "transcribe_core/asr/transcribe_cpp/model_thread.h"

#include <exception>
#include <utility>

namespace kv::transcribe_cpp {

ModelThread::ModelThread() : thread_(kThreadName, 0, [this] { loop(); }) {}

ModelThread::~ModelThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ModelThread::run(const std::function<void()>& job) {
  std::lock_guard caller(callers_mu_);
  std::unique_lock lock(mu_);
  job_ = &job;
  done_ = false;
  error_ = nullptr;
  cv_.notify_all();
  cv_.wait(lock, [&] { return done_; });
  job_ = nullptr;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void ModelThread::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || (job_ && !done_); });
    if (job_ && !done_) {
      const std::function<void()>* job = job_;
      // The job runs unlocked; its pointer stays valid because run does not return before done_ is
      // set.
      lock.unlock();
      std::exception_ptr error;
      try {
        (*job)();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      error_ = error;
      done_ = true;
      cv_.notify_all();
      continue;
    }
    if (stop_) return;
  }
}

}  // namespace kv::transcribe_cpp
