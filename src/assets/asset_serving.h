// How the main window's requests to the application's own origin are answered
// from the asset table: path rules, fallbacks to the start page, content types.
//
//   auto r = serve_app_asset(embedded_asset_table(), "/history/0190-...");
//   // r->bytes is index.html, r->content_type "text/html"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.h"

namespace kv::assets {

struct ServedAsset {
  std::string key;  // the table path that answered
  std::vector<std::uint8_t> bytes;
  std::string content_type;
};

// Percent-decodes `in`; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view in);

// The table key for a request path: one trailing "/" dropped, percent-decoded,
// empty meaning "index.html", "/" + the components joined by "/".
std::string asset_key_for_path(std::string_view request_path);

// The content type: file signature first (unless the path ends in ".svg"), then
// the extension after the last ".".
std::string asset_content_type(std::span<const std::uint8_t> bytes, std::string_view path);

// Tries the key, key + ".html", key + "/index.html", then "/index.html"; absent
// only when not even the start page can be produced.
std::optional<ServedAsset> serve_app_asset(const AssetTable& table, std::string_view request_path);

}  // namespace kv::assets
