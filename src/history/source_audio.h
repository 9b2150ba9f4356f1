// The program's own folder "recordings" in the application data folder, and
// what may happen to source files: a file is deleted only when its canonical
// path lies inside that folder (imported files never are), the stored source
// of a deleted history record is resolved and forgotten, a result's source is
// admitted for playback, and a new recording gets a free file name.
//
//   set_recordings_dir(data_dir);                    // once, at start-up
//   remove_owned_source_audio("/data/recordings/a.wav");  // deleted: owned
//   remove_owned_source_audio("/home/u/talk.mp3");        // kept, one warning
//
// Log target `kestrovale_lib::task::source_audio` (the tasks made these files first). Nothing here
// reports a file failure to its caller except resolve_source_path and playback.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/task.h"

namespace kv::ipc {
class AppHandle;
}

namespace kv::history {

// Sets the owned folder to `app_data_dir`/"recordings" the first time; later
// calls keep the first value. The folder is not created here.
void set_recordings_dir(const std::filesystem::path& app_data_dir);
// The owned folder; none until set_recordings_dir ran.
std::optional<std::filesystem::path> recordings_dir();

// Deletes the file when both it and the owned folder canonicalise and the
// folder is a leading part of the file's canonical path, component by
// component. The canonical path is what gets unlinked: a link outside the
// folder that points at a recording loses the recording and stays itself. A
// missing file is silently nothing to do; an unowned one logs
// "[task][source] skip_remove_unowned" (the path only at Debug); a failed
// deletion logs "[task][source] remove_failed error=". Never recursive.
void remove_owned_source_audio(const std::filesystem::path& path);

// After a history record is deleted: resolves its stored path and removes
// the file when it is owned. An unresolvable path logs
// "[task][source] forget_failed code=<code>".
void forget_source_audio(const ipc::AppHandle& app, std::string_view stored_path);

// `dir`/`preferred` when nothing is there, else `dir`/`stem`.wav without a
// further look.
std::string unique_file_path(const std::filesystem::path& dir, std::string_view stem,
                             std::string_view preferred);

// The application data folder joined with the stored path (an absolute one
// replaces the folder). AppError Internal when the folder cannot be resolved.
Result<std::filesystem::path> resolve_source_path(const ipc::AppHandle& app,
                                                  std::string_view stored_path);

// Checks that the result's source is an existing regular file, admits
// exactly that file to the local-file scheme and answers the canonical path
// admitted (the only form the scheme serves; the resolved path itself when no
// link lies on the way). SourceFileMissing (logged with the task id at Warn
// and the stored path at Debug) or AppError Internal.
Task<Result<std::string>> authorize_source_playback(ipc::AppHandle app, std::string task_id,
                                                    std::string stored_path);

}  // namespace kv::history
