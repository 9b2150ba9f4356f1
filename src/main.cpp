// The program's entry: the probe mode, or the desktop application.
#include <fmt/core.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "analytics/queue.h"
#include "app/application_context.h"
#include "app/run_events.h"
#include "app/setup.h"
#include "app_core.h"
#include "assets/asset_table.h"
#include "base/app_info.h"
#include "base/error.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/paths.h"
#include "core_modules.h"
#include "desktop/core_bridge.h"
#include "desktop/desktop_shell.h"
#include "desktop/services/gtk_services.h"
#include "desktop/shell_setup_platform.h"
#include "desktop/startup_failure_dialog.h"
#include "diagnostics/crash_log.h"
#include "model/speech_library_probe.h"
#include "model/transcribe_runtime_commands.h"
#include "platform/single_instance.h"
#include "platform/updater/linux_updater.h"
#include "runtime/free_memory.h"
#include "runtime/runtime.h"
#include "transcribe_core/asr/transcribe_cpp/gpu_probe.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_engine.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"
#include "transcribe_core/onnx/onnx_runtime.h"
#ifdef KV_PROGRAM_HOOKS
#include "program_hooks.h"  // the memory benchmark's build of the program only
#endif

namespace {

constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;

// A start-up failure the program cannot go on from: logged, shown to the user
// when there is a display (`notice`: the file or folder concerned and why), then
// raised as an uncaught exception so that the crash log records it before the
// process ends.
[[noreturn]] void panic(const std::string& message, const std::string& notice = {}) {
  KV_ERROR("kestrovale_lib", "[app][startup] panic message={}", kv::log::cut(message));
  kv::platform::show_startup_failure_dialog(
      notice.empty() ? std::string(kv::app_info::kProductName) + " could not start" : notice,
      message);
  try {
    throw std::runtime_error(message);
  } catch (...) {
    std::terminate();
  }
}

int run_app(int argc, char** argv) {
  // The GPU probe's child: back-end start-up, then exit; nothing else runs in it.
  kv::transcribe_cpp::run_gpu_probe_child(argc, argv);

  // The compiled-in context is built on a thread of its own with an 8 MiB stack.
  std::optional<kv::app::ApplicationContext> context;
  bool context_failed = false;
  try {
    kv::Thread t("context-build", kContextStackBytes, [&] {
      try {
        context.emplace(kv::app::generated_context(kv::assets::embedded_asset_table()));
      } catch (...) {
        context_failed = true;
      }
    });
    t.join();
  } catch (const std::exception&) {
    std::cerr << "unable to create thread with 8MiB stack" << std::endl;
    std::abort();
  }
  if (context_failed || !context) {
    std::cerr << "the generated context panicked during creation" << std::endl;
    std::_Exit(101);
  }

  kv::install_crash_log();

  // The shell's services in their order: single instance first; notifications,
  // process control, updater, start at login, file system, clipboard and dialogs
  // join the shell with the page's services; then logging, opener, OS information.
  // The guard lives in the runtime folder; where that cannot hold it, in the
  // private folder under the state folder. Without a guard the program does
  // not start: a second instance on the same data folder is never run.
  std::unique_ptr<kv::platform::SingleInstance> instance;
  std::vector<std::string> guard_errors;
  std::optional<std::filesystem::path> tried;
  for (auto place : {&kv::runtime_dir, &kv::private_state_run_dir}) {
    auto dir = place();
    if (!dir) {
      guard_errors.push_back(dir.error().message());
      continue;
    }
    if (tried == *dir) continue;
    tried = *dir;
    auto g = kv::platform::SingleInstance::acquire(*dir, kv::app_info::kIdentifier);
    if (!g) {
      guard_errors.push_back(g.error().message());
      continue;
    }
    if ((*g)->is_secondary()) {
      // A second launch brings the first window forward and ends; its
      // arguments are ignored.
      if ((*g)->notify_primary()) return 0;
      std::cerr << "Kestrovale is already running but does not answer" << std::endl;
      return 1;
    }
    instance = std::move(*g);
    break;
  }

  if (auto log_dir = kv::user_log_dir()) kv::log::install_logging(*log_dir);
  std::string guard_error;
  for (const auto& e : guard_errors) guard_error += (guard_error.empty() ? "" : "; ") + e;
  if (!instance)
    panic("the single-instance guard could not be set up: " + guard_error,
          std::string(kv::app_info::kProductName) +
              " could not make sure that it runs only once: " + guard_error);
  if (!guard_error.empty())
    KV_WARN("kestrovale_lib", "[app][instance] guard_moved dir={} error={}",
            kv::log::cut(instance->socket_path().parent_path().string()),
            kv::log::cut(guard_error));

  auto paths = kv::Paths::from_environment();
  if (!paths)
    panic("failed to resolve app data dir: " + paths.error().message(),
          "The data folder could not be found: " + paths.error().message());
  // A first start picks the default model by the GPU the speech library would
  // use: its back-ends start now, beside the window's start-up, so that setup
  // (which creates the settings) finds them ready or nearly so.
  kv::Thread backend_start;
  std::error_code settings_ec;
  if (!std::filesystem::exists(paths->data_dir / "settings.json", settings_ec)) {
    backend_start = kv::Thread("speech-backends", 0, [] {
      (void)kv::transcribe_cpp::default_transcribe_runtime()->init_backends();
    });
  }
  kv::AppCoreOptions core_options;
  core_options.paths = *paths;
  if (const char* url = std::getenv(kv::auth::kApiBaseUrlEnv); url && *url)
    core_options.api_base_url = url;
  core_options.opener = kv::platform::services::make_gtk_path_opener();
#ifdef KV_PROGRAM_HOOKS
  kv::bench::adjust_core_options(core_options);
#endif
  kv::AppCore core(std::move(core_options));

  kv::app::RunEvents run_events;
  // An exit request waits while a recording is open.
  run_events.set_recording_presence(core.recording_presence());
  // The final exit gives the analytics queue at most 2 s to send what it
  // holds, then frees the speech models.
  run_events.add_final_exit_step([&core] {
    if (auto* queue = core.analytics_queue())
      core.runtime().block_on(queue->flush_analytics_on_exit());
  });
  run_events.add_final_exit_step([] { kv::transcribe_cpp::transcribe_cpp_shutdown(); });
  kv::platform::CoreCommands commands(core);
  std::unique_ptr<kv::platform::DesktopShell> shell;
  kv::platform::DesktopShellOptions opts;
  opts.context = &*context;
  opts.commands = &commands;
  opts.run_events = &run_events;
  kv::platform::services::ShellServices services(*context);
  opts.plugins = &services;
  // The updater replaces the tree that holds the executable.
  std::shared_ptr<kv::updater::LinuxUpdater> updater;
  {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    updater =
        std::make_shared<kv::updater::LinuxUpdater>(kv::updater::LinuxUpdaterOptions::from_settings(
            context->config.plugins.value("updater", nlohmann::ordered_json::object()),
            context->config.version,
            kv::updater::InstallTree{exe.parent_path(), exe.filename().string()}));
  }
  opts.on_ready = [&] {
    kv::platform::ShellSetupPlatform platform(*shell, context->config.identifier);
    platform.after_tray = [&]() -> kv::Status {
      return core.create_tray_state(std::make_shared<kv::platform::ShellTrayView>(*shell));
    };
    platform.gpu_fallback_notifier = [&] {
      kv::model::install_gpu_fallback_notifier(core.app());
      kv::transcribe_cpp::register_transcribe_cpp_engine();
      kv::model::register_transcribe_cpp_probe();
    };
    kv::app::CoreSetupModules modules(core);  // each subsystem joins the core as it lands
    auto r = kv::app::setup_app(platform, modules);
    if (!r) {
      // The dialog stands alone: the window stays down and the page goes.
      shell->abandon_start();
      panic(kv::app::setup_failure_message(r.error()), r.error().notice);
    }
    // This start succeeded: the tree an update replaced is no longer needed.
    asio::post(core.runtime().blocking_executor(),
               [updater] { kv::updater::finish_previous_install(updater->tree()); });
  };
  auto built = kv::platform::DesktopShell::create(std::move(opts));
  if (!built) panic("error while building the application: " + built.error().message());
  shell = std::move(*built);
  // Playback admissions go to the window's own scope, which its scheme serves.
  core.shell_paths().attach_scope(&shell->asset_scope());
  // The log export writes only what the page's save dialogs admitted.
  core.shell_paths().attach_save_targets(&services.file_scope());
  {
    auto ports = kv::platform::services::make_gtk_ports(*shell);
    ports.updater = updater;
    ports.run_blocking = [&core](std::function<void()> work) {
      core.runtime().post_blocking(std::move(work));
    };
    services.bind(std::move(ports));
  }
  kv::platform::services::FileDropTarget file_drop(
      [s = shell.get()](const std::string& name, const nlohmann::json& payload) {
        return s->emit_event(name, payload);
      });
  kv::platform::services::attach_file_drop(*shell, file_drop);
  core.app().events().add_sink(std::make_shared<kv::platform::ShellEventSink>(*shell));
  if (instance) {
    kv::platform::DesktopShell* s = shell.get();
    (void)instance->listen([s] { s->show_main_window(); });
  }
#ifdef KV_PROGRAM_HOOKS
  kv::bench::attach(*shell, core);
#endif
  const int code = shell->run();
  const bool restart = shell->restart_granted();
  core.shell_paths().attach_scope(nullptr);
  core.shell_paths().attach_save_targets(nullptr);
  instance.reset();
  updater->stop();  // a download in flight ends before the shell goes
  if (restart) {
    shell.reset();
    kv::platform::services::restart_process();  // returns only when the new start failed
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  kv::limit_malloc_arenas();             // before any thread
  kv::onnx::keep_runtime_records_off();  // before any thread: it sets a variable
  return run_app(argc, argv);
}
