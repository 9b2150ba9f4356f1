// The compiled-in configuration of the program, built once at start by
// `generated_context` and read-only afterwards: names, the main window, the
// capability grant, the updater settings, the default icon and the asset table.
//
//   ApplicationContext ctx = generated_context(assets::embedded_asset_table());
//   ctx.config.windows[0].label == "main"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/permissions.h"
#include "assets/asset_table.h"

namespace kv::app {

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  int width = 1000;
  int height = 700;
  bool center = false;
  std::string title = "Kestrovale";
  bool visible = false;
  bool decorations = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true;
  bool drag_drop_enabled = true;
  bool shadow = true;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> capabilities;
  std::optional<std::string> csp;             // none
  std::vector<std::string> asset_scope;       // empty: files are admitted at run time
  std::string dev_url;                        // build only
  std::string frontend_dist;                  // build only
  std::vector<std::string> bundle_icons;      // packaging only
  std::vector<std::string> external_bin;      // packaging only
  nlohmann::ordered_json plugins;             // {"updater": {...}}
};

struct ApplicationContext {
  ApplicationConfig config;
  assets::AssetTable assets;
  std::span<const std::uint8_t> default_window_icon;  // 32 x 32 RGBA, 4096 bytes
  int icon_width = 32, icon_height = 32;
  PackageInfo package;
  PermissionGrant grant;
};

// Builds the record from literals; reads nothing from outside.
ApplicationContext generated_context(assets::AssetTable assets);

// The 32 x 32 RGBA pixels compiled into the program.
std::span<const std::uint8_t> default_window_icon_rgba();

}  // namespace kv::app
