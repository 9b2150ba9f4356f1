// The page's file-system scope for this run: nothing is granted up front; a
// path becomes reachable only when the user picks it in a dialog.
//
//   FileScope scope;
//   scope.admit_file("/home/u/a.wav");          // open dialog: read it
//   scope.admit_folder("/home/u/out");          // folder dialog: new files directly inside
//   scope.admit_save_target("/home/u/x.srt");   // save dialog: write (or replace) it
//   auto p = scope.for_write("/home/u/out/a.txt", /*create_new=*/true);
//
// A folder or a save target is admitted as its real path, following only
// links of this user's or root's: another user's link on the way (planted
// in a folder that user may write) refuses the admission, so what is
// written is what the user was shown, never where such a link leads.
//
// Paths are held in canonical form and a request must name one exactly: a
// relative path, a "." or ".." component, a NUL or a symlink anywhere on the
// way is refused with "forbidden path: " + the path. Nothing inside the
// program's own folders (its data and log folders) is writable, whatever a
// dialog admitted. Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_path_service.h"
#include "base/result.h"

namespace kv::platform::services {

// Its save targets are what the core's commands that write a page-named file
// may write (ShellPathService::attach_save_targets).
class FileScope : public app::SaveTargets {
 public:
  // `own_folders`: the program's folders, which no write may reach into.
  explicit FileScope(std::vector<std::filesystem::path> own_folders = {})
      : own_folders_(std::move(own_folders)) {}

  // Each answers the canonical path it admitted (what the page is handed).
  Result<std::string> admit_file(const std::filesystem::path& file);
  Result<std::string> admit_folder(const std::filesystem::path& folder);
  // The file need not exist yet; its folder must.
  Result<std::string> admit_save_target(const std::filesystem::path& file);

  // Existence and metadata: admitted paths and the direct entries of admitted folders.
  Result<std::filesystem::path> for_metadata(std::string_view raw) const;
  // Reading: files from the open dialog and save targets.
  Result<std::filesystem::path> for_read(std::string_view raw) const;
  // Writing: a save target (replace or create-new); a new file directly inside
  // an admitted folder only with create_new; never inside an own folder.
  Result<std::filesystem::path> for_write(std::string_view raw, bool create_new) const;
  // A save target only (for_write without create_new).
  Result<std::filesystem::path> chosen_save_target(std::string_view raw) const override;

 private:
  const std::vector<std::filesystem::path> own_folders_;
  mutable std::mutex mu_;
  std::set<std::string> files_;
  std::set<std::string> folders_;
  std::set<std::string> save_targets_;
};

// The refusal text of a path outside the scope.
CodedError forbidden_path(std::string_view raw);

}  // namespace kv::platform::services
