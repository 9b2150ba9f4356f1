// A start-at-login service for tests: an in-memory flag, with failures and a
// system that ignores enabling on request.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/autostart.h"

namespace kv::testing {

class FakeAutostart final : public platform::Autostart {
 public:
  Result<bool, std::string> is_enabled() override {
    std::lock_guard lock(mu_);
    ++reads;
    if (read_error) return Err(*read_error);
    return enabled;
  }
  Result<void, std::string> enable() override {
    std::lock_guard lock(mu_);
    if (enable_error) return Err(*enable_error);
    if (!ignore_enable) enabled = true;
    return {};
  }
  Result<void, std::string> disable() override {
    std::lock_guard lock(mu_);
    if (disable_error) return Err(*disable_error);
    enabled = false;
    return {};
  }

  // Set before use, or under your own synchronisation.
  bool enabled = false;
  bool ignore_enable = false;
  std::optional<std::string> read_error, enable_error, disable_error;
  int reads = 0;

 private:
  std::mutex mu_;
};

}  // namespace kv::testing
