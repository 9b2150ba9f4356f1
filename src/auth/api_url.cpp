/*
 * Cuts the scheme, host and port out of an absolute URL by scanning its text, then decides whether
 * plain http may be used with that host. url_origin makes its cuts in a fixed order, and each
 * relies on the ones before it. is_allowed_origin takes the result and compares lower-case text,
 * which url_origin guarantees.
 */
#include "auth/api_url.h"

#include <algorithm>
#include <cctype>

namespace kv::auth {
namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

Result<UrlOrigin, std::string> url_origin(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return Err(std::string("relative URL without a base"));
  UrlOrigin o;
  o.scheme = lower(url.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https")
    return Err("URL scheme is not allowed: " + o.scheme);
  std::string_view rest = url.substr(sep + 3);
  // The path, query and fragment go first, so an '@' or ':' in them can't be taken for part of the
  // authority.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // With user info, the host is what follows the last '@': user:pw@host:81 leaves host:81.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // Colons inside the brackets belong to the address, so the port is looked for after ']':
  // [::1]:8080 gives host [::1] and port 8080.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Err(std::string("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err(std::string("invalid port number"));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Err(std::string("empty host"));
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '%' || c == '\\')
      return Err(std::string("invalid international domain name"));
  o.host = lower(host);
  o.port = o.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    unsigned long v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return Err(std::string("invalid port number"));
      v = v * 10 + static_cast<unsigned long>(c - '0');
      // Checking after each digit keeps v below 655360, so a long run of digits can't overflow it.
      if (v > 65535) return Err(std::string("invalid port number"));
    }
    o.port = static_cast<std::uint16_t>(v);
  }
  return o;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t i = 0;
  // The <= gives a trailing dot one last, empty part, which is refused: "127.0.0.1." fails there,
  // while "127.1" fails below with two parts.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view p = host.substr(i, j - i);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

bool is_allowed_origin(const UrlOrigin& o) {
  return o.scheme == "https" || (o.scheme == "http" && is_loopback_host(o.host));
}

}  // namespace kv::auth
