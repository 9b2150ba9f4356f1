#include "app/application_context.h"

#include <array>

#include "base/app_info.h"

namespace kv::app {
namespace {

// A teal rounded square with a white wave, drawn at compile time.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int dx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
      const int dy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
      const bool inside = dx * dx + dy * dy <= 36;
      // The wave: a band around a triangle-ish curve through the middle.
      const int phase = x % 14;
      const int cy = 16 + (phase < 7 ? phase - 3 : 10 - phase);
      const bool wave = x >= 5 && x <= 26 && (y - cy) * (y - cy) <= 2;
      std::uint8_t* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      if (!inside) continue;
      p[0] = wave ? 255 : 31;
      p[1] = wave ? 255 : 122;
      p[2] = wave ? 255 : 140;
      p[3] = 255;
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, 32 * 32 * 4> kIcon = make_icon();

// The public half of the update signing key (minisign form, base64). The
// release process owns the secret half; replace this with its public key.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEIwRjU0NzZERTM3NDE4MjYKUldRbUdIVGpiVWYxc0hsSkYrYmJHcVM5UlBTUnZ1YVNSbk1HSXBNU2VPNS9qWWhTcDVsLzBuU2cK";
constexpr const char* kUpdaterEndpoint = "https://updates.kestrovale.app/update.json";

}  // namespace

std::span<const std::uint8_t> default_window_icon_rgba() { return kIcon; }

ApplicationContext generated_context(assets::AssetTable assets) {
  ApplicationContext ctx;
  ApplicationConfig& c = ctx.config;
  c.product_name = app_info::kProductName;
  c.version = app_info::kVersion;
  c.identifier = app_info::kIdentifier;
  c.windows.push_back(WindowConfig{});
  c.capabilities = {"default", "desktop-capability", "mobile-capability"};
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.external_bin = {"binaries/ffmpeg"};
  nlohmann::ordered_json updater;
  updater["endpoints"] = nlohmann::ordered_json::array({kUpdaterEndpoint});
  updater["pubkey"] = kUpdaterPubkey;
  updater["windows"] = {{"installMode", "passive"}};
  c.plugins["updater"] = std::move(updater);

  ctx.package = {app_info::kProductName, SemVer{0, 5, 1}, "you", "A Kestrovale desktop app",
                 "kestrovale"};
  ctx.grant = PermissionGrant::resolve(c.capabilities);
  ctx.assets = assets;
  ctx.default_window_icon = kIcon;
  return ctx;
}

}  // namespace kv::app
