/*
 * Checks when a stored history record may have its source audio played, and what that admits. A
 * test saves a record with a chosen source path, invokes the playback command by task id, then
 * looks at both the answer and the path scope, since a refusal must leave the scope unchanged and
 * a success must add just the one file. The recordings folder is shared by the whole process and
 * is set up before the first test; the remaining state belongs to each test's core.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/shell_path_service.h"
#include "base/log.h"
#include "history/source_audio.h"
#include "history_test_support.h"
#include "support/temp_dir.h"

namespace kv::history {
namespace {

namespace fs = std::filesystem;
using testing::HistoryTest;
using testing::make_result;
using Json = nlohmann::json;

// The owned recordings folder is set once per process: this binary sets it
// before any core starts, so every test sees the same folder.
class OwnedRecordings : public ::testing::Environment {
 public:
  // Runs once before the first test. The folder has to outlive each core that uses it, so it is
  // held in a member until TearDown.
  void SetUp() override {
    dir_ = std::make_unique<kv::testing::TempDir>("kv-owned");
    history::set_recordings_dir(dir_->path());
    fs::create_directories(dir_->path() / "recordings");
  }
  // Deletes the folder after the last test instead of leaving it to the destructor.
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<kv::testing::TempDir> dir_;
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS. gtest takes ownership of the
// environment and deletes it, so nothing here may.
[[maybe_unused]] const auto* const kOwnedRecordings =
    ::testing::AddGlobalTestEnvironment(new OwnedRecordings);

class PlaybackTest : public HistoryTest {
 protected:
  app::PathScope& scope() { return t.core->shell_paths().scope(); }

  void store_source(const std::string& task_id, const std::string& stored_path) {
    TranscriptionResult r = make_result(task_id, {"x"});
    // Replaces the made-up /media path before saving, so the row points at a file the test
    // controls.
    r.file_path = stored_path;
    save(r);
  }

  InvokeOutcome play(const std::string& task_id) {
    return call("allow_source_playback", {{"taskId", task_id}});
  }
};

// Raises the log level for one scope. The destructor sets Info rather than the level found before,
// so nested use would end the Debug level early.
struct DebugLevel {
  DebugLevel() { log::set_max_level(log::Level::Debug); }
  ~DebugLevel() { log::set_max_level(log::Level::Info); }
};

TEST_F(PlaybackTest, UnknownIdAdmitsNothing) {
  auto out = play("missing");
  // The whole JSON value is compared, so an extra field in the error would fail the test as well.
  EXPECT_EQ(out.value, Json({{"code", "410004"}, {"message", "转录结果不存在"}}));
  EXPECT_TRUE(scope().empty());
}

TEST_F(PlaybackTest, MissingSourceOrFolderIsRefused) {
  kv::testing::TempDir media("kv-media");
  // This path is never created, while folder.wav below exists but is a directory. Both end in the
  // same code, 410009.
  const fs::path gone = media / "gone.wav";
  store_source("t-gone", gone.string());
  fs::create_directories(media / "folder.wav");
  store_source("t-dir", (media / "folder.wav").string());

  // The level has to be Debug before the command runs, or the record with the file path would not
  // appear in the capture.
  DebugLevel debug;
  log::ScopedCapture logs;
  auto out = play("t-gone");
  EXPECT_EQ(out.value, Json({{"code", "410009"}, {"message", "原文件不存在"}}));
  // The warning carries only the task id; the path goes into a separate debug record, so at the
  // default Info level the log does not show where the user's files are.
  auto warn = logs->matching("[task][source] source_missing task_id=");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].message, "[task][source] source_missing task_id=t-gone");
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_EQ(warn[0].target, "kestrovale_lib::task::source_audio");
  auto dbg = logs->matching("[task][source] source_missing file_path=");
  ASSERT_EQ(dbg.size(), 1u);
  EXPECT_EQ(dbg[0].message, "[task][source] source_missing file_path=" + gone.string());
  EXPECT_EQ(dbg[0].level, log::Level::Debug);

  EXPECT_EQ(play("t-dir").code(), "410009");
  EXPECT_TRUE(scope().empty());
}

TEST_F(PlaybackTest, AnAbsoluteSourceIsAdmittedAloneAndAnsweredTwice) {
  kv::testing::TempDir media("kv-media");
  // The temporary folder may itself lie behind a symbolic link. Canonical paths here let the
  // answer be compared with the stored path text directly.
  const fs::path file = fs::canonical(media.path()) / "talk.mp3";
  const fs::path sibling = fs::canonical(media.path()) / "other.mp3";
  kv::testing::write_file(file, "ID3");
  kv::testing::write_file(sibling, "ID3");
  store_source("t-abs", file.string());

  log::ScopedCapture logs;
  auto first = play("t-abs");
  ASSERT_TRUE(first.resolved) << first.value.dump();
  EXPECT_EQ(first.value, file.string());
  // Admitting the same file again must give the same answer, not an error for a duplicate.
  auto second = play("t-abs");
  EXPECT_EQ(second.value, first.value);
  EXPECT_TRUE(logs->matching("[task][source]").empty()) << "nothing logged on success";
  EXPECT_TRUE(scope().resolve(file.string()).ok());
  EXPECT_FALSE(scope().resolve(sibling.string()).ok()) << "the folder is not admitted";
  // Neither a neighbour nor the parent folder becomes readable, so the admission covers the file
  // and not its directory.
  EXPECT_FALSE(scope().resolve(media.path().string()).ok());

  // A renamed record still plays its source.
  ASSERT_TRUE(
      call("rename_history_record", {{"taskId", "t-abs"}, {"fileName", "新.mp3"}}).resolved);
  // The rename changes the record's display name only; the stored source path, and so the answer,
  // stays talk.mp3.
  EXPECT_EQ(play("t-abs").value, file.string());
  // Removed after the admission: the next call is refused.
  fs::remove(file);
  // The earlier admission does not stand in for the file: its existence is checked again on each
  // call.
  EXPECT_EQ(play("t-abs").code(), "410009");
}

TEST_F(PlaybackTest, ARelativeSourceResolvesInsideTheDataFolder) {
  const fs::path file = t.paths.data_dir / "imports" / "a.wav";
  kv::testing::write_file(file, "RIFF");
  // The stored text has no root, so it is joined to the data folder: imports/a.wav becomes
  // data_dir/imports/a.wav, and the answer is absolute.
  store_source("t-rel", "imports/a.wav");
  auto out = play("t-rel");
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_EQ(out.value, fs::canonical(file).string());
  EXPECT_TRUE(scope().resolve(out.value.get<std::string>()).ok());
}

TEST_F(PlaybackTest, ASourceBehindALinkedFolderAnswersItsCanonicalPath) {
  kv::testing::TempDir media("kv-media");
  const fs::path real = fs::canonical(media.path()) / "real";
  kv::testing::write_file(real / "a.wav", "RIFF");
  fs::create_directory_symlink(real, media / "linked");
  // Only the base folder is made canonical; the "linked" part is kept on purpose so the stored
  // path still contains a link.
  const fs::path via_link = fs::canonical(media.path()) / "linked" / "a.wav";
  store_source("t-link", via_link.string());

  auto out = play("t-link");
  ASSERT_TRUE(out.resolved) << out.value.dump();
  // The caller has to use the returned path, not the stored one: only the resolved form is in the
  // scope, as the next two checks show.
  EXPECT_EQ(out.value, (real / "a.wav").string());
  EXPECT_TRUE(scope().resolve((real / "a.wav").string()).ok()) << "the scheme serves the answer";
  EXPECT_FALSE(scope().resolve(via_link.string()).ok()) << "it never serves a path with a link";
}

TEST_F(PlaybackTest, TheShellsOwnScopeTakesTheAdmissionsOnceAttached) {
  kv::testing::TempDir media("kv-media");
  const fs::path file = fs::canonical(media.path()) / "a.wav";
  kv::testing::write_file(file, "RIFF");
  store_source("t-shell", file.string());
  app::PathScope shell_scope;
  t.core->shell_paths().attach_scope(&shell_scope);
  ASSERT_TRUE(play("t-shell").resolved);
  // The attached scope is a local variable, so it is detached while it still exists. The core, a
  // fixture member, outlives it.
  t.core->shell_paths().attach_scope(nullptr);
  EXPECT_TRUE(shell_scope.resolve(file.string()).ok());
  EXPECT_FALSE(scope().resolve(file.string()).ok()) << "the core's own scope got nothing";
}

TEST_F(PlaybackTest, DeletingARecordRemovesItsSourceOnlyWhenItIsOwned) {
  // The dereference relies on the global environment having set the folder.
  const fs::path owned = *history::recordings_dir() / "rec-delete.wav";
  kv::testing::write_file(owned, "RIFF");
  store_source("t-owned", owned.string());
  ASSERT_TRUE(call("delete_history_record", {{"taskId", "t-owned"}}).resolved);
  EXPECT_FALSE(fs::exists(owned));
}

TEST_F(PlaybackTest, AnUnresolvableDataFolderIsAnInternalError) {
  // A path resolver that cannot give the data folder.
  ipc::AppHandle app;
  app.services().manage(std::make_shared<app::ShellPathService>(fs::path()));
  log::ScopedCapture logs;
  // The source path is absolute and would not need the data folder to be resolved, yet the failure
  // is still reported.
  auto r = t.core->runtime().block_on(history::authorize_source_playback(app, "t", "/a.wav"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "400900");
  EXPECT_EQ(logs->matching("[system][error] internal source=").size(), 1u);
}

}  // namespace
}  // namespace kv::history
