// An in-memory credential store for command tests, with scripted failures.
//
//   kv::testing::MemoryCredentialStore store;
//   store.fail(MemoryCredentialStore::Op::Set, {CredentialError::Kind::Unavailable, "no bus"});
//   auto s = store.set("svc", "acc", "key");       // fails once, as scripted
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store.h"

namespace kv::testing {

class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  using CredentialError = platform::CredentialError;
  enum class Op { Get, Set, Remove };

  Result<std::optional<std::string>, CredentialError> get(std::string_view service,
                                                          std::string_view account) override {
    std::lock_guard lock(mu_);
    record("get", service, account);
    if (auto e = scripted(Op::Get)) return Err(std::move(*e));
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void, CredentialError> set(std::string_view service, std::string_view account,
                                    std::string_view secret) override {
    std::lock_guard lock(mu_);
    record("set", service, account);
    if (auto e = scripted(Op::Set)) return Err(std::move(*e));
    items_[key(service, account)] = std::string(secret);
    return {};
  }
  Result<void, CredentialError> remove(std::string_view service,
                                       std::string_view account) override {
    std::lock_guard lock(mu_);
    record("remove", service, account);
    if (auto e = scripted(Op::Remove)) return Err(std::move(*e));
    items_.erase(key(service, account));
    return {};
  }

  // The next `times` calls of `op` fail with `error` (times < 0: every call).
  void fail(Op op, CredentialError error, int times = 1) {
    fail_after(op, 0, std::move(error), times);
  }
  // The same after `skip` further calls of `op` have passed (a rollback's
  // second write failing after the first went through).
  void fail_after(Op op, int skip, CredentialError error, int times = 1) {
    std::lock_guard lock(mu_);
    failures_.push_back({op, std::move(error), times, skip});
  }
  // What is stored, bypassing scripted failures; none when absent.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key(service, account));
    return it == items_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Every call so far, as "get <service> <account>" (secrets are never recorded).
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  struct Failure {
    Op op;
    CredentialError error;
    int times;
    int skip = 0;
  };
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  void record(const char* what, std::string_view s, std::string_view a) {
    calls_.push_back(std::string(what) + " " + std::string(s) + " " + std::string(a));
  }
  std::optional<CredentialError> scripted(Op op) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->op != op) continue;
      if (it->skip > 0) {
        --it->skip;
        return std::nullopt;
      }
      CredentialError e = it->error;
      if (it->times > 0 && --it->times == 0) failures_.erase(it);
      return e;
    }
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::deque<Failure> failures_;
  std::vector<std::string> calls_;
};

}  // namespace kv::testing
