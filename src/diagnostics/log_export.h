// The log export: every "*.log" file of the log folder (the current and rotated
// log files and crash.log) copied into one text file chosen by the user, each
// as "===== <name> =====", a line feed, its bytes unchanged and one more line
// feed, in name order.
//
// export_logs is what the `export_logs` command runs:
//
//   kv::Status s = co_await kv::export_logs(path);   // on a runtime worker
//   if (!s) reject(kv::serialize_coded_error(s.error()));   // 400001 or 400900
//
// The copying runs on the blocking pool. A file error is AppError File
// ("400001"), logged once by file_error; an unresolvable log folder or a failed
// blocking task is AppError Internal ("400900"). Success logs
// "[app][command] logs_exported file_count=N" at Info.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "runtime/task.h"

namespace kv {

struct IoError {
  std::string message;  // e.g. "Not a directory (os error 20)"
};

// Copies the "*.log" entries of `log_dir` (extension exactly "log") into
// `output` through an 8,192-byte buffer. Returns the number of files copied.
// The listing is taken before `output` is created. The copy goes into a new
// file beside `output` (mode 0600) that then takes its name: an existing file
// is replaced, never truncated, and a link there is replaced, never followed;
// a folder, a device or a pipe at `output`, and an `output` inside `log_dir`,
// are refused. The folder is reached from the root through no link, when the
// copy starts: a link swapped in on the way since the target was chosen is
// refused. After an error while copying, `output` keeps what had been
// written.
Result<std::size_t, IoError> bundle_log_files(const std::filesystem::path& log_dir,
                                              const std::filesystem::path& output);

// The command body, with the per-user log folder. A path holding a NUL byte is
// refused (AppError File) before anything reads it. The command itself first
// has the path judged as a save target the user chose (ShellPathService).
Task<Status> export_logs(std::string path);
// The same with a given log folder.
Task<Status> export_logs(std::filesystem::path log_dir, std::string path);

}  // namespace kv
