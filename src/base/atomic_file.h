// Replacing a file whole: the bytes go to a new temporary file in the same
// folder (never following an existing name), are synced, then renamed over
// the target, so a reader sees the old or the new file, never a part. A
// failure leaves the target as it was and removes the temporary file.
//
//   if (auto s = replace_file(dir / "user_info.json", text, 0600); !s) log(s.error());
//
// Files the user chose (a save dialog's target, a new file in a chosen
// folder) are written the same way, through their folder opened without
// following any link at the time of the write: what was chosen is written,
// even when someone has since swapped a link in on the way.
//
//   auto s = write_chosen_file("/home/u/out/meeting.srt", bytes);        // replaces
//   auto t = write_chosen_file(p, bytes, {.create_new = true, .mode = std::nullopt});
//
// Errors are the operating system's text ("No space left on device (os error
// 28)"), or "not a regular file" for a folder, pipe, device or socket at the
// name, which is refused without being opened.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv {

Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode);

// Reads a whole file; the error text as above.
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// The folder `folder` names, opened one component at a time from the root (the
// working folder for a relative path) with no link followed: a link anywhere
// on the way is refused ("Too many levels of symbolic links (os error 40)").
// The descriptor (O_PATH) serves the *at calls; the caller closes it.
Result<int, std::string> open_folder_without_links(const std::filesystem::path& folder);

// The refusal of a folder, pipe, device or socket at a chosen file's name.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

struct ChosenFileOptions {
  // False: a regular file at the name, or a link (itself, never what it names),
  // is replaced. True: anything at the name refuses the write ("File exists
  // (os error 17)") and the file is created under its own name.
  bool create_new = false;
  // Exactly this mode. None: a new file gets 0644 less the umask, a
  // replacement the permission bits of the file it replaces.
  std::optional<mode_t> mode;
};

// A file the user chose, being written. Replacing, the bytes go to a new file
// beside the name that takes the name on commit(); creating new, the file has
// its name from the start. Dropped without a commit, the new file is removed
// and the name keeps what it had. Not thread-safe; movable.
class ChosenFileWriter {
 public:
  static Result<ChosenFileWriter, std::string> open(const std::filesystem::path& path,
                                                    ChosenFileOptions options = {});
  ChosenFileWriter(ChosenFileWriter&& other) noexcept;
  ChosenFileWriter& operator=(ChosenFileWriter&& other) noexcept;
  ChosenFileWriter(const ChosenFileWriter&) = delete;
  ChosenFileWriter& operator=(const ChosenFileWriter&) = delete;
  ~ChosenFileWriter();

  // The new file, for writing.
  int fd() const { return fd_; }
  Result<void, std::string> write(std::string_view bytes);
  // Syncs the file and gives it the name. Once only.
  Result<void, std::string> commit();
  // The same, but the name is taken only while nothing stands at it, so what
  // a failed write left never replaces an earlier file: true when the file
  // took the name, false when something stood there (the new file is then
  // removed). Once only, instead of commit().
  Result<bool, std::string> commit_if_free();

 private:
  ChosenFileWriter() = default;
  void abandon() noexcept;
  Result<bool, std::string> finish(bool replace);

  int folder_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string temporary_;  // empty when the file was created under its name
};

// Writes `bytes` as the chosen file `path` in one go (ChosenFileWriter).
Result<void, std::string> write_chosen_file(const std::filesystem::path& path,
                                            std::string_view bytes, ChosenFileOptions options = {});

}  // namespace kv
