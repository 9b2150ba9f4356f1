// Runs one job on the model root on the blocking pool while holding the
// repository permit, which the job gives back when it ends, whatever the
// outcome. A job that throws (a fault that is not a ModelError) becomes
// OperationFailed with the exception's text.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "base/result.h"
#include "model/model_error.h"
#include "runtime/async_lock.h"
#include "runtime/runtime.h"

namespace kv::model {

template <class T, class F>
Task<Result<T>> run_repository_job(AsyncMutex::Guard permit, F fn) {
  auto held = std::make_shared<AsyncMutex::Guard>(std::move(permit));
  auto job = [held, fn = std::move(fn)]() mutable -> Result<T> {
    auto release = std::move(held);
    return fn();
  };
  std::string failure;
  try {
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "repository job failed";
  }
  co_return model_operation_failed(std::move(failure));
}

}  // namespace kv::model
