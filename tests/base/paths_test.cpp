/*
 * Checks how the application's folders follow from the environment, and how a path from outside is
 * judged and shown. The folder tests set HOME, the XDG variables or TMPDIR for a scope and then
 * call the function, which must read them at that moment, since one process runs many settings in
 * turn. Results that can fail are checked with ok() before their value is read.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path_text.h"
#include "test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(Paths, XdgVariablesNameTheFoldersAndHomeIsTheFallback) {
  testing::TempDir tmp;
  std::string home = (tmp / "home").string();
  struct Case {
    const char* name;
    std::optional<std::string> data, state, config, runtime;
    std::string want_data, want_logs, want_config;
  };
  const std::string id = "com.kestrovale.desktop";
  // The application id is appended to the data and state folders, with logs below the latter, but
  // not to the config folder or a configured runtime folder. The last case also sets
  // XDG_STATE_HOME to an empty string, which counts as unset just as a relative path does.
  const Case cases[] = {
      {"all set", tmp.path().string() + "/d", tmp.path().string() + "/s",
       tmp.path().string() + "/c", tmp.path().string() + "/r", tmp.path().string() + "/d/" + id,
       tmp.path().string() + "/s/" + id + "/logs", tmp.path().string() + "/c"},
      {"unset", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       home + "/.local/share/" + id, home + "/.local/state/" + id + "/logs", home + "/.config"},
      {"relative values do not count", "rel/d", "", "rel/c", "rel", home + "/.local/share/" + id,
       home + "/.local/state/" + id + "/logs", home + "/.config"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv h("HOME", home), d("XDG_DATA_HOME", c.data), s("XDG_STATE_HOME", c.state),
        cf("XDG_CONFIG_HOME", c.config), r("XDG_RUNTIME_DIR", c.runtime),
        t("TMPDIR", tmp.path().string());
    auto p = Paths::from_environment();
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(p->data_dir, fs::path(c.want_data)) << c.name;
    EXPECT_EQ(p->log_dir, fs::path(c.want_logs)) << c.name;
    EXPECT_EQ(p->config_dir, fs::path(c.want_config)) << c.name;
    EXPECT_EQ(p->temp_dir, tmp.path()) << c.name;
    auto rt = runtime_dir();
    ASSERT_TRUE(rt.ok());
    EXPECT_EQ(p->runtime_dir, *rt);
    // An absolute XDG_RUNTIME_DIR is taken as it stands; otherwise the folder lies under TMPDIR,
    // with the user id in its name so that users sharing one temporary folder do not collide.
    if (c.runtime && (*c.runtime)[0] == '/')
      EXPECT_EQ(*rt, fs::path(*c.runtime));
    else
      EXPECT_EQ(*rt, tmp.path() / (id + "-" + std::to_string(getuid())));
  }
}

// With HOME gone as well there is nothing to build the fallback on, and the answer is an error,
// not a relative path.
TEST(Paths, NoHomeAndNoXdgVariableIsAnError) {
  testing::ScopedEnv h("HOME", std::nullopt), d("XDG_DATA_HOME", std::nullopt);
  EXPECT_FALSE(user_data_dir().ok());
}

TEST(Paths, DocumentsFolderFromUserDirsElseHomeDocuments) {
  testing::TempDir tmp;
  std::string home = (tmp / "home").string();
  struct Case {
    const char* name;
    std::optional<std::string> user_dirs;  // content of user-dirs.dirs
    std::string want;
  };
  // Pointing a folder at the home folder itself is how user-dirs.dirs switches it off, so that
  // entry must not turn the whole home folder into the documents folder.
  const Case cases[] = {
      {"configured", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home + "/Dokumente"},
      {"not configured", std::nullopt, home + "/Documents"},
      {"configured as the home folder itself", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n",
       home + "/Documents"},
  };
  for (const auto& c : cases) {
    testing::TempDir config;
    if (c.user_dirs) testing::write_file(config / "user-dirs.dirs", *c.user_dirs);
    testing::ScopedEnv h("HOME", home), cf("XDG_CONFIG_HOME", config.path().string());
    EXPECT_EQ(documents_dir(), fs::path(c.want)) << c.name;
  }
}

TEST(Paths, PrivateTempFolderIsRefusedWhenNotPrivate) {
  testing::TempDir tmp;
  testing::ScopedEnv t("TMPDIR", tmp.path().string());
  fs::path expected = tmp / ("com.kestrovale.desktop-" + std::to_string(getuid()));
  auto ok = private_temp_dir();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, expected);
  struct stat st {};
  ASSERT_EQ(stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Case {
    const char* name;
    void (*prepare)(const fs::path& p, const fs::path& tmp);
  };
  const Case cases[] = {
      {"a link to another folder",
       [](const fs::path& p, const fs::path& tmp) {
         fs::create_directories(tmp / "elsewhere");
         fs::create_directory_symlink(tmp / "elsewhere", p);
       }},
      {"open to others",
       [](const fs::path& p, const fs::path&) {
         fs::create_directories(p);
         // Set explicitly, because the umask may have narrowed the mode the folder was created
         // with.
         chmod(p.c_str(), 0777);
       }},
      {"a regular file", [](const fs::path& p, const fs::path&) { testing::write_file(p, "x"); }},
  };
  for (const auto& c : cases) {
    // Clears the folder the first call made, then each earlier case's entry, so that prepare finds
    // the name free; for a link only the link goes, not its target.
    fs::remove_all(expected);
    c.prepare(expected, tmp.path());
    EXPECT_FALSE(private_temp_dir().ok()) << c.name;
  }
}

TEST(Paths, ResourceFolderIsTheExecutablesFolder) {
  // Holds only while the test executable is named base_tests.
  EXPECT_TRUE(fs::exists(resource_dir() / "base_tests"));
}

TEST(PathText, OutsidePathsAreJudgedAndShownEscaped) {
  using namespace std::string_literals;
  struct Case {
    std::string path;
    std::optional<std::string> fault;
    std::string shown;
  };
  // The s suffix keeps the bytes after an embedded NUL, where a plain literal would end. C file
  // calls end there too: they would open planted.sh although the text ends in .txt, which is why a
  // NUL is a fault of its own.
  const Case cases[] = {
      {"/home/u/会议 notes.wav", std::nullopt, "/home/u/会议 notes.wav"},
      {"/home/u/\xb2\xe2.wav", "the name is not valid UTF-8", "/home/u/\\xb2\\xe2.wav"},
      {"/home/user/planted.sh\0.txt"s, "the path holds a NUL byte",
       "/home/user/planted.sh\\x00.txt"},
      // A NUL and a byte that is not UTF-8: the NUL is the fault named.
      {"/a\0\xff"s, "the path holds a NUL byte", "/a\\x00\\xff"},
      // Cut sequences, a surrogate and an overlong form are bytes, not characters.
      {"/x\xe4\xbc", "the name is not valid UTF-8", "/x\\xe4\\xbc"},
      {"/x\xed\xa0\x80", "the name is not valid UTF-8", "/x\\xed\\xa0\\x80"},
      {"/x\xc0\xaf", "the name is not valid UTF-8", "/x\\xc0\\xaf"},
      // Control characters and backslashes are escaped, so one form names one path.
      {"/tab\there\\x41\n", std::nullopt, "/tab\\x09here\\\\x41\\x0a"},
  };
  for (const Case& c : cases) {
    auto fault = path_text_fault(c.path);
    EXPECT_EQ(fault ? std::optional<std::string>(std::string(*fault)) : std::nullopt, c.fault)
        << c.shown;
    EXPECT_EQ(escaped_path(c.path), c.shown);
    EXPECT_EQ(holds_nul(c.path), c.path.find('\0') != std::string::npos);
  }
}

}  // namespace
}  // namespace kv
