/*
 * Turns a list of capability ids into a lookup table from command keys, such as
 * "plugin:window|show", to the windows that may use them. Two static tables feed it:
 * capabilities() lists permission names and permission_rows() the commands behind each name.
 * PermissionGrant::resolve joins them by exact text, so a name missing from either table grants
 * nothing and raises no error. check and opener_allows then only read the result, comparing window
 * labels and URLs through glob_match.
 */
#include "app/permissions.h"

#include <fmt/core.h>

namespace kv::app {
namespace {

// One permission of a service and the commands it allows.
struct PermissionRow {
  std::string_view service;     // the permission prefix, e.g. "core:window"
  std::string_view permission;  // e.g. "default", "allow-show"
  std::vector<std::string_view> commands;
};

// The permissions that the capabilities refer to, with their commands. The
// "core" default set is the nine "core:*:default" sets.
const std::vector<PermissionRow>& permission_rows() {
  // Built on the first call and kept for the life of the process; the views in it point at string
  // literals, so they stay valid as long. Text assembled at run time could not be stored here
  // without an owner.
  static const std::vector<PermissionRow> rows = {
      {"core:app", "default",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"core:event", "default", {"emit", "emit_to", "listen", "unlisten"}},
      {"core:image", "default", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"core:menu", "default",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"core:path", "default",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"core:resources", "default", {"close"}},
      {"core:tray", "default",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"core:webview", "default",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"core:window", "default",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"core:window", "allow-close", {"close"}},
      {"core:window", "allow-hide", {"hide"}},
      {"core:window", "allow-minimize", {"minimize"}},
      {"core:window", "allow-set-background-color", {"set_background_color"}},
      {"core:window", "allow-set-focus", {"set_focus"}},
      {"core:window", "allow-set-theme", {"set_theme"}},
      {"core:window", "allow-show", {"show"}},
      {"core:window", "allow-start-dragging", {"start_dragging"}},
      {"core:window", "allow-toggle-maximize", {"toggle_maximize"}},
      {"core:window", "allow-is-maximized", {"is_maximized"}},
      {"autostart", "default", {"disable", "enable", "is_enabled"}},
      {"clipboard-manager", "allow-write-text", {"write_text"}},
      {"dialog", "default", {"message", "open", "save"}},
      {"fs", "allow-exists", {"exists"}},
      {"fs", "allow-read-text-file", {"read_text_file"}},
      {"fs", "allow-stat", {"stat"}},
      {"fs", "allow-write-file", {"write_file", "open", "write"}},
      {"log", "default", {"log"}},
      {"notification", "allow-notify", {"notify"}},
      {"opener", "default", {"open_url", "reveal_item_in_dir"}},
      {"os", "allow-locale", {"locale"}},
      {"process", "default", {"exit", "restart"}},
      {"updater", "default", {"check", "download", "download_and_install", "install"}},
  };
  return rows;
}

struct Capability {
  std::string_view id;
  // Patterns for glob_match, copied into each command grant made from this capability.
  std::vector<std::string_view> windows;
  std::vector<std::string_view> permissions;  // "service:permission" or "core:default"
};

// How the grant is divided among the capability files is ours: the desktop one
// carries the services the desktop pages use; the mobile one grants nothing here.
const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> caps = {
      {"default",
       {"main"},
       {"core:default", "core:window:allow-close", "core:window:allow-hide",
        "core:window:allow-minimize", "core:window:allow-set-background-color",
        "core:window:allow-set-focus", "core:window:allow-set-theme", "core:window:allow-show",
        "core:window:allow-start-dragging", "core:window:allow-toggle-maximize",
        "core:window:allow-is-maximized", "clipboard-manager:allow-write-text", "dialog:default",
        "fs:allow-exists", "fs:allow-read-text-file", "fs:allow-stat", "fs:allow-write-file",
        "log:default", "notification:allow-notify", "opener:default", "os:allow-locale",
        "process:default"}},
      {"desktop-capability", {"main"}, {"autostart:default", "updater:default"}},
      {"mobile-capability", {"main"}, {}},
  };
  return caps;
}

// Command keys leave out the "core:" prefix: "core:window" gives "plugin:window|show", while "fs"
// stays as it is and gives "plugin:fs|stat".
std::string key_service(std::string_view service) {
  if (service.substr(0, 5) == "core:") service.remove_prefix(5);
  return std::string(service);
}

}  // namespace

bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with one backtrack point per "*".
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    // Tested before plain equality, since a "*" in the text would otherwise use up the pattern's
    // star as an ordinary character.
    if (pi < p.size() && p[pi] == '*') {
      // The star first takes nothing; `star` and `mark` record where to resume if that turns out
      // too short.
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries from there. With "*ab" on "aab",
      // the first "a" matches, the second is not "b", so the star takes the first "a" and "ab"
      // then fits the rest. Earlier stars need no retry, because the latest one can absorb
      // whatever they would.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up, so only trailing stars may be left over: "mailto:*" accepts a bare
  // "mailto:", but "a*b" does not accept "a".
  return pi == p.size();
}

std::string not_allowed_by_acl(std::string_view command_key) {
  return fmt::format("Command {} not allowed by ACL", command_key);
}

// Collects the grants of the listed capabilities. An unknown id is skipped, and an empty list
// yields a grant that refuses each plugin command. An id listed twice appends its entries twice,
// which changes no answer of check.
PermissionGrant PermissionGrant::resolve(const std::vector<std::string>& capability_ids) {
  PermissionGrant g;
  auto grant_permission = [&](std::string_view full, const Capability& cap) {
    std::vector<std::string_view> refs;
    // Handled before the split below, which would look for a service called "core"; no row has
    // that name, so the whole set would be lost.
    if (full == "core:default") {
      for (std::string_view s : {"core:path", "core:event", "core:window", "core:webview",
                                 "core:app", "core:image", "core:resources", "core:menu",
                                 "core:tray"})
        refs.push_back(s);
      for (std::string_view service : refs)
        for (const PermissionRow& row : permission_rows())
          if (row.service == service && row.permission == "default")
            for (std::string_view cmd : row.commands)
              g.allowed_[fmt::format("plugin:{}|{}", key_service(service), cmd)].push_back(
                  {true, {cap.windows.begin(), cap.windows.end()},
                   fmt::format("{}:default", service)});
      return;
    }
    // The last colon separates the two, as the service may hold one itself:
    // "core:window:allow-show" splits into "core:window" and "allow-show". Without a colon both
    // parts become the full text, which matches no row.
    const auto colon = full.rfind(':');
    const std::string_view service = full.substr(0, colon);
    const std::string_view perm = full.substr(colon + 1);
    for (const PermissionRow& row : permission_rows()) {
      if (row.service != service || row.permission != perm) continue;
      for (std::string_view cmd : row.commands)
        g.allowed_[fmt::format("plugin:{}|{}", key_service(service), cmd)].push_back(
            {true, {cap.windows.begin(), cap.windows.end()}, std::string(full)});
    }
    // The URL patterns hang on this one permission, apart from the command rows: being allowed to
    // call open_url does not by itself decide which addresses pass. Assigning rather than
    // appending keeps the list at four patterns if the permission comes up again.
    if (service == "opener" && perm == "default")
      g.opener_urls_ = {"mailto:*", "tel:*", "http://*", "https://*"};
  };
  for (const std::string& id : capability_ids)
    for (const Capability& cap : capabilities())
      if (cap.id == id)
        for (std::string_view p : cap.permissions) grant_permission(p, cap);
  return g;
}

Status PermissionGrant::check(std::string_view key, std::string_view window_label,
                              bool from_app_origin) const {
  // Keys without this prefix are outside the table and succeed here, before origin or window is
  // looked at.
  if (key.substr(0, 7) != "plugin:") return {};
  const auto it = allowed_.find(key);
  if (it != allowed_.end() && from_app_origin)
    for (const CommandGrant& g : it->second)
      if (g.local_origin)
        for (const std::string& w : g.windows)
          if (glob_match(w, window_label)) return {};
  // An unknown command, a foreign origin and a window that no pattern covers all end here with the
  // same text, so a caller cannot tell them apart.
  return plain_error(not_allowed_by_acl(key));
}

bool PermissionGrant::opener_allows(std::string_view url) const {
  for (const std::string& p : opener_urls_)
    if (glob_match(p, url)) return true;
  return false;
}

}  // namespace kv::app
