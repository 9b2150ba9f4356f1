// Waiting for a state in tests: polls a condition until it holds or a generous
// deadline passes (never a sleep followed by an assertion).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kv::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kv::testing
