#include "assets/asset_serving.h"

#include <gtest/gtest.h>

#include "test_brotli.h"

namespace kv::assets {
namespace {
using kv::testing::brotli;
using kv::testing::text;

const std::string kIndex = "<!DOCTYPE html><html><body>start</body></html>";
const std::string kWoff2 = std::string("wOF2") + std::string(40, '\0');
const std::string kTtf = std::string("\x00\x01\x00\x00", 4) + std::string(40, '\1');

OwnedAssetTable make_table(bool corrupt_index = false) {
  return OwnedAssetTable({
      {"/index.html", corrupt_index ? std::vector<std::uint8_t>{1, 2, 3} : brotli(kIndex), ""},
      {"/assets/index-DaQ0A5wW.js", brotli("export const main = 1;"), ""},
      {"/assets/index-BLg4DRir.css", brotli("body{}"), ""},
      {"/assets/x-y.js", brotli("export const xy = 1;"), ""},
      {"/assets/KaTeX_Main-Regular.woff2", brotli(kWoff2), ""},
      {"/assets/KaTeX_Main-Regular.ttf", brotli(kTtf), ""},
      {"/assets/font.bin", brotli(kWoff2), ""},
      {"/assets/broken.js", {9, 9, 9}, ""},
      // An icon whose text would sniff as HTML: ".svg" goes by its extension.
      {"/favicon.svg", brotli("<html><svg xmlns='http://www.w3.org/2000/svg'/></html>"), ""},
      {"/licenses/LICENSE.txt", brotli("MIT License"), ""},
      {"/about.html", brotli("<!doctype html><p>about"), ""},
      {"/docs/index.html", brotli("<html><p>docs"), ""},
      {"/中文.js", brotli("export {}"), ""},
  });
}

TEST(AssetServing, PathRulesFallbacksAndTypes) {
  auto owned = make_table();
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/history/01939a8e-7c1d-7000-8000-000000000001", "/index.html", "text/html"},
      {"/assets/index-DaQ0A5wW.js", "/assets/index-DaQ0A5wW.js", "text/javascript"},
      {"/assets/index-DaQ0A5wW.js/", "/assets/index-DaQ0A5wW.js", "text/javascript"},
      {"/assets/index-BLg4DRir.css", "/assets/index-BLg4DRir.css", "text/css"},
      {"/assets/x%2Dy.js", "/assets/x-y.js", "text/javascript"},
      {"/assets/%78-y.js", "/assets/x-y.js", "text/javascript"},
      {"/%E4%B8%AD%E6%96%87.js", "/中文.js", "text/javascript"},
      {"//assets//x-y.js", "/assets/x-y.js", "text/javascript"},
      {"/assets/x.js", "/index.html", "text/html"},
      {"/assets/broken.js", "/index.html", "text/html"},
      {"/assets/KaTeX_Main-Regular.woff2", "/assets/KaTeX_Main-Regular.woff2",
       "application/font-woff"},
      {"/assets/KaTeX_Main-Regular.ttf", "/assets/KaTeX_Main-Regular.ttf",
       "application/font-sfnt"},
      {"/assets/font.bin", "/assets/font.bin", "application/font-woff"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/licenses/LICENSE.txt", "/licenses/LICENSE.txt", "text/plain"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    auto r = serve_app_asset(owned.table(), c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->key, c.key) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
  }
  EXPECT_EQ(text(serve_app_asset(owned.table(), "/")->bytes), kIndex);
}

TEST(AssetServing, WithoutAStartPageNothingIsServed) {
  auto owned = make_table(/*corrupt_index=*/true);
  EXPECT_FALSE(serve_app_asset(owned.table(), "/"));
  EXPECT_FALSE(serve_app_asset(owned.table(), "/assets/missing.js"));
  EXPECT_TRUE(serve_app_asset(owned.table(), "/assets/x-y.js"));
}

TEST(AssetServing, PercentDecodingIsLossyForNonUtf8) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"/a%2Db", "/a-b"},          {"/a%2db", "/a-b"},
      {"/a%FFb", "/a\xEF\xBF\xBD" "b"}, {"/a%C3%A9", "/a\xC3\xA9"},
      {"/a%C3", "/a\xEF\xBF\xBD"},  {"/a%zz", "/a%zz"},
      {"/a%2", "/a%2"},            {"/a%", "/a%"},
      {"/%ED%A0%80", "/\xEF\xBF\xBD"},  // a lone surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

TEST(AssetServing, ContentTypeBySignatureThenExtension) {
  auto b = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case { std::string bytes; const char* path; const char* type; };
  const Case cases[] = {
      {"wOFF....", "/a.woff", "application/font-woff"},
      {"wOF2....", "/a.woff2", "application/font-woff"},
      {kTtf, "/a.ttf", "application/font-sfnt"},
      {"  <!DOCTYPE html><html>", "/a.js", "text/html"},
      {"<svg/>", "/a.svg", "image/svg+xml"},
      {"<html>", "/a.svg", "image/svg+xml"},
      {"plain words", "/a.txt", "text/plain"},
      {"const a = 1", "/a.js", "text/javascript"},
      {"a{}", "/a.css", "text/css"},
      {"<p>", "/a.html", "text/html"},
      {"\x89PNG\r\n\x1a\n....", "/a.bin", "image/png"},
      {"???", "/noext", "application/octet-stream"},
      {"???", "/dir.v2/noext", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_content_type(b(c.bytes), c.path), c.type) << c.path;
}

}  // namespace
}  // namespace kv::assets
