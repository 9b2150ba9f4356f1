/*
 * Turns a mixed list of paths, folders and file URLs into one ordered list of media files.
 * expand_media_paths converts each input, then either walks it with collect_media_dir or tests its
 * extension, and both ways end in push_media_path. The list under construction is passed by
 * reference through the whole recursion, so the duplicate test and the cap span all inputs, not
 * one folder. A Status carries only the cap error upwards; other problems skip the entry and leave
 * the status good.
 */
#include "task/media_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "task/task_errors.h"
#include "task/types.h"

namespace kv::task {

namespace {

constexpr const char* kTarget = "kestrovale_lib::task::media_files";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes in one pass, so the output is never decoded again: "%2541" gives "%41". A "%" without
// two hex digits after it stays as it is, as in "50%" or "%zz". The result may hold any byte,
// including NUL, which the caller must test for.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// stat follows links, so an input that is itself a link to a folder gets walked, unlike links met
// inside a folder.
bool is_directory(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;  // names another file
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::optional<std::string> file_url_to_path(std::string_view text) {
  // A URL parser drops leading and trailing C0 controls and spaces first.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // A scheme starts with a letter, so an absolute path such as "/tmp/a.wav" leaves here and the
  // caller keeps it as a plain path.
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && (is_ascii_alpha(text[i]) || is_ascii_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, i)) scheme.push_back(ascii_lower(c));
  if (scheme != "file") return std::nullopt;

  std::string rest(text.substr(i + 1));
  // File URLs read a backslash as a slash; the query and fragment are not
  // part of the path.
  std::replace(rest.begin(), rest.end(), '\\', '/');
  // The cut comes before percent-decoding, so an escaped "?" or "#" stays part of the name:
  // "/a%3Fb.mp3?x" becomes "/a%3Fb.mp3" here and "/a?b.mp3" below.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string_view r = rest;
  std::string_view path = r;
  if (r.rfind("//", 0) == 0) {
    r.remove_prefix(2);
    const auto slash = r.find('/');
    std::string host(r.substr(0, slash));
    for (char& c : host) c = ascii_lower(c);
    if (!host.empty() && host != "localhost") return std::nullopt;  // no network paths here
    path = slash == std::string_view::npos ? std::string_view("/") : r.substr(slash);
  }
  std::string decoded = percent_decode(path);
  // The result is always absolute: "file:a.mp3" gives "/a.mp3".
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  // Tested after decoding because "%00" turns into a NUL only there.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::optional<std::string> is_supported_media(std::string_view path) {
  static constexpr std::array<std::string_view, 30> kSupported = {
      "wav",  "mp3", "flac", "aac",  "m4a",  "m4b", "ogg",  "opus", "mka",  "wma",
      "amr",  "awb", "aif",  "aiff", "aifc", "caf", "mp4",  "m4v",  "mov",  "mkv",
      "webm", "avi", "flv",  "3gp",  "ts",   "mts", "m2ts", "mpg",  "mpeg", "vob"};
  auto ext = file_extension(path);
  if (!ext || !is_valid_utf8(*ext)) return std::nullopt;
  std::string lower;
  lower.reserve(ext->size());
  for (char c : *ext) lower.push_back(ascii_lower(c));
  if (std::find(kSupported.begin(), kSupported.end(), lower) == kSupported.end())
    return std::nullopt;
  return lower;
}

Status push_media_path(const std::string& path, std::vector<std::string>& out) {
  if (!is_valid_utf8(path)) {
    KV_WARN(kTarget, "[task][service] skip non-utf8 path={}", log::cut(utf8_lossy(path)));
    return Status{};
  }
  // Duplicates are tested before the cap, so a path already collected is accepted even when the
  // list is full. The search is linear, but the cap bounds its length.
  if (std::find(out.begin(), out.end(), path) != out.end()) return Status{};
  if (out.size() >= kMaxCollectedFiles) return task_errors::queue_full();
  out.push_back(path);
  return Status{};
}

bool looks_like_mpeg_ts(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<unsigned char, 4096> buf{};
  std::size_t n = 0;
  bool failed = false;
  // read may return fewer bytes than asked, so the loop goes on until the buffer is full or the
  // file ends. An interrupted read is tried again; any other error makes the answer false.
  while (n < buf.size()) {
    const ssize_t got = ::read(fd, buf.data() + n, buf.size() - n);
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (failed) return false;
  for (std::size_t size : {188u, 192u, 204u}) {
    for (std::size_t o = 0; o < size; ++o) {
      // The fourth sync byte must lie within the bytes read. At size 188 and offset 0 its index is
      // 564, so a file needs at least 565 bytes to match.
      if (o + 3 * size >= n) break;
      if (buf[o] == 0x47 && buf[o + size] == 0x47 && buf[o + 2 * size] == 0x47 &&
          buf[o + 3 * size] == 0x47)
        return true;
    }
  }
  return false;
}

Status collect_media_dir(const std::string& dir, std::vector<std::string>& out) {
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  {
    // The folder is read completely and closed before any subfolder is entered, so the depth of
    // the tree does not add up open directory handles.
    DIR* d = dir.find('\0') == std::string::npos ? ::opendir(dir.c_str()) : nullptr;
    if (!d) {
      const int err = dir.find('\0') == std::string::npos ? errno : EINVAL;
      KV_WARN(kTarget, "[task][service] skip unreadable dir path={} error={}",
              log::cut(utf8_lossy(dir)), os_error_text(err));
      return Status{};
    }
    // The whole listing first; a failing read ends it (the rest is dropped).
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), e->d_type});
    }
    ::closedir(d);
  }
  // readdir promises no order, so sorting makes the result repeatable and decides which files come
  // before the cap.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  for (const Entry& e : entries) {
    if (e.name.front() == '.') continue;  // hidden (a replaced byte is never a ".")
    const std::string path = join(dir, e.name);
    unsigned char type = e.type;
    // Some file systems do not report the type in the listing. lstat is used rather than stat so
    // that a link is still seen as a link; whatever is neither link nor folder is treated as a
    // file.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) continue;  // links are neither followed nor collected
    if (type == DT_DIR) {
      // A full list stops the walk at every level, and files already in `out` stay there.
      if (Status s = collect_media_dir(path, out); !s) return s;
      continue;
    }
    auto ext = is_supported_media(path);
    if (!ext) continue;
    // These extensions are shared with other kinds of file, TypeScript sources for one, so the
    // content decides. Only the walk tests this; a file given directly to expand_media_paths is
    // judged by its extension.
    if ((*ext == "ts" || *ext == "mts") && !looks_like_mpeg_ts(path)) continue;
    if (Status s = push_media_path(path, out); !s) return s;
  }
  return Status{};
}

Result<std::vector<std::string>> expand_media_paths(const std::vector<std::string>& inputs) {
  std::vector<std::string> out;
  for (const std::string& input : inputs) {
    // Refused before anything reads it: the system would read the shorter path
    // before the NUL, which may name another file with an accepted extension.
    if (holds_nul(input)) {
      KV_WARN(kTarget, "[task][service] skip path holding NUL path={}", escaped_path(input));
      continue;
    }
    std::optional<std::string> converted = file_url_to_path(input);
    // The reference points into `converted` or `input`, and both outlive its use in this round.
    const std::string& path = converted ? *converted : input;
    Status s;
    if (is_directory(path))
      s = collect_media_dir(path, out);
    else if (is_supported_media(path))
      s = push_media_path(path, out);
    // An input that is neither folder nor supported file leaves `s` good and is passed over. On
    // the cap error the files collected so far are dropped and only the error is returned.
    if (!s) return std::move(s).error();
  }
  return out;
}

}  // namespace kv::task
