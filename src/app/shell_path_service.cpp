/*
 * Answers the core's file questions by forwarding each to a scope or a set of save targets that
 * the shell may attach and detach at run time. The mutex is held through the forwarded call and
 * not just the pointer read, which is what makes a detach wait for a call in progress.
 */
#include "app/shell_path_service.h"

#include <fmt/core.h>

namespace kv::app {

Result<std::filesystem::path> ShellPathService::app_data_dir() const {
  if (data_dir_.empty()) return plain_error("unknown path");
  return data_dir_;
}

Result<std::filesystem::path> ShellPathService::allow_file(const std::filesystem::path& file) {
  std::lock_guard lock(mu_);
  return (attached_ ? *attached_ : own_).admit_file(file);
}

void ShellPathService::attach_scope(PathScope* scope) {
  std::lock_guard lock(mu_);
  attached_ = scope;
}

PathScope& ShellPathService::scope() {
  std::lock_guard lock(mu_);
  // The lock covers only the choice of scope. The returned reference is used without it, so the
  // caller must not keep it past a detach.
  return attached_ ? *attached_ : own_;
}

void ShellPathService::attach_save_targets(const SaveTargets* targets) {
  std::lock_guard lock(mu_);
  save_targets_ = targets;
}

Result<std::filesystem::path> ShellPathService::save_target(std::string_view raw) {
  std::lock_guard lock(mu_);
  if (!save_targets_) return plain_error(fmt::format("forbidden path: {}", raw));
  return save_targets_->chosen_save_target(raw);
}

}  // namespace kv::app
