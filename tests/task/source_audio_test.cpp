/*
 * Checks which source audio files may be deleted: a file goes when its canonical path lies inside
 * the owned recordings folder, and other files stay with a warning. A global environment builds a
 * temp tree and sets the data folder before the first test, and the tests share that tree, with
 * owned_file giving each its own subfolder. Setting the folder a second time is tried in a child
 * program, since this process has already used its one chance. The last tests cover resolving
 * stored relative paths and picking a file name for a new recording.
 */
#include "history/source_audio.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/shell_path_service.h"
#include "base/log.h"
#include "dispatcher/app_handle.h"
#include "support/temp_dir.h"

namespace kv::history {
namespace {

namespace fs = std::filesystem;
using kv::testing::TempDir;
using kv::testing::write_file;

// The owned folder is set once per process; this binary sets it before any
// test, to <temp>/data/recordings.
class OwnedFolder : public ::testing::Environment {
 public:
  // Usable only between SetUp and TearDown, as dir_ is null outside them. The canonical form lets
  // tests compare paths as plain strings.
  static fs::path data() { return fs::canonical(dir_->path()) / "data"; }
  static fs::path owned() { return data() / "recordings"; }
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("kv-source");
    fs::create_directories(dir_->path() / "data" / "recordings");
    // Takes the data folder, not the recordings folder: "recordings" is appended by the code under
    // test.
    set_recordings_dir(data());
  }
  void TearDown() override { dir_.reset(); }

 private:
  static inline std::unique_ptr<TempDir> dir_;
};
// The initialiser runs before main, early enough for the environment to be registered before the
// tests start. GoogleTest owns the object and deletes it.
[[maybe_unused]] const auto* const kOwnedFolder =
    ::testing::AddGlobalTestEnvironment(new OwnedFolder);

// Leaving the scope sets Info, whatever level was in force before it.
struct DebugLevel {
  DebugLevel() { log::set_max_level(log::Level::Debug); }
  ~DebugLevel() { log::set_max_level(log::Level::Info); }
};

// A fresh name under the owned folder for each test.
fs::path owned_file(const std::string& name) {
  // current_test_info is null outside a running test, so this helper must be called from a test
  // body.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path dir = OwnedFolder::owned() / info->name();
  fs::create_directories(dir);
  const fs::path p = dir / name;
  write_file(p, "RIFF");
  return p;
}

TEST(SourceAudio, TheFolderIsSetOnceAndNothingGoesBeforeIt) {
  TempDir dir("kv-child");
  const fs::path data = fs::canonical(dir.path());
  write_file(data / "recordings" / "early.wav", "RIFF");
  write_file(data / "recordings" / "late.wav", "RIFF");
  // The child gets two candidate data folders and prints the recordings folder in force. early.wav
  // must survive a removal tried before the folder is set, and late.wav must go after it.
  const std::string cmd = std::string(KV_SOURCE_AUDIO_CHILD) + " '" + data.string() + "' '" +
                          (data / "other").string() + "'";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[4096] = {};
  const bool got = std::fgets(line, sizeof line, out) != nullptr;
  // pclose comes before the assertions, so the child is reaped even when it printed nothing.
  const int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(line), (data / "recordings").string() + "\n") << "the first value stays";
  EXPECT_TRUE(fs::exists(data / "recordings" / "early.wav")) << "nothing is deleted before set";
  EXPECT_FALSE(fs::exists(data / "recordings" / "late.wav"));
}

TEST(SourceAudio, OwnedRecordingsAreDeletedByTheirCanonicalPath) {
  log::ScopedCapture logs;
  const fs::path a = owned_file("a.wav");
  remove_owned_source_audio(a);
  EXPECT_FALSE(fs::exists(a));

  const fs::path b = owned_file("b.wav");
  // The same file as b.wav, spelt recordings/<test>/../<test>/./b.wav, so a comparison of the raw
  // text would not be enough.
  const fs::path dotted = b.parent_path() / ".." / b.parent_path().filename() / "." / "b.wav";
  remove_owned_source_audio(dotted);
  EXPECT_FALSE(fs::exists(b)) << dotted;
  EXPECT_TRUE(logs->records().empty());
}

TEST(SourceAudio, UnownedFilesStayWithOneWarning) {
  TempDir outside("kv-outside");
  // "recordings2" begins with the text "recordings", so this file would pass for an owned one if
  // ownership were a bare string prefix instead of whole path components.
  const fs::path sibling_dir = OwnedFolder::data() / "recordings2";
  write_file(sibling_dir / "x.wav", "RIFF");
  write_file(outside / "y.wav", "RIFF");
  // The path is logged at Debug level only; without this the second record would not appear.
  DebugLevel debug;
  for (const fs::path& p : {sibling_dir / "x.wav", outside / "y.wav"}) {
    // A new capture for each path, so the count of two records belongs to this removal alone.
    log::ScopedCapture logs;
    remove_owned_source_audio(p);
    EXPECT_TRUE(fs::exists(p)) << p;
    auto records = logs->records();
    ASSERT_EQ(records.size(), 2u) << p;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, "[task][source] skip_remove_unowned");
    EXPECT_EQ(records[0].target, "kestrovale_lib::task::source_audio");
    EXPECT_EQ(records[1].level, log::Level::Debug);
    EXPECT_EQ(records[1].message, "[task][source] skip_remove_unowned path=" + p.string());
  }
  // This folder lies in the data folder that all tests share, so it is removed by hand.
  fs::remove_all(sibling_dir);
}

TEST(SourceAudio, MissingPathsAndLinksInTheWay) {
  log::ScopedCapture logs;
  remove_owned_source_audio(OwnedFolder::owned() / "never-there.wav");
  // Letter case names another file here: nothing there, nothing done.
  const fs::path upper = owned_file("Case.wav");
  remove_owned_source_audio(upper.parent_path() / "case.wav");
  EXPECT_TRUE(fs::exists(upper));
  EXPECT_TRUE(logs->records().empty());

  // A link outside that points at a recording: the recording goes, the link stays.
  TempDir outside("kv-outside");
  const fs::path rec = owned_file("linked.wav");
  fs::create_symlink(rec, outside / "link.wav");
  // The link resolves to a recording inside the owned folder, so ownership is decided by the
  // target and not by where the link lies.
  remove_owned_source_audio(outside / "link.wav");
  EXPECT_FALSE(fs::exists(rec));
  EXPECT_TRUE(fs::is_symlink(outside / "link.wav"));

  // A link inside the folder that points outside: nothing of ours, kept.
  write_file(outside / "mine.wav", "RIFF");
  const fs::path inside_link = OwnedFolder::owned() / "to-outside.wav";
  fs::create_symlink(outside / "mine.wav", inside_link);
  logs->clear();
  remove_owned_source_audio(inside_link);
  EXPECT_TRUE(fs::exists(outside / "mine.wav"));
  EXPECT_TRUE(fs::is_symlink(inside_link));
  EXPECT_EQ(logs->matching("skip_remove_unowned").size(), 1u);
  // Made directly in the shared recordings folder, not in this test's subfolder, so it must not be
  // left for other tests.
  fs::remove(inside_link);
}

TEST(SourceAudio, FoldersAreNeverRemoved) {
  const fs::path sub = owned_file("keep.wav").parent_path();
  // Both the recordings folder itself and a folder inside it count as owned. They get as far as
  // the removal, which fails with EISDIR (21), so the warning is remove_failed and not
  // skip_remove_unowned.
  for (const fs::path& p : {OwnedFolder::owned(), sub}) {
    log::ScopedCapture logs;
    remove_owned_source_audio(p);
    EXPECT_TRUE(fs::is_directory(p));
    auto warn = logs->matching("[task][source] remove_failed error=");
    ASSERT_EQ(warn.size(), 1u) << p;
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].message, "[task][source] remove_failed error=Is a directory (os error 21)");
  }
  EXPECT_TRUE(fs::exists(sub / "keep.wav"));
}

TEST(SourceAudio, ForgettingResolvesTheStoredPathAgainstTheDataFolder) {
  ipc::AppHandle app;
  app.services().manage(std::make_shared<app::ShellPathService>(OwnedFolder::data()));
  const fs::path rec = owned_file("rel.wav");
  const std::string relative = fs::relative(rec, OwnedFolder::data()).string();
  // The form a stored path has: relative to the data folder, here recordings/<test>/rel.wav.
  ASSERT_EQ(relative.rfind("recordings/", 0), 0u) << relative;

  auto resolved = resolve_source_path(app, relative);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(*resolved, rec);
  // An absolute path comes back unchanged, and the file need not exist.
  EXPECT_EQ(*resolve_source_path(app, "/abs/x.wav"), fs::path("/abs/x.wav"));

  forget_source_audio(app, relative);
  EXPECT_FALSE(fs::exists(rec));

  ipc::AppHandle broken;
  // With an empty data folder the relative path cannot be resolved. forget_source_audio gives its
  // caller no error, so the failure shows only in the log.
  broken.services().manage(std::make_shared<app::ShellPathService>(fs::path()));
  log::ScopedCapture logs;
  forget_source_audio(broken, "recordings/x.wav");
  auto warn = logs->matching("[task][source] forget_failed code=");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].message, "[task][source] forget_failed code=400900");
  EXPECT_EQ(logs->matching("[system][error] internal source=").size(), 1u);
}

TEST(SourceAudio, UniqueFilePath) {
  TempDir dir("kv-unique");
  const fs::path d = dir.path();
  EXPECT_EQ(unique_file_path(d, "rec-1", "2025-03-07 14-05-09.wav"),
            (d / "2025-03-07 14-05-09.wav").string());
  write_file(d / "2025-03-07 14-05-09.wav", "RIFF");
  // The wanted name is taken, so the id replaces the stem and the extension is kept: rec-1.wav.
  EXPECT_EQ(unique_file_path(d, "rec-1", "2025-03-07 14-05-09.wav"), (d / "rec-1.wav").string());
  write_file(d / "rec-1.wav", "RIFF");
  // With both names taken the id name is returned again, so the path returned may belong to an
  // existing file.
  EXPECT_EQ(unique_file_path(d, "rec-1", "2025-03-07 14-05-09.wav"), (d / "rec-1.wav").string())
      << "no third try";
}

}  // namespace
}  // namespace kv::history
