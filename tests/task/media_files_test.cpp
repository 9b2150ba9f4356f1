// Media path expansion on real temporary trees: order, hidden names, links,
// transport-stream sniffing on clips the ffmpeg CLI makes, file URLs, the
// cap, names that are not UTF-8 and a folder that cannot be listed.
#include "task/media_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "media_fixtures.h"
#include "support/temp_dir.h"

namespace kv::task {
namespace {

namespace fs = std::filesystem;
using kv::testing::TempDir;
using kv::testing::write_file;
using Paths = std::vector<std::string>;

// Unwraps the result for tests that expect success. A failure is reported with its debug text and
// gives an empty list, so the caller's own comparison still runs. Where an error is the expected
// outcome, the tests call expand_media_paths directly.
Paths expand(const Paths& in) {
  auto r = expand_media_paths(in);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
  return r.ok() ? *r : Paths{};
}

class MediaFilesTest : public ::testing::Test {
 protected:
  TempDir dir{"kv-media"};
  std::string root() const { return fs::canonical(dir.path()).string(); }
  // The callers don't create the folders in `rel` first, so they rely on write_file to do it. The
  // path returned is joined with "/" exactly as the expected strings are.
  std::string touch(const std::string& rel, std::string_view bytes = "x") {
    write_file(fs::path(root()) / rel, bytes);
    return root() + "/" + rel;
  }
};

TEST_F(MediaFilesTest, WalksInByteOrderWithFoldersInPlace) {
  touch("drop/b.MP3");
  touch("drop/a.wav");
  touch("drop/C.flac");
  touch("drop/B/x.ogg");
  touch("drop/notes.txt");
  const std::string d = root() + "/drop";
  // Byte order puts capitals first: B (0x42), C (0x43), a (0x61), b (0x62). The folder B is walked
  // at its own place among the files, .MP3 matches whatever its case, and notes.txt is dropped.
  EXPECT_EQ(expand({d}), (Paths{d + "/B/x.ogg", d + "/C.flac", d + "/a.wav", d + "/b.MP3"}));
  // Given directly and again through its folder, spelt alike: once.
  EXPECT_EQ(expand({d + "/a.wav", d + "/"}).size(), 4u);
  // The first mention decides the place: a.wav leads here, though the walk alone would put it
  // third.
  EXPECT_EQ(expand({d + "/a.wav", d})[0], d + "/a.wav");
  EXPECT_TRUE(expand({}).empty());
  // An unsupported extension is dropped without an error, whether the file exists or not.
  EXPECT_TRUE(expand({d + "/notes.txt", root() + "/missing.doc"}).empty());
  // A missing file with a supported extension is collected.
  EXPECT_EQ(expand({root() + "/gone.m4a"}), Paths{root() + "/gone.m4a"});
}

TEST_F(MediaFilesTest, HiddenNamesAndLinksOnlyCountWhenGiven) {
  const std::string hidden = touch("drop/.hidden.mp3");
  touch("drop/.cache/a.wav");
  touch("drop/notes.txt");
  const std::string media = touch("elsewhere/m.wav");
  fs::create_symlink(media, root() + "/drop/link.wav");
  fs::create_symlink(root() + "/elsewhere", root() + "/drop/linked");
  // The hidden file, the file in the hidden folder and both links would all lead to supported
  // names, so an empty result shows that the walk passes over each of them.
  EXPECT_TRUE(expand({root() + "/drop"}).empty());
  EXPECT_EQ(expand({hidden}), Paths{hidden});
  fs::create_symlink(root() + "/elsewhere", root() + "/given");
  // A link to a folder is followed when given directly, and the result keeps the link's spelling
  // instead of the target's "/elsewhere".
  EXPECT_EQ(expand({root() + "/given"}), Paths{root() + "/given/m.wav"});
}

TEST_F(MediaFilesTest, TransportStreamsAreSniffedInsideFolders) {
  const fs::path d = fs::path(root()) / "ts";
  fs::create_directories(d);
  using kv::testing::ffmpeg_cli;
  using kv::testing::quoted;
  const std::string src = "-f lavfi -i sine=frequency=440:sample_rate=16000 -t 0.3 -c:a mp2 ";
  ASSERT_TRUE(ffmpeg_cli(src + "-f mpegts " + quoted(d / "clip.ts")));
  ASSERT_TRUE(ffmpeg_cli(src + "-f mpegts -mpegts_m2ts_mode 1 " + quoted(d / "disc.mts")));
  const std::string m2 = kv::testing::read_file(d / "disc.mts");
  // M2TS packets are 192 bytes: 4 extra bytes, then the usual 188-byte packet that starts with
  // 0x47. The sync bytes are therefore at 4 and 196, and a size above 580 keeps both reads inside
  // the string.
  ASSERT_GT(m2.size(), 4u + 3 * 192);
  EXPECT_EQ(m2[4], 0x47);
  EXPECT_EQ(m2[4 + 192], 0x47);
  write_file(d / "index.ts", "export const x = 1;\n");
  write_file(d / "notes.m2ts", "not checked");
  EXPECT_TRUE(looks_like_mpeg_ts((d / "clip.ts").string()));
  EXPECT_FALSE(looks_like_mpeg_ts((d / "index.ts").string()));
  EXPECT_FALSE(looks_like_mpeg_ts((d / "absent.ts").string()));

  const std::string s = d.string();
  // index.ts is left out because its content is no transport stream, while notes.m2ts is taken by
  // its name alone although it holds plain text.
  EXPECT_EQ(expand({s}), (Paths{s + "/clip.ts", s + "/disc.mts", s + "/notes.m2ts"}));
  // The content check applies to files found in a walk; a .ts file given directly is taken as it
  // is.
  EXPECT_EQ(expand({s + "/index.ts"}), Paths{s + "/index.ts"});
}

TEST_F(MediaFilesTest, FileUrlsConvertOnlyForThisMachine) {
  const std::string spaced = touch("My Talks/a b.wav");
  const std::string dir_url = "file://" + root() + "/My%20Talks";
  EXPECT_EQ(expand({dir_url}), Paths{spaced});
  EXPECT_EQ(expand({"FILE://" + root() + "/My%20Talks/a%20b.wav"}), Paths{spaced});
  // Scheme and host are compared without regard to case, and "localhost" means this machine just
  // as an empty host does.
  EXPECT_EQ(expand({"file://LocalHost" + root() + "/My%20Talks/a%20b.wav"}), Paths{spaced});
  EXPECT_EQ(expand({"file:" + root() + "/My%20Talks/a%20b.wav"}), Paths{spaced});

  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  // An escaped %2F becomes a real separator, the query and the fragment are cut off, and a scheme
  // cannot begin with a digit, so "1file" is no URL.
  const Case cases[] = {
      {"file:///a/b%2Fc.wav", "/a/b/c.wav"},
      {"file:///x.wav?q=1#f", "/x.wav"},
      {"file:///a%00b.wav", std::nullopt},          // a NUL would name another file
      {"file://server/share/a.wav", std::nullopt},  // no network paths
      {"http://host/a.wav", std::nullopt},
      {"C:\\talk.wav", std::nullopt},  // a drive path: scheme "c"
      {"/plain/path.wav", std::nullopt},
      {"1file:///a.wav", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(file_url_to_path(c.text), c.path) << c.text;
  // Texts that do not convert are used as they stand.
  EXPECT_EQ(expand({"file:///a%00b.wav", "http://host/a.wav", "file://server/s/a.mp3",
                    "https://host/page"}),
            (Paths{"file:///a%00b.wav", "http://host/a.wav", "file://server/s/a.mp3"}));
}

TEST_F(MediaFilesTest, TheCapAndItsDuplicates) {
  Paths in;
  // None of these files exist; missing paths with a supported extension are collected, so f0 to
  // f511 fill the cap of 512 exactly.
  for (int i = 0; i < 512; ++i) in.push_back("/none/f" + std::to_string(i) + ".wav");
  EXPECT_EQ(expand(in).size(), 512u);
  in.push_back("/none/f7.wav");  // a duplicate at the cap is skipped
  EXPECT_EQ(expand(in).size(), 512u);
  // This is the 513th distinct path. The whole call then fails instead of returning a shortened
  // list.
  in.push_back("/none/f512.wav");
  in.push_back("/none/never.txt");
  auto r = expand_media_paths(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "408006");
  // Inside a walk too.
  for (int i = 0; i < 513; ++i) touch("many/f" + std::to_string(i) + ".ogg");
  auto walked = expand_media_paths({root() + "/many"});
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().code(), "408006");
}

TEST_F(MediaFilesTest, NamesThatAreNotUtf8AreSkippedWithAWarning) {
  touch("drop/ok.wav");
  touch("drop/bad\xff.wav");
  log::ScopedCapture capture;
  EXPECT_EQ(expand({root() + "/drop", root() + "/direct\xff.mp3"}), Paths{root() + "/drop/ok.wav"});
  auto lines = capture->matching("skip non-utf8");
  // One warning comes from the walk and one from the path given directly, in the order of the
  // input.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "kestrovale_lib::task::media_files");
  // The byte 0xff never occurs in UTF-8, so the logged path shows U+FFFD in its place.
  EXPECT_EQ(lines[0].message,
            "[task][service] skip non-utf8 path=" + root() + "/drop/bad\uFFFD.wav");
}

// Removes a tree whose paths are too long for one system call, from the top.
void remove_deep(int parent, const std::string& name) {
  // Each folder is opened relative to its parent's descriptor, so a call only ever sees one short
  // name. O_NOFOLLOW keeps the removal from leaving the tree through a link.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) {
    // AT_REMOVEDIR needs an empty folder, so the contents go first. Names that are not there just
    // fail, and that is ignored.
    for (const char* child : {"z", "deep.wav"}) ::unlinkat(fd, child, 0);
    std::string next(200, 'd');
    // The recursion ends where openat finds no further "d..." folder. One descriptor per level
    // stays open until the way back up.
    remove_deep(fd, next);
    ::close(fd);
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

TEST_F(MediaFilesTest, AFolderThatCannotBeListedIsSkippedWithOneWarning) {
  // Root may list any folder, so the failure is a real one that holds for
  // everybody: the walk reaches a folder whose path is longer than a system
  // call takes (ENAMETOOLONG).
  touch("drop/a.wav");
  touch("drop/z.wav");
  const std::string top = root() + "/drop/deep";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // 200 bytes stay below the usual limit of 255 for one name, while 25 levels with their slashes
  // add 25 * 201 = 5025 bytes, more than Linux's 4096 for a path.
  const std::string level(200, 'd');
  for (int i = 0; i < 25; ++i) {  // 5000 bytes below "deep"
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0);
    const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(::openat(fd, "deep.wav", O_CREAT | O_WRONLY, 0644));
  ::close(fd);

  log::ScopedCapture capture;
  const std::string d = root() + "/drop";
  // z.wav sorts after "deep", so its presence shows that the walk goes on after the failure.
  EXPECT_EQ(expand({d}), (Paths{d + "/a.wav", d + "/z.wav"}));
  auto lines = capture->matching("skip unreadable dir");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_NE(lines[0].message.find(" error=File name too long (os error 36)"), std::string::npos)
      << lines[0].message;
  // rfind with position 0 tests for a prefix. How far below `top` the walk got is left open, as
  // that depends on the length of the temp path.
  EXPECT_EQ(lines[0].message.rfind("[task][service] skip unreadable dir path=" + top, 0), 0u);

  const int drop = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
  remove_deep(drop, "deep");
  ::close(drop);
  // A folder that still holds something cannot be removed, so `top` being gone proves that every
  // level below it went too.
  EXPECT_FALSE(fs::exists(top));
}

}  // namespace
}  // namespace kv::task
