// The parts of a request URL that decide where it may go: its scheme, host
// and port (the origin). Used to refuse URLs that are not https and to keep
// the Authorization header on its own origin across redirects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace kv::auth {

struct UrlOrigin {
  std::string scheme;      // lower case
  std::string host;        // lower case; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // the scheme's default when none is written

  bool operator==(const UrlOrigin&) const = default;
};

// The origin of an absolute http or https URL; the reason when it has none.
Result<UrlOrigin, std::string> url_origin(std::string_view url);
// localhost, 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host);
// https anywhere; http only to a loopback host.
bool is_allowed_origin(const UrlOrigin& origin);

}  // namespace kv::auth
