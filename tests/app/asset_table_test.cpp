#include "assets/asset_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "test_brotli.h"

namespace kv::assets {
namespace {
namespace fs = std::filesystem;
using kv::testing::brotli;
using kv::testing::text;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryEntryDecompressesToItsSourceFile) {
  const AssetTable& t = embedded_asset_table();
  const fs::path root = KV_ASSET_ROOT;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), root).generic_string());
  // The build's manifest and module lists stay out of the program.
  std::erase_if(on_disk, [](const std::string& p) { return p.rfind("/.vite/", 0) == 0; });
  std::set<std::string> embedded;
  for (const AssetEntry& e : t.entries()) {
    embedded.insert(std::string(e.path));
    auto bytes = t.lookup(e.path);
    ASSERT_TRUE(bytes) << e.path;
    EXPECT_EQ(text(*bytes), read_file(root / std::string(e.path.substr(1)))) << e.path;
    EXPECT_LT(e.data.size(), bytes->size() + 64) << e.path;
  }
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(embedded.count("/index.html"));
}

TEST(EmbeddedAssets, ScriptsCarryTheirPolicyHash) {
  for (const AssetEntry& e : embedded_asset_table().entries()) {
    const bool script = e.path.size() > 3 && e.path.substr(e.path.size() - 3) == ".js";
    if (script) {
      EXPECT_EQ(e.csp_hash.substr(0, 8), "'sha256-") << e.path;
      EXPECT_EQ(e.csp_hash.size(), 8u + 44u + 1u) << e.path;
    } else {
      EXPECT_TRUE(e.csp_hash.empty()) << e.path;
    }
  }
}

TEST(AssetTable, LookupIsExactAndCaseSensitive) {
  OwnedAssetTable owned({{"/index.html", brotli("<!DOCTYPE html>"), ""},
                         {"/assets/a.js", brotli("let a"), ""},
                         {"/assets/A.js", brotli("let A"), ""}});
  const AssetTable& t = owned.table();
  struct Case { const char* path; const char* want; };  // want null: absent
  const Case cases[] = {
      {"/index.html", "<!DOCTYPE html>"}, {"/assets/a.js", "let a"}, {"/assets/A.js", "let A"},
      {"/assets/a.JS", nullptr},          {"index.html", nullptr},  {"/index.html/", nullptr},
      {"", nullptr},                      {"/assets/a.j", nullptr},
  };
  for (const Case& c : cases) {
    auto r = t.lookup(c.path);
    if (c.want) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(text(*r), c.want) << c.path;
    } else {
      EXPECT_FALSE(r) << c.path;
    }
  }
}

TEST(AssetTable, ManyEntriesAllFound) {
  std::vector<OwnedAssetTable::File> files;
  for (int i = 0; i < 300; ++i)
    files.push_back({"/assets/f" + std::to_string(i) + ".js", brotli(std::to_string(i)), ""});
  OwnedAssetTable owned(std::move(files));
  for (int i = 0; i < 300; ++i) {
    auto r = owned.table().lookup("/assets/f" + std::to_string(i) + ".js");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(text(*r), std::to_string(i));
  }
  EXPECT_FALSE(owned.table().lookup("/assets/f300.js"));
}

TEST(AssetTable, CorruptStreamsCountAsAbsent) {
  auto good = brotli(std::string(5000, 'x') + "end");
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2);
  auto trailing = good;
  trailing.push_back(0x42);
  OwnedAssetTable owned({{"/garbage", {0xde, 0xad, 0xbe, 0xef, 0x01}, ""},
                         {"/truncated", truncated, ""},
                         {"/trailing", trailing, ""},
                         {"/empty", {}, ""},
                         {"/good", good, ""}});
  for (const char* p : {"/garbage", "/truncated", "/trailing", "/empty"})
    EXPECT_FALSE(owned.table().lookup(p)) << p;
  ASSERT_TRUE(owned.table().lookup("/good"));
  EXPECT_EQ(owned.table().lookup("/good")->size(), 5003u);
}

TEST(AssetTable, EachLookupReturnsAnIndependentBuffer) {
  OwnedAssetTable owned({{"/index.html", brotli("<html>same</html>"), ""}});
  auto a = owned.table().lookup("/index.html");
  auto b = owned.table().lookup("/index.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  (*a)[0] = 'X';
  EXPECT_NE(*a, *b);
  EXPECT_EQ(text(*owned.table().lookup("/index.html")), "<html>same</html>");
}

}  // namespace
}  // namespace kv::assets
