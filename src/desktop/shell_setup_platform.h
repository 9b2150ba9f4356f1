// The setup step's platform over the real desktop window layer: the executable's
// folder, the runtime-library loader, the tray, the window and the per-user data
// folder ($XDG_DATA_HOME/<identifier>, the Linux form of the roaming data folder).
// The probe, logging and paths come from the core.
#pragma once

#include <filesystem>
#include <functional>

#include "app/setup.h"
#include "desktop/desktop_shell.h"

namespace kv::platform {

class ShellSetupPlatform : public app::SetupPlatform {
 public:
  // `exe_override`: the executable's path to use (tests); empty: /proc/self/exe.
  ShellSetupPlatform(DesktopShell& shell, std::string identifier,
                     std::filesystem::path exe_override = {},
                     std::chrono::milliseconds fallback_delay = std::chrono::seconds(3))
      : shell_(shell), identifier_(std::move(identifier)), exe_(std::move(exe_override)),
        delay_(fallback_delay) {}

  Result<std::filesystem::path> executable_path() override;
  Status init_onnx_runtime(const std::filesystem::path& library) override;
  bool onnx_runtime_was_preinitialized() override;
  // Runs `gpu_fallback_notifier` (the core's installation over its handle), when set.
  void install_gpu_fallback_notifier() override {
    if (gpu_fallback_notifier) gpu_fallback_notifier();
  }
  std::function<void()> gpu_fallback_notifier;
  // Then `after_tray` (the tray's module state) runs, when set.
  Status create_tray() override {
    KV_TRY_STATUS(shell_.create_tray());
    return after_tray ? after_tray() : Status{};
  }
  std::function<Status()> after_tray;
  bool has_main_window() override { return shell_.has_main_window(); }
  Status set_main_window_title(const std::string& t) override {
    return shell_.set_main_window_title(t);
  }
  bool start_window_show_fallback() override { return shell_.start_window_show_fallback(delay_); }
  Result<std::filesystem::path> app_data_dir() override;

 private:
  DesktopShell& shell_;
  std::string identifier_;
  std::filesystem::path exe_;
  std::chrono::milliseconds delay_;
};

// The per-user application data folder, created when missing.
Result<std::filesystem::path> user_app_data_dir();

}  // namespace kv::platform
