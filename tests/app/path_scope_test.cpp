#include "app/path_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace kv::app {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kv-scope-XXXXXX").string();
    path = fs::canonical(mkdtemp(t.data()));
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(PathScope, OnlyExactlyAdmittedCanonicalFiles) {
  TempDir d;
  fs::create_directories(d.path / "sub");
  std::ofstream(d.path / "a.wav") << "RIFF";
  std::ofstream(d.path / "b.wav") << "RIFF";
  std::ofstream(d.path / "sub" / "c.wav") << "RIFF";
  fs::create_symlink(d.path / "a.wav", d.path / "link.wav");
  PathScope scope;
  EXPECT_TRUE(scope.empty());
  ASSERT_TRUE(scope.admit(d.path / "sub" / ".." / "a.wav"));  // stored canonical
  EXPECT_FALSE(scope.admit(d.path / "missing.wav"));
  EXPECT_FALSE(scope.admit(d.path / "sub"));  // folders are not files

  const std::string a = (d.path / "a.wav").string();
  struct Case { std::string raw; bool ok; };
  const Case cases[] = {
      {a, true},
      {(d.path / "b.wav").string(), false},                       // not admitted
      {(d.path / "sub" / ".." / "a.wav").string(), false},         // traversal
      {(d.path / "." / "a.wav").string(), false},
      {(d.path / "link.wav").string(), false},                     // a link to it
      {a + std::string("\0x", 2), false},                          // NUL
      {"a.wav", false},                                            // relative
      {"", false},
      {a + "/", false},
  };
  for (const Case& c : cases) {
    auto r = scope.resolve(c.raw);
    EXPECT_EQ(r.ok(), c.ok) << c.raw;
    if (r) {
      EXPECT_EQ(r->string(), a);
    } else {
      EXPECT_EQ(r.error().message().rfind("forbidden path: ", 0), 0u) << c.raw;
    }
  }
}

TEST(PathScope, AssetUrlPaths) {
  struct Case { const char* url; const char* path; };  // path null: refused
  const Case cases[] = {
      {"asset://localhost/%2Fhome%2Fu%2Fa.wav", "/home/u/a.wav"},
      {"asset://localhost//home/u/a.wav", "/home/u/a.wav"},
      {"asset://localhost/home/u/a.wav", "/home/u/a.wav"},
      {"asset://localhost/home/u/%E4%B8%AD.wav", "/home/u/中.wav"},
      {"asset://localhost/%2Fhome%2Fu%2Fa.wav?x=1", "/home/u/a.wav"},
      {"asset://localhost/%2Fhome%2F..%2Fetc%2Fpasswd", nullptr},
      {"asset://localhost/%2Fhome%2F%2e%2E%2Fetc%2Fpasswd", nullptr},
      {"asset://localhost/home/../etc/passwd", nullptr},
      {"asset://localhost/%2Fa.wav%00.txt", nullptr},
      {"asset://other/%2Fa.wav", nullptr},
      {"file:///etc/passwd", nullptr},
  };
  for (const Case& c : cases) {
    auto r = asset_url_path(c.url);
    EXPECT_EQ(r.ok(), c.path != nullptr) << c.url;
    if (r && c.path) {
      EXPECT_EQ(*r, c.path) << c.url;
    }
  }
}

}  // namespace
}  // namespace kv::app
