// What the core's commands ask of the desktop shell about files: the
// application data folder (the shell's path resolver) and one-file
// admissions to the local-file scheme's scope. The core registers one among
// the app's services; the GTK shell attaches its window's scope to it, and
// headless (tests, the loopback bridge) the service's own scope takes the
// admissions, which tests read through scope().
//
//   auto* paths = app.services().get<app::ShellPathService>();
//   auto played = paths->allow_file("/home/u/a.wav");   // the canonical path admitted
#pragma once

#include <filesystem>
#include <mutex>

#include "app/path_scope.h"
#include "result.h"

namespace kv::app {

class ShellPathService {
 public:
  // An empty folder stands for one the resolver could not give.
  explicit ShellPathService(std::filesystem::path app_data_dir)
      : data_dir_(std::move(app_data_dir)) {}

  Result<std::filesystem::path> app_data_dir() const;

  // Admits exactly this one existing regular file (never its folder) and
  // answers the canonical path that the scope now serves.
  Result<std::filesystem::path> allow_file(const std::filesystem::path& file);

  // Later admissions go to `scope` (nullptr: back to the service's own). A
  // detach waits for an admission in progress, so the shell may drop its
  // scope right after detaching.
  void attach_scope(PathScope* scope);
  // The scope admissions go to now.
  PathScope& scope();

 private:
  std::filesystem::path data_dir_;
  std::mutex mu_;
  PathScope own_;
  PathScope* attached_ = nullptr;
};

}  // namespace kv::app
