// Replacing a small file whole: the bytes go to a new temporary file in the
// same folder (created with the given mode, never following an existing
// name), are synced, then renamed over the target, so a reader sees the old
// or the new file, never a part. A failure leaves the target as it was and
// removes the temporary file.
//
//   if (auto s = replace_file(dir / "user_info.json", text, 0600); !s) log(s.error());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv {

// The operating system's error text ("No space left on device (os error 28)").
Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode);

// Reads a whole file; the error text as above.
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace kv
