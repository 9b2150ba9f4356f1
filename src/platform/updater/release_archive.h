// Unpacking a release archive (a tar, gzip- or zstd-compressed, of the install
// tree) into an empty folder, refusing every entry that could reach outside
// it: absolute paths, ".." components, symbolic links that lead outside the
// tree (judged by where they resolve once the whole tree is unpacked,
// through any other links on the way), hard links to anything but a file
// already unpacked, paths through a link, devices and other special files,
// a path given twice, and an entry for the folder itself ("." or "./" as
// anything but an empty folder entry, which is passed over). Permissions
// keep their rwx bits only (no set-id or sticky bits); owners are not restored.
//
// Sizes: each file counts its declared size against the limit before any of
// its data is read, holes of a sparse file included, so a tiny archive cannot
// unpack a huge sparse file; its data is counted as it is written and must
// stay within that size; entries other than files may carry no data.
//
//   int dest = open(staging, O_DIRECTORY | O_RDONLY);
//   Status s = unpack_release_archive("/tmp/release.tar.zst", dest);
//   if (!s) remove the staging folder;   // partly written on failure
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace kv::updater {

struct UnpackLimits {
  std::uint64_t max_total_bytes = 8ull << 30;  // the files' declared sizes together
  std::size_t max_entries = 200000;
};

// Blocking. On failure the folder may hold part of the tree; the error names
// the entry and the reason ("the update archive holds an unsafe entry …").
Status unpack_release_archive(const std::filesystem::path& archive, int dest_dir_fd,
                              UnpackLimits limits = {});

}  // namespace kv::updater
