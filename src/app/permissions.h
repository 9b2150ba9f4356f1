// The compiled-in grant for the page's calls of the shell's own services
// ("plugin:" + service + "|" + command) and the opener's URL scope. The
// application's own commands carry no grant and are not checked here.
//
//   const PermissionGrant& g = app_permission_grant();
//   Status s = g.check("plugin:fs|read_dir", "main", true);
//   // s.error().message() == "Command plugin:fs|read_dir not allowed by ACL"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kv::app {

struct CommandGrant {
  bool local_origin = true;                       // only pages of the app's own origin
  std::vector<std::string> windows{"main"};       // window label patterns (exact)
  std::string permission;                         // the permission that granted it
};

class PermissionGrant {
 public:
  // Builds the grant from the three capability references and the services'
  // permission tables.
  static PermissionGrant resolve(const std::vector<std::string>& capabilities);

  // Ok for an application command, and for a service command granted to
  // `window_label` from a page of the app's origin; else the refusal text.
  Status check(std::string_view command_key, std::string_view window_label,
               bool from_app_origin) const;

  const std::map<std::string, std::vector<CommandGrant>, std::less<>>& allowed() const {
    return allowed_;
  }
  // The opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
  const std::vector<std::string>& opener_url_patterns() const { return opener_urls_; }
  bool opener_allows(std::string_view url) const;

 private:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
  std::vector<std::string> opener_urls_;
};

// The refusal text for a service command outside the grant.
std::string not_allowed_by_acl(std::string_view command_key);

// "*" stands for any text; every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace kv::app
