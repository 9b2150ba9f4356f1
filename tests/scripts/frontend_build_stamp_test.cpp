// scripts/build-frontend builds only when the bundle's inputs changed, and never
// keeps a bundle that is missing or not the one it built. The script runs for
// real (bash, sha256sum, node) in a scratch tree; the bundler is a stand-in
// `npm` first on PATH that counts its builds and writes dist/ from the sources.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {
namespace fs = std::filesystem;

// Runs the real build-frontend script in a scratch tree and checks when it calls the bundler and
// what it leaves in dist. The fixture lays out a small frontend and puts a fake npm first on PATH;
// that npm adds a line to a file for each call, so builds() tells a real build from a skipped one.
// A test changes a file, calls run(), and compares the exit status and the running count. State
// carries over between the runs of one test, while each test gets its own tree.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing folders and replaces any earlier content. The stream is a temporary, closed at
// the end of the statement, so the text is on disk before the script starts.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class FrontendBuildStamp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kv-stamp-XXXXXX").string();
    // mkdtemp replaces the X's in the string it is given, so it needs the writable buffer of t and
    // not a constant.
    root_ = mkdtemp(t.data());
    fs::create_directories(root_ / "scripts");
    // The script is copied so that it works on this tree and not on the repository's own frontend.
    fs::copy_file(fs::path(KV_SOURCE_DIR) / "scripts" / "build-frontend",
                  root_ / "scripts" / "build-frontend");
    write(root_ / "frontend" / "package.json", R"({"name":"x"})");
    write(root_ / "frontend" / "package-lock.json", "{}");
    write(root_ / "frontend" / "vite.config.ts", "export default {};");
    write(root_ / "frontend" / "src" / "main.tsx", "one");
    write(root_ / "frontend" / "node_modules" / ".package-lock.json", "{}");
    write(root_ / "frontend" / "node_modules" / "pkg" / "index.js", "x");
    // The stand-in bundler: counts, and fails while FAIL_BUILD is set.
    write(root_ / "bin" / "npm",
          "#!/bin/sh\n"
          "echo build >> \"" +
              (root_ / "builds").string() +
              "\"\n"
              "[ -n \"$FAIL_BUILD\" ] && exit 1\n"
              "rm -rf ../dist && mkdir -p ../dist/assets && cat src/* > ../dist/index.html && echo "
              "js > ../dist/assets/a.js\n");
    ::chmod((root_ / "bin" / "npm").c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed clean-up cannot turn into a test
    // failure.
    fs::remove_all(root_, ec);
  }
  // Runs the script; its exit status.
  int run(const std::string& env = "") {
    // env goes in front of bash as NAME=value, so it holds for this run only. The rest of PATH
    // stays, as the script needs the real tools.
    const std::string cmd = "cd '" + root_.string() + "' && env PATH='" + (root_ / "bin").string() +
                            ":" + std::getenv("PATH") + "' " + env +
                            " bash scripts/build-frontend >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    // -1 lies outside the range of exit codes and marks a script that did not exit normally.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  int builds() {
    // Before the first build the file does not exist; read() then gives an empty string and the
    // count is 0.
    const std::string s = read(root_ / "builds");
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  fs::path root_;
};

TEST_F(FrontendBuildStamp, BuildsOnlyWhenAnInputOrTheBundleChanged) {
  const fs::path fe = root_ / "frontend";
  struct Step {
    const char* what;
    std::function<void()> change;
    bool builds;
  };
  // The steps build on each other, so their order matters: "nothing changed" means unchanged since
  // the step before. Inserting a step can change what later ones and the final content check
  // expect.
  const Step steps[] = {
      {"the first run", [] {}, true},
      {"nothing changed", [] {}, false},
      {"a source's time only",
       [&] { fs::last_write_time(fe / "src" / "main.tsx", fs::file_time_type::clock::now()); },
       false},
      {"a source's content", [&] { write(fe / "src" / "main.tsx", "two"); }, true},
      {"a new source", [&] { write(fe / "src" / "extra.ts", "three"); }, true},
      {"the lock file", [&] { write(fe / "package-lock.json", R"({"v":2})"); }, true},
      {"the configuration", [&] { write(fe / "vite.config.ts", "export default {base: '/'};"); },
       true},
      {"the installed packages' lock",
       [&] { write(fe / "node_modules" / ".package-lock.json", "{\"a\":1}"); }, true},
      {"a file inside an installed package only",
       [&] { write(fe / "node_modules" / "pkg" / "index.js", "y"); }, false},
      {"the bundle removed", [&] { fs::remove_all(root_ / "dist"); }, true},
      {"the bundle changed by someone else",
       [&] { write(root_ / "dist" / "assets" / "a.js", "stale"); }, true},
      {"a bundle file added by someone else",
       [&] { write(root_ / "dist" / "assets" / "b.js", "x"); }, true},
      {"nothing changed again", [] {}, false},
  };
  // The count file is never reset, so this is a running total: nine of the steps build.
  int expected = 0;
  for (const Step& s : steps) {
    s.change();
    EXPECT_EQ(run(), 0) << s.what;
    if (s.builds) ++expected;
    EXPECT_EQ(builds(), expected) << s.what;
  }
  EXPECT_EQ(read(root_ / "dist" / "index.html"), "threetwo");
  EXPECT_FALSE(fs::exists(root_ / "dist" / "assets" / "b.js"));  // the bundler's output only
}

TEST_F(FrontendBuildStamp, AFailedBuildIsNeverTakenForADoneOne) {
  ASSERT_EQ(run(), 0);
  write(root_ / "frontend" / "src" / "main.tsx", "changed");
  // The old dist is still there after this failure, so the bundle's mere presence must not make
  // the next run skip the build.
  EXPECT_NE(run("FAIL_BUILD=1"), 0);
  EXPECT_EQ(builds(), 2);
  EXPECT_EQ(run(), 0);  // built again, now successfully
  EXPECT_EQ(builds(), 3);
  EXPECT_EQ(read(root_ / "dist" / "index.html"), "changed");
  // Nothing has changed since the last good build, so only the variable can cause this one.
  EXPECT_EQ(run("KV_FRONTEND_REBUILD=1"), 0);  // asked for
  EXPECT_EQ(builds(), 4);
}

}  // namespace
