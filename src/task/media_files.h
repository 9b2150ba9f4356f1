// What the window hands to import_media (files, folders, "file" URLs) turned
// into the ordered media files to submit: URLs converted, folders walked
// depth first in byte order of the names, supported extensions only, no
// duplicates, at most 512. Only reads the file system; runs on the blocking
// pool. A bad entry (a NUL byte in it, a name that is not UTF-8, no supported
// extension) is skipped; the only error is the cap (QueueFull).
//
//   auto files = task::expand_media_paths({"file:///home/u/My%20Talks", "/tmp/a.wav"});
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kv::task {

inline constexpr std::size_t kMaxCollectedFiles = 512;

Result<std::vector<std::string>> expand_media_paths(const std::vector<std::string>& inputs);

// Walks `dir` into `out`: hidden names and links skipped, ts/mts files only
// when they look like a transport stream. An unlistable folder gives one
// warning and nothing else.
Status collect_media_dir(const std::string& dir, std::vector<std::string>& out);

// The lower-cased extension when it is one of the 30 supported ones.
std::optional<std::string> is_supported_media(std::string_view path);

// Appends `path` unless it is not UTF-8 (a warning) or already there;
// QueueFull when 512 are collected.
Status push_media_path(const std::string& path, std::vector<std::string>& out);

// Four 0x47 sync bytes at consecutive 188-, 192- or 204-byte packet starts
// within the first 4096 bytes.
bool looks_like_mpeg_ts(const std::string& path);

// The local path of a "file" URL (any case of the scheme; percent-escapes
// decoded; empty host or "localhost"); none for any other text, a file URL
// naming another host, or one whose path would hold a NUL byte.
std::optional<std::string> file_url_to_path(std::string_view text);

}  // namespace kv::task
