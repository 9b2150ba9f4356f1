/*
 * Checks the permission table, the opener's URL scope, the glob matcher and the built-in
 * application values against fixed expectations. The permission tests share one grant resolved
 * from three capability names and ask it for its table, for single decisions by command, window
 * and origin, and for the URLs it accepts. The last test builds an application context and
 * compares its configuration, icon, version and grant with literals. The shared grant is const, so
 * the tests can run in any order.
 */
#include "app/permissions.h"

#include <gtest/gtest.h>

#include "app/application_context.h"

namespace kv::app {
namespace {

// The static is resolved on the first call and reused after that, so the tests look at one and the
// same grant.
const PermissionGrant& grant() {
  static const PermissionGrant g =
      PermissionGrant::resolve({"default", "desktop-capability", "mobile-capability"});
  return g;
}

TEST(PermissionGrant, HoldsTheGrantedCommandsForMainOnly) {
  // Counts keys, not entries: a command granted twice still adds one. The context test expects the
  // same number, so both change together.
  EXPECT_EQ(grant().allowed().size(), 125u);
  for (const auto& [key, entries] : grant().allowed()) {
    // With a start position of 0, rfind can match only at the very beginning, so 0 means "has this
    // prefix" and npos means it has not.
    EXPECT_EQ(key.rfind("plugin:", 0), 0u) << key;
    EXPECT_EQ(key.find("core:"), std::string::npos) << key;
    for (const CommandGrant& g : entries) {
      EXPECT_TRUE(g.local_origin) << key;
      // The whole list is compared, so an entry for main plus a second window would fail as well.
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
    }
  }
  // Granted by the window defaults and by its own permission: two equal entries.
  EXPECT_EQ(grant().allowed().at("plugin:window|is_maximized").size(), 2u);
  EXPECT_EQ(grant().allowed().at("plugin:window|show").size(), 1u);
  // The key holds the command and the permission holds the name it was granted under; here they
  // differ, write against allow-write-file.
  EXPECT_EQ(grant().allowed().at("plugin:fs|write").front().permission, "fs:allow-write-file");
}

TEST(PermissionGrant, RefusesWhatIsNotGranted) {
  // The refused rows for window|show each change one thing in a permitted call: a capital S,
  // another window, the label main2 (so a label is not matched by prefix) or a foreign origin.
  struct Case { const char* key; const char* window; bool app_origin; bool allowed; };
  const Case cases[] = {
      {"plugin:window|show", "main", true, true},
      {"plugin:window|is_maximized", "main", true, true},
      {"plugin:fs|write_file", "main", true, true},
      {"plugin:clipboard-manager|write_text", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:autostart|is_enabled", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:window|unminimize", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:fs|read_dir", "main", true, false},
      {"plugin:fs|remove", "main", true, false},
      {"plugin:os|platform", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:notification|request_permission", "main", true, false},
      {"plugin:nope|nothing", "main", true, false},
      {"plugin:window|Show", "main", true, false},
      {"plugin:window|show", "other", true, false},
      {"plugin:window|show", "main2", true, false},
      {"plugin:window|show", "main", false, false},
      // The application's own commands carry no grant: never refused here.
      {"get_ui_theme", "main", true, true},
      {"nope", "other", false, true},
  };
  for (const Case& c : cases) {
    Status s = grant().check(c.key, c.window, c.app_origin);
    EXPECT_EQ(s.ok(), c.allowed) << c.key << " " << c.window;
    if (!c.allowed) {
      // The text names the command alone, so a wrong window, a foreign origin and an unknown
      // command read the same.
      EXPECT_EQ(s.error().message(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(PermissionGrant, OpenerScopeAcceptsOnlyItsFourSchemes) {
  struct Case { const char* url; bool ok; };
  const Case cases[] = {
      {"https://example.com/a?b", true}, {"http://x", true},     {"mailto:a@b.c", true},
      {"tel:+123", true},                {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},    {"HTTPS://example.com", false},
      {"ftp://x", false},                {"https:/x", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(grant().opener_allows(c.url), c.ok) << c.url;
  EXPECT_EQ(grant().opener_url_patterns(),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(PermissionGrant, GlobMatch) {
  // A star covers any run of characters, also an empty one, so a** matches a. The pattern must use
  // up the whole text: a*c fails on abcd because the d is left over.
  struct Case { const char* p; const char* t; bool m; };
  const Case cases[] = {{"*", "", true},       {"a*", "abc", true},  {"a*c", "abbc", true},
                        {"a*c", "abcd", false}, {"main", "main", true}, {"main", "mai", false},
                        {"*b*", "abc", true},   {"a**", "a", true}};
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.p, c.t), c.m) << c.p << " " << c.t;
}

TEST(ApplicationContext, CompiledInValues) {
  ApplicationContext ctx = generated_context(assets::AssetTable());
  const ApplicationConfig& c = ctx.config;
  EXPECT_EQ(c.product_name, "Kestrovale");
  EXPECT_EQ(c.version, "0.5.1");
  EXPECT_EQ(c.identifier, "com.kestrovale.desktop");
  // Fatal on purpose, since windows[0] below needs the element to exist.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 700);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.center);
  EXPECT_EQ(w.title, "Kestrovale");
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_EQ(c.capabilities,
            (std::vector<std::string>{"default", "desktop-capability", "mobile-capability"}));
  EXPECT_FALSE(c.csp);
  EXPECT_TRUE(c.asset_scope.empty());
  const auto& up = c.plugins.at("updater");
  EXPECT_EQ(up.size(), 3u);
  EXPECT_EQ(up.at("endpoints").size(), 1u);
  EXPECT_EQ(up.at("endpoints")[0].get<std::string>().rfind("https://", 0), 0u);
  EXPECT_EQ(up.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(up.at("windows").at("installMode"), "passive");
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  // Compares addresses, not bytes: the context must point at the built-in icon itself.
  EXPECT_EQ(ctx.default_window_icon.data(), default_window_icon_rgba().data());  // not copied
  EXPECT_EQ(ctx.package.name, "Kestrovale");
  // These three numbers repeat the version string checked above, so a new version changes both
  // places.
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 5u);
  EXPECT_EQ(ctx.package.version.patch, 1u);
  EXPECT_EQ(ctx.grant.allowed().size(), 125u);
}

}  // namespace
}  // namespace kv::app
