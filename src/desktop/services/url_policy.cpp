#include "desktop/services/url_policy.h"

#include <fmt/core.h>

namespace kv::platform::services {
namespace {

bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A user name or password in the authority of an http(s) URL ("https://u:p@host/").
bool carries_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme_end + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // Some parsers also end the authority at a backslash; treat one as suspect too.
  return authority.find('@') != std::string_view::npos ||
         authority.find('\\') != std::string_view::npos;
}

}  // namespace

Status check_open_url(const app::PermissionGrant& grant, std::string_view url) {
  bool ok = grant.opener_allows(url) && (has_prefix(url, "mailto:") || has_prefix(url, "tel:") ||
                                         has_prefix(url, "http://") || has_prefix(url, "https://"));
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ok = false;
  if (ok && (has_prefix(url, "http://") || has_prefix(url, "https://")) && carries_credentials(url))
    ok = false;
  if (!ok) return plain_error(fmt::format("Not allowed to open url {}", url));
  return {};
}

}  // namespace kv::platform::services
