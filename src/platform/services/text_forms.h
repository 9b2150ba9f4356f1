// Small text conversions of the page's services: the OS locale as a BCP 47 tag,
// the page's path helpers (POSIX paths, joined and normalised as the page
// expects), and the local paths of a dropped "text/uri-list".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform::services {

// "zh_TW.UTF-8" -> "zh-TW", "sr_RS@latin" -> "sr-Latn-RS", "en" -> "en";
// "C", "POSIX" or nothing usable -> none.
std::optional<std::string> bcp47_from_posix(std::string_view posix);

// "." and ".." resolved lexically, repeated "/" folded, no trailing "/"; "" -> ".".
std::string normalize_path(std::string_view path);
// The parts joined with "/" and normalised; empty parts are skipped.
std::string join_paths(const std::vector<std::string>& parts);
std::string path_basename(std::string_view path);
std::string path_dirname(std::string_view path);
std::string path_extname(std::string_view path);  // "" or without the dot

// The local paths named by file:// URIs (host empty or "localhost"); other
// lines, comments and URIs that decode to a NUL are skipped.
std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list);

}  // namespace kv::platform::services
