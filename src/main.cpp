// Until the desktop shell lands, the program starts the core headless: logging,
// the crash log and the settings, then it says so and ends.
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "app_info.h"
#include "diagnostics/crash_log.h"
#include "log.h"
#include "log_output.h"
#include "paths.h"
#include "runtime/runtime.h"
#include "settings/settings_store.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--probe-gpu-backends") return 0;

  auto paths = kv::Paths::from_environment();
  if (!paths) {
    std::fprintf(stderr, "Kestrovale: cannot find the per-user folders: %s\n",
                 paths.error().message().c_str());
    return 1;
  }
  kv::install_crash_log();
  auto sink = kv::log::install_logging(paths->log_dir);
  kv::Runtime runtime;

  KV_INFO("kestrovale_lib", "[app][startup] stage=setup_started");
  std::error_code ec;
  bool local_models = std::filesystem::is_directory(paths->resource_dir / "models", ec);
  auto settings = kv::init_settings_module(paths->data_dir, local_models);
  if (!settings) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 settings.error().debug().c_str());
    runtime.shutdown();
    return 1;
  }
  std::printf("%s %s: the desktop shell is not built yet; the core started headless.\n",
              kv::app_info::kProductName, kv::app_info::kVersion);
  runtime.shutdown();
  kv::log::set_sink(nullptr);
  return 0;
}
