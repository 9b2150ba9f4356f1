// The user's own files on disk: the database with its journal and WAL files,
// the settings, the logs and the crash log are 0600 in folders that are 0700,
// whatever the process's umask lets through.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/log_output.h"
#include "base/paths.h"
#include "db/database.h"
#include "diagnostics/crash_log.h"
#include "runtime/runtime.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The umask a default desktop session has, for the scope.
class SessionUmask {
 public:
  SessionUmask() : previous_(::umask(022)) {}
  ~SessionUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;  // no such file: matches no mode asked for
  return st.st_mode & 07777;
}

std::string octal(mode_t m) { return fmt::format("{:04o}", m); }

void expect_mode(const fs::path& p, mode_t want) { EXPECT_EQ(octal(mode_of(p)), octal(want)) << p; }

// Runs `sql` on the database file with SQLite itself and calls `look` while
// the write transaction is still open, so that its journal exists.
void with_open_write(const fs::path& db, const char* journal_mode,
                     const std::function<void()>& look) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const std::string setup = std::string("PRAGMA journal_mode=") + journal_mode +
                            "; BEGIN IMMEDIATE; UPDATE usage_stats SET count = count + 1;";
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, setup.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  look();
  EXPECT_EQ(sqlite3_exec(conn, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(conn);
}

struct FolderCase {
  const char* what;
  // Prepares the folder's parent; returns the folder the program is handed.
  std::function<fs::path(const fs::path& root)> folder;
};

std::vector<FolderCase> folder_cases() {
  return {
      {"missing, with missing parents", [](const fs::path& root) { return root / "a" / "b"; }},
      {"existing and open to others",
       [](const fs::path& root) {
         fs::create_directories(root / "open");
         ::chmod((root / "open").c_str(), 0755);
         return root / "open";
       }},
  };
}

TEST(FileModes, DatabaseAndItsJournals) {
  SessionUmask umask;
  Runtime rt;
  for (const auto& c : folder_cases()) {
    SCOPED_TRACE(c.what);
    testing::TempDir root;
    const fs::path data = c.folder(root.path());
    auto pool = rt.block_on(db::init_database(data));
    ASSERT_TRUE(pool) << pool.error();
    const fs::path file = data / "kestrovale.db";
    expect_mode(data, 0700);
    expect_mode(file, 0600);
    with_open_write(file, "DELETE",
                    [&] { expect_mode(fs::path(file.string() + "-journal"), 0600); });
    with_open_write(file, "WAL", [&] {
      expect_mode(fs::path(file.string() + "-wal"), 0600);
      expect_mode(fs::path(file.string() + "-shm"), 0600);
    });
  }
}

TEST(FileModes, Settings) {
  SessionUmask umask;
  for (const auto& c : folder_cases()) {
    SCOPED_TRACE(c.what);
    testing::TempDir root;
    const fs::path data = c.folder(root.path());
    auto settings = load_settings(data, false, root.path() / "Documents");
    ASSERT_TRUE(settings) << settings.error().debug();
    expect_mode(data, 0700);
    expect_mode(data / "settings.json", 0600);
  }
}

TEST(FileModes, LogFilesAndTheirRotations) {
  SessionUmask umask;
  for (const auto& c : folder_cases()) {
    SCOPED_TRACE(c.what);
    testing::TempDir root;
    const fs::path logs = c.folder(root.path());
    {
      log::LogOutputSink sink({.dir = logs, .size_limit = 200, .to_stdout = false});
      for (int i = 0; i < 4; ++i)
        sink.write(log::Level::Info, "kestrovale_lib", std::string(120, 'x'));
    }
    expect_mode(logs, 0700);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(logs)) {
      ++files;
      expect_mode(entry.path(), 0600);
    }
    EXPECT_GE(files, 2u);  // the current file and at least one rotated file
  }
}

TEST(FileModes, CrashLog) {
  SessionUmask umask;
  for (const auto& c : folder_cases()) {
    SCOPED_TRACE(c.what);
    testing::TempDir root;
    const fs::path logs = c.folder(root.path());
    ASSERT_TRUE(append_crash_record(logs / "crash.log", "--- panic ---\n"));
    expect_mode(logs, 0700);
    expect_mode(logs / "crash.log", 0600);
  }
}

TEST(FileModes, PrivateFolderKeepsExistingParentsAndRefusesAFile) {
  SessionUmask umask;
  testing::TempDir root;
  fs::create_directories(root / "shared");
  ::chmod((root / "shared").c_str(), 0755);
  EXPECT_FALSE(make_private_dir(root / "shared" / "mine"));
  expect_mode(root / "shared", 0755);  // not ours to close
  expect_mode(root / "shared" / "mine", 0700);
  testing::write_file(root / "file", "x");
  EXPECT_TRUE(make_private_dir(root / "file"));
  EXPECT_TRUE(make_private_dir(root / "file" / "below"));
}

}  // namespace
}  // namespace kv
