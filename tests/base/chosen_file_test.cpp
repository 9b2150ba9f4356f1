// Files the user chose, written through their folder reached without links:
// what stands at the name decides the write (never by opening it), a link
// swapped in on the way is refused, and a full disk leaves the old file whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/atomic_file.h"
#include "base/test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The names in `dir` that are not `expected`: what a write left behind.
std::vector<std::string> others_in(const fs::path& dir, const std::vector<std::string>& expected) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
  }
  return out;
}

TEST(ChosenFile, WhatStandsAtTheNameDecidesTheWrite) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  write_file(dir / "victim.txt", "not to be touched");
  write_file(dir / "kept.txt", "old");
  ::chmod((dir / "kept.txt").c_str(), 0640);
  fs::create_hard_link(dir / "kept.txt", dir / "kept-too.txt");
  fs::create_symlink(dir / "victim.txt", dir / "link.txt");
  fs::create_symlink(dir / "not-there.txt", dir / "dangling.txt");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  write_file(dir / "taken.txt", "taken");

  const std::string exists = "File exists (os error 17)";
  struct Case {
    const char* name;
    bool create_new;
    std::string error;  // empty: written
    const char* after;  // what the name holds afterwards (for a file)
  };
  const Case cases[] = {
      {"new.txt", false, "", "fresh"},
      {"kept.txt", false, "", "fresh"},  // replaced, not written into
      {"link.txt", false, "", "fresh"},  // the link itself is replaced
      {"pipe", false, std::string(kNotRegularFile), nullptr},
      {"folder", false, std::string(kNotRegularFile), nullptr},
      {"created.txt", true, "", "fresh"},
      {"taken.txt", true, exists, "taken"},
      {"dangling.txt", true, exists, nullptr},  // never followed to create its target
      {"pipe", true, exists, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = write_chosen_file(dir / c.name, "fresh",
                               {.create_new = c.create_new, .mode = std::nullopt});
    if (c.error.empty()) {
      EXPECT_TRUE(w) << w.error();
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), c.error);
    }
    if (c.after) {
      EXPECT_EQ(read_file(dir / c.name), c.after);
    }
  }
  EXPECT_FALSE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "victim.txt"), "not to be touched");
  EXPECT_EQ(read_file(dir / "kept-too.txt"), "old");  // the other name keeps the old bytes
  EXPECT_EQ(fs::status(dir / "kept.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "pipe")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dangling.txt")));
  EXPECT_FALSE(fs::exists(dir / "not-there.txt"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(others_in(dir, {"victim.txt", "kept.txt", "kept-too.txt", "link.txt", "dangling.txt",
                            "pipe", "folder", "taken.txt", "new.txt", "created.txt"}),
            std::vector<std::string>{});
  // An exact mode holds whatever the umask says.
  ASSERT_TRUE(write_chosen_file(dir / "private.txt", "x", {.create_new = false, .mode = 0600}));
  EXPECT_EQ(fs::status(dir / "private.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The chosen folder is reached from the root through no link: one swapped in
// for a folder on the way after the choice is refused, not followed.
TEST(ChosenFile, ALinkOnTheWayIsRefusedNotFollowed) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "chosen" / "sub");
  write_file(dir / "victim" / "out.txt", "not to be touched");
  const fs::path target = dir / "chosen" / "sub" / "out.txt";
  fs::remove_all(dir / "chosen" / "sub");
  fs::create_directory_symlink(dir / "victim", dir / "chosen" / "sub");
  for (bool create_new : {false, true}) {
    auto w = write_chosen_file(target, "export", {.create_new = create_new, .mode = std::nullopt});
    ASSERT_FALSE(w) << create_new;
    EXPECT_EQ(w.error(), "Too many levels of symbolic links (os error 40)");
  }
  EXPECT_EQ(read_file(dir / "victim" / "out.txt"), "not to be touched");
  EXPECT_EQ(others_in(dir / "victim", {"out.txt"}), std::vector<std::string>{});
  // A file where a folder should be.
  write_file(dir / "plain", "x");
  auto w = write_chosen_file(dir / "plain" / "out.txt", "export");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Not a directory (os error 20)");
}

// A small tmpfs, unmounted when done.
struct SmallDisk {
  fs::path dir;
  bool mounted = false;
  SmallDisk(const fs::path& at, const char* size) : dir(at) {
    fs::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

TEST(ChosenFile, AFullDiskLeavesTheOldFileWholeAndNoNewOne) {
  TempDir tmp;
  SmallDisk disk(tmp / "disk", "size=32k");
  if (!disk.mounted) GTEST_SKIP() << "disk full not produced: mounting a tmpfs was refused";
  const std::string old_export(21000, 'o');
  write_file(disk.dir / "meeting.txt", old_export);
  const std::string bigger(40000, 'n');
  auto replaced = write_chosen_file(disk.dir / "meeting.txt", bigger);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(disk.dir / "meeting.txt"), old_export);
  auto created =
      write_chosen_file(disk.dir / "other.txt", bigger, {.create_new = true, .mode = std::nullopt});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "No space left on device (os error 28)");
  EXPECT_EQ(others_in(disk.dir, {"meeting.txt"}), std::vector<std::string>{});
  // With room again, the same write goes through.
  auto small = write_chosen_file(disk.dir / "meeting.txt", "short");
  EXPECT_TRUE(small) << small.error();
  EXPECT_EQ(read_file(disk.dir / "meeting.txt"), "short");
}

}  // namespace
}  // namespace kv
