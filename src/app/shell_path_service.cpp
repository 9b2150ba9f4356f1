#include "app/shell_path_service.h"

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
  return attached_ ? *attached_ : own_;
}

}  // namespace kv::app
