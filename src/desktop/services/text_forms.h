// Small text conversions of the page's services: the OS locale as a BCP 47 tag,
// the page's path helpers (POSIX paths, joined and normalised as the page
// expects), the local paths of a dropped "text/uri-list", and the sorting of
// the desktop's paths into those the page can be handed and those it cannot.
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

// Paths a dialog or a drop handed over, in their order: `taken` can go to the
// page as they are; `refused` are the escaped forms (kv::escaped_path) of those
// that no answer can carry (a name that is not UTF-8, a NUL byte).
struct DesktopPaths {
  std::vector<std::string> taken;
  std::vector<std::string> refused;
};
DesktopPaths sort_desktop_paths(std::vector<std::string> paths);

// The page is told of refused paths by this event, payload {"paths": [escaped, ...]}.
inline constexpr const char* kPathsRefusedEvent = "window://paths-refused";

}  // namespace kv::platform::services
