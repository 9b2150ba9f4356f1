// Absolute http and https URLs parsed and serialised by the WHATWG URL
// Standard's basic URL parser, as far as those two schemes go: user info, host
// (percent-decoding, domain to ASCII by UTS #46 as the Standard configures it,
// forbidden code points, IPv4 in every number form, IPv6 with compression),
// port, path (dot segments, "%2e" forms, percent-encoding), query and fragment,
// and the serialisation. There is no base URL and no state override.
//
//   auto u = kv::platform::parse_http_url("HTTPS://Example.COM:443/a/./b/");
//   // u->href() == "https://example.com/a/b/", u->port == none
//
// Any other scheme (file, ws, mailto, ...) is refused as UnsupportedScheme
// once its name has been read; nothing else about such a URL is checked.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::platform {

struct ParsedUrl {
  std::string scheme;    // "http" or "https"
  std::string username;  // percent-encoded, may be empty
  std::string password;  // percent-encoded, may be empty
  std::string host;      // serialised: an ASCII domain, a dotted IPv4 address or "[IPv6]"
  std::optional<std::uint16_t> port;    // none for the scheme's default port
  std::string path;                     // serialised, starts with "/"
  std::optional<std::string> query;     // without the "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without the "#"; "" for a bare "#"

  // The URL serialiser's output.
  std::string href() const;
};

enum class UrlParseError {
  Invalid,            // the Standard's parser returns failure
  UnsupportedScheme,  // a scheme other than http and https
};

// `input` is UTF-8; ill-formed sequences read as U+FFFD (the Standard parses
// scalar values).
Result<ParsedUrl, UrlParseError> parse_http_url(std::string_view input);

}  // namespace kv::platform
