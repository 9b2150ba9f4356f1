// The GTK-free parts of the page's services: the file scope on real files, the
// URL policy, and the text forms (locale tags, path helpers, dropped URI lists).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/services/file_scope.h"
#include "desktop/services/text_forms.h"
#include "desktop_test_support.h"
#include "support/other_user.h"

namespace kv::platform::services {
namespace {
namespace fs = std::filesystem;

TEST(LocaleTag, PosixNamesBecomeBcp47Tags) {
  struct Case {
    const char* posix;
    std::optional<std::string> want;
  };
  const Case cases[] = {{"zh_TW.UTF-8", "zh-TW"},
                        {"zh_CN.GB18030", "zh-CN"},
                        {"en_US", "en-US"},
                        {"de", "de"},
                        {"sr_RS@latin", "sr-Latn-RS"},
                        {"uz_UZ.UTF-8@cyrillic", "uz-Cyrl-UZ"},
                        {"pt_BR.utf8@euro", "pt-BR"},
                        {"C", std::nullopt},
                        {"POSIX", std::nullopt},
                        {"C.UTF-8", std::nullopt},
                        {"", std::nullopt},
                        {"english", std::nullopt},
                        {"z1_TW", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(bcp47_from_posix(c.posix), c.want) << c.posix;
}

TEST(PathHelpers, JoinAndNormaliseLikeThePageExpects) {
  struct Case {
    std::vector<std::string> parts;
    const char* want;
  };
  const Case cases[] = {{{"/a", "b", "c.txt"}, "/a/b/c.txt"},
                        {{"/a/", "/b"}, "/a/b"},
                        {{"a", "..", "..", "b"}, "../b"},
                        {{"/", "..", "x"}, "/x"},
                        {{"", ""}, "."},
                        {{"/a/./b//", "c/"}, "/a/b/c"}};
  for (const Case& c : cases) EXPECT_EQ(join_paths(c.parts), c.want);
  EXPECT_EQ(path_basename("/a/b/"), "b");
  EXPECT_EQ(path_basename("/"), "");
  EXPECT_EQ(path_dirname("/a"), "/");
  EXPECT_EQ(path_dirname("a"), ".");
  EXPECT_EQ(path_extname("/a/.hidden"), "");
  EXPECT_EQ(path_extname("/a/b.SRT"), "SRT");
}

TEST(DroppedUriList, OnlyLocalFilesWithDecodedNames) {
  struct Case {
    const char* list;
    std::vector<std::string> want;
  };
  const Case cases[] = {{"file:///tmp/a.wav\r\n", {"/tmp/a.wav"}},
                        {"file:///tmp/a%20b.wav\nfile://localhost/x/%E4%BC%9A%E8%AE%AE.mp3",
                         {"/tmp/a b.wav", "/x/会议.mp3"}},
                        {"# comment\r\nhttp://example.com/a.wav\r\nfile://host/a.wav\r\n", {}},
                        {"file:///a%00b.wav\r\nfile:///ok%2", {"/ok%2"}},
                        {"", {}}};
  for (const Case& c : cases) EXPECT_EQ(local_paths_from_uri_list(c.list), c.want) << c.list;
}

TEST(FileScopeOnDisk, AdmissionsAndTheirReach) {
  kv::testing::ScratchDir dir;
  const fs::path file = dir.path / "a.txt";
  std::ofstream(file) << "a";
  fs::create_directories(dir.path / "folder");
  fs::create_symlink(dir.path / "folder", dir.path / "folder-link");
  FileScope scope;
  // Admitting through a symlink admits the canonical path, which the page is handed.
  auto f = scope.admit_folder(dir.path / "folder-link");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, (dir.path / "folder").string());
  EXPECT_FALSE(scope.admit_file(dir.path / "folder"));  // a folder is no file
  EXPECT_FALSE(scope.admit_folder(file));               // nor the other way round
  EXPECT_FALSE(scope.admit_file(dir.path / "missing.txt"));
  EXPECT_FALSE(scope.admit_save_target(dir.path / "no-such-folder" / "x.txt"));
  ASSERT_TRUE(scope.admit_file(file));

  struct Case {
    fs::path path;
    bool meta, read, write, write_new;
  };
  const Case cases[] = {
      {file, true, true, false, false},
      {dir.path / "folder", true, false, false, false},
      {dir.path / "folder" / "new.txt", true, false, false, true},
      {dir.path / "folder-link" / "new.txt", false, false, false, false},
      {dir.path / "folder" / "deep" / "new.txt", false, false, false, false},
      {dir.path / "other.txt", false, false, false, false},
      {fs::path(dir.path.string() + "/folder/../a.txt"), false, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string p = c.path.string();
    EXPECT_EQ(scope.for_metadata(p).ok(), c.meta) << p;
    EXPECT_EQ(scope.for_read(p).ok(), c.read) << p;
    EXPECT_EQ(scope.for_write(p, false).ok(), c.write) << p;
    EXPECT_EQ(scope.for_write(p, true).ok(), c.write_new) << p;
  }
  auto refused = scope.for_read((dir.path / "other.txt").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "forbidden path: " + (dir.path / "other.txt").string());

  // A save target need not exist; once admitted it may be written both ways.
  const fs::path target = dir.path / "save.srt";
  ASSERT_TRUE(scope.admit_save_target(target));
  EXPECT_TRUE(scope.for_write(target.string(), false));
  EXPECT_TRUE(scope.for_write(target.string(), true));
}

// Another local user who may write a folder on the way to a save target puts
// a link there as the dialog answers (here: before the admission, for
// real): the admission is refused, so no write can reach the folder the link
// names. Links of this user's own are followed as before.
TEST(FileScopeOnDisk, AnotherUsersLinkOnTheWayRefusesTheAdmission) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  kv::testing::ScratchDir dir;
  const fs::path root = fs::canonical(dir.path);
  ::chmod(root.c_str(), 0755);
  // This user's own folder with a file the other user would like replaced.
  fs::create_directories(root / "mine");
  std::ofstream(root / "mine" / "logs.txt") << "the user's own text";
  // A folder the other user owns, where this user was shown a folder "exports".
  const fs::path theirs = root / "theirs";
  fs::create_directories(theirs / "exports");
  ASSERT_EQ(::chown(theirs.c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_EQ(::chown((theirs / "exports").c_str(), nobody->uid, nobody->gid), 0);
  const std::string mine = (root / "mine").string();
  const std::string plant = "rm -r '" + (theirs / "exports").string() + "' && ln -s '" + mine +
                            "' '" + (theirs / "exports").string() + "' && ln -s '" + mine +
                            "/logs.txt' '" + (theirs / "logs.txt").string() + "' && ln -s '" +
                            mine + "' '" + (theirs / "hop").string() + "'";
  ASSERT_EQ(kv::testing::run_as_user(*nobody, plant), 0);
  // This user's own links: one straight to the folder, one through the other
  // user's folder and a link of theirs, one relative.
  fs::create_directory_symlink(root / "mine", root / "my-link");
  fs::create_directory_symlink(theirs / "hop", root / "via-theirs");
  fs::create_directory_symlink("mine/../mine", root / "relative");

  struct Case {
    const char* name;
    fs::path chosen;
    bool folder;                       // the folder dialog, else the save dialog
    std::optional<fs::path> admitted;  // none: refused
  };
  const Case cases[] = {
      {"the chosen folder became their link", theirs / "exports" / "logs.txt", false, std::nullopt},
      {"the folder dialog, the same", theirs / "exports", true, std::nullopt},
      {"the name is their link", theirs / "logs.txt", false, std::nullopt},
      {"my link through their folder and their link", root / "via-theirs" / "logs.txt", false,
       std::nullopt},
      {"my own link", root / "my-link" / "logs.txt", false, root / "mine" / "logs.txt"},
      {"my own relative link", root / "relative" / "new.txt", false, root / "mine" / "new.txt"},
      {"my own link, the folder dialog", root / "my-link", true, root / "mine"},
      {"their folder itself, no link", theirs / "new.txt", false, theirs / "new.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileScope scope;
    auto got = c.folder ? scope.admit_folder(c.chosen) : scope.admit_save_target(c.chosen);
    if (!c.admitted) {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().message().find("a link of another user"), std::string::npos)
          << got.error().message();
      EXPECT_FALSE(scope.for_write((root / "mine" / "logs.txt").string(), false));
      EXPECT_FALSE(scope.for_write((root / "mine" / "new.txt").string(), true));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.admitted->string());
    }
  }
  EXPECT_EQ(kv::testing::read_file(root / "mine" / "logs.txt"), "the user's own text");
}

}  // namespace
}  // namespace kv::platform::services
