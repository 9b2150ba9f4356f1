/*
 * Supplies the shell's setup with what it needs from the system: the executable's path, the ONNX
 * runtime and the data folder. Failures come back as error results with a readable message.
 */
#include "desktop/shell_setup_platform.h"

#include <fmt/core.h>

#include "base/log.h"
#include "base/paths.h"
#include "transcribe_core/onnx/onnx_runtime.h"

namespace kv::platform {
namespace fs = std::filesystem;

Result<fs::path> ShellSetupPlatform::executable_path() {
  // A path already set in exe_ wins over the running process's own.
  if (!exe_.empty()) return exe_;
  std::error_code ec;
  // The error_code overload keeps a failed read from throwing.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return plain_error(fmt::format("cannot resolve the executable: {}", ec.message()));
  return p;
}

Status ShellSetupPlatform::init_onnx_runtime(const fs::path& library) {
  auto env = onnx::load_and_install_runtime(library);
  if (!env) return plain_error(env.error().message);
  return {};
}

bool ShellSetupPlatform::onnx_runtime_was_preinitialized() {
  return onnx::installed_runtime() != nullptr;
}

Result<fs::path> user_app_data_dir() {
  auto dir = kv::user_data_dir();
  if (!dir) return dir.error();
  // The folder is created here, so callers get a path only once this step has succeeded.
  if (std::error_code ec = make_private_dir(*dir))
    return plain_error(fmt::format("{}: {}", dir->string(), ec.message()));
  return *dir;
}

Result<fs::path> ShellSetupPlatform::app_data_dir() { return user_app_data_dir(); }

}  // namespace kv::platform
