/*
 * Maps a request path to a table key, looks it up with fallbacks and labels the bytes with a
 * content type. serve_app_asset drives the rest: asset_key_for_path decodes and normalises the
 * path, the table returns decompressed bytes, and asset_content_type inspects those bytes before
 * it falls back on the extension. The functions keep no state and touch no file system, so a path
 * reaches just what the table holds. A path that matches nothing ends at the start page.
 */
#include "assets/asset_serving.h"

#include <cstring>

namespace kv::assets {
namespace {

// Gives -1 for a non-hex character, which makes percent_decode_lossy keep the "%" as literal text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies valid UTF-8 sequences, replacing each maximal invalid prefix by U+FFFD.
std::string utf8_lossy(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    // The smallest code point that needs len bytes. Overlong forms fall below it and are refused:
    // C0 80 decodes to 0, under 0x80.
    std::uint32_t min = 0;
    if (c < 0x80) len = 1;
    else if ((c & 0xe0) == 0xc0) { len = 2; min = 0x80; }
    else if ((c & 0xf0) == 0xe0) { len = 3; min = 0x800; }
    else if ((c & 0xf8) == 0xf0 && c <= 0xf4) { len = 4; min = 0x10000; }
    bool ok = len > 0 && i + len <= n;
    // The shift leaves the lead byte's payload bits, 0x1f for two bytes. C3 A9 gives 3, then 3 *
    // 64 + 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? c : (c & (0x7f >> len));
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if (ok && len > 1 && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Always steps past the bad byte, so the loop advances, then swallows the continuation bytes
      // behind it under the same mark. C3 28 becomes one mark followed by "(".
      ++i;
      while (i < n && (s[i] & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with_bytes(std::span<const std::uint8_t> b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

bool looks_like_html(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  if (b.size() >= 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf) i = 3;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  static constexpr std::string_view kTags[] = {"<!doctype html", "<html", "<head", "<body"};
  for (std::string_view tag : kTags) {
    // i never exceeds b.size(), so the subtraction cannot wrap.
    if (b.size() - i < tag.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < tag.size() && match; ++k) {
      unsigned char c = b[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      match = c == static_cast<unsigned char>(tag[k]);
    }
    if (match) {
      // The tag name has to end here, or "<header>" would pass as "<head".
      const std::size_t after = i + tag.size();
      if (after == b.size() || b[after] == '>' || b[after] == ' ' || b[after] == '\t' ||
          b[after] == '\n' || b[after] == '\r')
        return true;
    }
  }
  return false;
}

// Types recognised by signature; empty when none matches.
std::string_view sniff(std::span<const std::uint8_t> b) {
  if (starts_with_bytes(b, "wOFF") || starts_with_bytes(b, "wOF2")) return "application/font-woff";
  // The explicit length is needed because this signature starts with a zero byte: as a plain
  // literal it would be an empty view, which matches all input.
  if (starts_with_bytes(b, std::string_view("\x00\x01\x00\x00", 4)) || starts_with_bytes(b, "true") ||
      starts_with_bytes(b, "OTTO"))
    return "application/font-sfnt";
  if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(b, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with_bytes(b, "GIF87a") || starts_with_bytes(b, "GIF89a")) return "image/gif";
  if (b.size() >= 12 && starts_with_bytes(b, "RIFF") && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return "image/webp";
  if (starts_with_bytes(b, std::string_view("\x00\x61\x73\x6d", 4))) return "application/wasm";
  if (looks_like_html(b)) return "text/html";
  return {};
}

std::string_view by_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string_view ext = path.substr(dot + 1);
  struct Row { std::string_view ext, type; };
  static constexpr Row kTypes[] = {
      {"html", "text/html"}, {"js", "text/javascript"}, {"css", "text/css"},
      {"svg", "image/svg+xml"}, {"txt", "text/plain"},
  };
  // The comparison is case-sensitive: "HTML" gets the default type.
  for (const Row& r : kTypes)
    if (r.ext == ext) return r.type;
  return "application/octet-stream";
}

}  // namespace

std::string percent_decode_lossy(std::string_view in) {
  std::string raw;
  raw.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input. A cut-off "%4" at the end, or "%zz", is copied
    // unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += in[i];
  }
  // UTF-8 is checked after all escapes are decoded, since one character may span several of them,
  // as in "%C3%A9".
  return utf8_lossy(raw);
}

std::string asset_key_for_path(std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Decoding comes before the split, so "%2F" separates components just like a plain slash.
  const std::string decoded = percent_decode_lossy(p);
  std::string_view rest = decoded;
  if (rest.empty()) return "/index.html";
  if (rest.front() == '/') rest.remove_prefix(1);
  std::string key;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view comp = rest.substr(start, end - start);
    // Empty components vanish: "//a//b" gives "/a/b". "." and ".." get no special meaning and stay
    // in the key as ordinary names.
    if (!comp.empty()) {
      key += '/';
      key += comp;
    }
    start = end + 1;
  }
  return key.empty() ? "/index.html" : key;
}

std::string asset_content_type(std::span<const std::uint8_t> bytes, std::string_view path) {
  if (!ends_with(path, ".svg")) {
    const std::string_view sniffed = sniff(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
  }
  return std::string(by_extension(path));
}

std::optional<ServedAsset> serve_app_asset(const AssetTable& table, std::string_view request_path) {
  const std::string key = asset_key_for_path(request_path);
  // The order is the priority. "/history/0190" is tried as it stands, then with the two suffixes,
  // and ends at "/index.html".
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& c : candidates) {
    if (auto bytes = table.lookup(c)) {
      ServedAsset out;
      // The extension comes from the requested key, not from the candidate that answered. For an
      // extensionless route served by the start page, the HTML signature supplies "text/html".
      // This must run before the bytes are moved out below.
      out.content_type = asset_content_type(*bytes, key);
      out.key = c;
      out.bytes = std::move(*bytes);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace kv::assets
