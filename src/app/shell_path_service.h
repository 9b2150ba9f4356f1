// What the core's commands ask of the desktop shell about files: the
// application data folder (the shell's path resolver), one-file admissions to
// the local-file scheme's scope, and the files the user chose in the save
// dialogs. The core registers one among the app's services; the GTK shell
// attaches its window's scope and its page's file-system scope to it, and
// headless (tests, the loopback bridge) the service's own scope takes the
// admissions, which tests read through scope(), while save targets come only
// from an attached scope.
//
//   auto* paths = app.services().get<app::ShellPathService>();
//   auto played = paths->allow_file("/home/u/a.wav");   // the canonical path admitted
//   auto out = paths->save_target("/home/u/logs.txt");   // refused unless a save dialog chose it
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "app/path_scope.h"
#include "base/result.h"

namespace kv::app {

// The files the user chose in this run's save dialogs. A command that writes
// a file the page names writes only one of these, as the page's own writes do.
class SaveTargets {
 public:
  virtual ~SaveTargets() = default;
  // The chosen file that `raw` names exactly (its canonical form, through no
  // link), or the refusal "forbidden path: " + raw.
  virtual Result<std::filesystem::path> chosen_save_target(std::string_view raw) const = 0;
};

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

  // Save targets are judged by `targets` from now on (nullptr: none is chosen).
  // A detach waits for a judgement in progress.
  void attach_save_targets(const SaveTargets* targets);
  // The chosen save target `raw` names, or "forbidden path: " + raw.
  Result<std::filesystem::path> save_target(std::string_view raw);

 private:
  std::filesystem::path data_dir_;
  std::mutex mu_;
  PathScope own_;
  PathScope* attached_ = nullptr;
  const SaveTargets* save_targets_ = nullptr;
};

}  // namespace kv::app
