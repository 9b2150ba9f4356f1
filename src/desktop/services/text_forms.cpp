/*
 * Turns text from the desktop into the forms the page uses, through free functions that keep no
 * state between calls. The path helpers build on one another: joining, base name and directory
 * name all go through normalize_path, and the extension is cut from the base name, so they agree
 * on what "." and ".." mean. They work on the text alone and never look at the disk, so a symlink
 * before ".." is not followed. Unusable input is dropped or sorted out, not raised as an error.
 */
#include "desktop/services/text_forms.h"

#include <cctype>

#include "base/path_text.h"

namespace kv::platform::services {

std::optional<std::string> bcp47_from_posix(std::string_view posix) {
  std::string_view s = posix;
  std::string_view modifier;
  // The modifier comes off first because it follows the charset: in "sr_RS.UTF-8@latin", cutting
  // at the dot first would lose "latin".
  if (const auto at = s.find('@'); at != std::string_view::npos) {
    modifier = s.substr(at + 1);
    s = s.substr(0, at);
  }
  if (const auto dot = s.find('.'); dot != std::string_view::npos) s = s.substr(0, dot);
  if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
  std::string lang, region;
  const auto us = s.find_first_of("_-");
  lang = std::string(s.substr(0, us));
  if (us != std::string_view::npos) region = std::string(s.substr(us + 1));
  if (lang.size() < 2 || lang.size() > 3) return std::nullopt;
  for (char& c : lang) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // A second separator fails here: "zh_Hant_TW" leaves the region "Hant_TW", whose "_" gives none.
  for (char& c : region) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Other modifiers, such as "euro", are dropped without failing the tag.
  std::string script;
  if (modifier == "latin")
    script = "Latn";
  else if (modifier == "cyrillic")
    script = "Cyrl";
  else if (modifier == "devanagari")
    script = "Deva";
  std::string tag = lang;
  if (!script.empty()) tag += "-" + script;
  if (!region.empty()) tag += "-" + region;
  return tag;
}

std::string normalize_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The bound is inclusive so that an empty path or a trailing "/" yields one last empty part,
  // which is skipped; the break below ends the loop.
  while (i <= path.size()) {
    const auto j = path.find('/', i);
    const std::string_view part =
        path.substr(i, j == std::string_view::npos ? path.size() - i : j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." removes the name before it, but not another "..": "a/../../b" becomes "../b". At
      // the root there is nothing above, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.emplace_back("..");
    } else {
      parts.emplace_back(part);
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

// The root has no name and gives "", while "a/.." normalises to "." and gives that.
std::string path_basename(std::string_view path) {
  std::string n = normalize_path(path);
  if (n == "/") return "";
  const auto slash = n.rfind('/');
  return slash == std::string::npos ? n : n.substr(slash + 1);
}

std::string path_dirname(std::string_view path) {
  std::string n = normalize_path(path);
  const auto slash = n.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return n.substr(0, slash);
}

std::string path_extname(std::string_view path) {
  const std::string base = path_basename(path);
  const auto dot = base.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".profile" gives "", "a.tar.gz" gives
  // "gz".
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot + 1);
}

namespace {
// Returns -1 for a non-digit, which callers must test before using the value.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<std::string> local_paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < list.size()) {
    auto j = list.find('\n', i);
    std::string_view line = list.substr(i, j == std::string_view::npos ? list.size() - i : j - i);
    i = j == std::string_view::npos ? list.size() : j + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kFile = "file://";
    if (line.substr(0, kFile.size()) != kFile) continue;
    std::string_view rest = line.substr(kFile.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    std::string_view enc = rest.substr(slash);
    std::string path;
    bool bad = false;
    for (std::size_t k = 0; k < enc.size(); ++k) {
      // An incomplete or malformed escape stays as literal text. "%20" gives 2 * 16 + 0 = 32, a
      // space.
      if (enc[k] == '%' && k + 2 < enc.size() + 0 && hex(enc[k + 1]) >= 0 && hex(enc[k + 2]) >= 0) {
        path += static_cast<char>(hex(enc[k + 1]) * 16 + hex(enc[k + 2]));
        k += 2;
      } else if (enc[k] == '?' || enc[k] == '#') {
        // Only a raw "?" or "#" ends the path; "%3F" and "%23" were decoded above and stay in the
        // name.
        break;
      } else {
        path += enc[k];
      }
    }
    // Checked after decoding, since "%00" becomes a NUL only then.
    if (path.find('\0') != std::string::npos) bad = true;
    if (!bad) out.push_back(std::move(path));
  }
  return out;
}

DesktopPaths sort_desktop_paths(std::vector<std::string> paths) {
  DesktopPaths out;
  for (std::string& p : paths) {
    if (path_text_fault(p))
      out.refused.push_back(escaped_path(p));
    else
      out.taken.push_back(std::move(p));
  }
  return out;
}

}  // namespace kv::platform::services
