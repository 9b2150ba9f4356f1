/*
 * Answers setup's questions about the running program: where its binary lies, where its data goes
 * and whether the ONNX runtime is up. The runtime calls pass straight to the app's loader, while
 * paths come from /proc and the environment.
 */
#include "platform/shell_setup_platform.h"

#include <cstdlib>

#include <fmt/core.h>

#include "app/onnx_runtime_loader.h"
#include "log.h"

namespace kv::platform {
namespace fs = std::filesystem;

Result<fs::path> ShellSetupPlatform::executable_path() {
  if (!exe_.empty()) return exe_;
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return plain_error(fmt::format("cannot resolve the executable: {}", ec.message()));
  return p;
}

Status ShellSetupPlatform::init_onnx_runtime(const fs::path& library) {
  return app::init_onnx_runtime_from(library);
}

bool ShellSetupPlatform::onnx_runtime_was_preinitialized() { return app::onnx_runtime_initialized(); }

void ShellSetupPlatform::install_gpu_fallback_notifier() {
  // The speech engine calls the notifier; until it exists nothing can.
}

Result<fs::path> user_app_data_dir(const std::string& identifier) {
  fs::path base;
  // A relative or empty value counts as unset. With XDG_DATA_HOME=data and HOME=/home/u,
  // identifier "app" gives /home/u/.local/share/app.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') base = x;
  else if (const char* h = std::getenv("HOME"); h && h[0] == '/') base = fs::path(h) / ".local/share";
  else return plain_error("neither XDG_DATA_HOME nor HOME is set");
  fs::path dir = base / identifier;
  std::error_code ec;
  // Missing parents are made too, and a directory already there is no error.
  fs::create_directories(dir, ec);
  if (ec) return plain_error(fmt::format("{}: {}", dir.string(), ec.message()));
  return dir;
}

Result<fs::path> ShellSetupPlatform::app_data_dir() { return user_app_data_dir(identifier_); }

}  // namespace kv::platform
