/*
 * Turns a requested range and a file size into the inclusive slice to send, and a path into a
 * content type. The range parser trims the header, reads its numbers with a strict decimal helper,
 * clamps the end to the file and then cuts the length to the caller's limit. Neither function
 * opens the file or keeps state.
 */
#include "platform/byte_range.h"

#include <cctype>
#include <charconv>

namespace kv::platform {
namespace {

// The number must fill the whole field: "12x", "+5" and values beyond 64 bits all fail.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size,
                                          std::uint64_t max_len) {
  header = trim(header);
  ByteRange r;
  if (header.empty()) {
    if (size == 0) return r;  // an empty file: 200 with no body
    r.end = std::min(size, max_len) - 1;
    // With 10 bytes and a limit of 4 the slice is 0 to 3 and partial, even though no range was
    // asked for.
    r.partial = size > max_len;
    return r;
  }
  if (header.substr(0, 6) != "bytes=") return std::nullopt;
  std::string_view range = trim(header.substr(6));
  if (range.find(',') != std::string_view::npos) return std::nullopt;  // one range only
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = trim(range.substr(0, dash)), b = trim(range.substr(dash + 1));
  std::uint64_t start = 0, end = 0;
  if (a.empty()) {  // suffix range: the last N bytes
    std::uint64_t n = 0;
    if (!parse_u64(b, n) || n == 0 || size == 0) return std::nullopt;
    // For 1000 bytes, "bytes=-200" gives 800 to 999; a suffix longer than the file starts at 0.
    start = n >= size ? 0 : size - n;
    end = size - 1;
  } else {
    // A start below size also proves the file is not empty, so size - 1 cannot wrap below.
    if (!parse_u64(a, start) || start >= size) return std::nullopt;
    if (b.empty())
      end = size - 1;
    else if (!parse_u64(b, end) || end < start)
      return std::nullopt;
    if (end >= size) end = size - 1;
  }
  if (end - start + 1 > max_len) end = start + max_len - 1;
  r.start = start;
  r.end = end;
  r.partial = true;
  return r;
}

std::string local_file_media_type(const std::string& path) {
  // The last dot of the whole path counts: "a.b/clip" yields "b/clip", which matches no row and
  // gets the default type.
  const auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Row {
    const char* ext;
    const char* type;
  };
  static constexpr Row kTypes[] = {
      {"wav", "audio/wav"},        {"mp3", "audio/mpeg"},      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},        {"flac", "audio/flac"},     {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},       {"wma", "audio/x-ms-wma"},  {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},        {"mov", "video/quicktime"}, {"webm", "video/webm"},
      {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
  };
  for (const Row& r : kTypes)
    if (ext == r.ext) return r.type;
  return "application/octet-stream";
}

}  // namespace kv::platform
