// Which URLs the page may hand to the desktop's default handler: inside the
// opener's scope ("mailto:*", "tel:*", "http://*", "https://*") and carrying no
// user name or password; anything else is refused with "Not allowed to open url "
// + the URL.
#pragma once

#include <string_view>

#include "app/permissions.h"
#include "base/result.h"

namespace kv::platform::services {

Status check_open_url(const app::PermissionGrant& grant, std::string_view url);

}  // namespace kv::platform::services
