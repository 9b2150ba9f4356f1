#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "base/paths.h"
#include "base/test_support.h"
#include "support/other_user.h"

namespace kv::platform {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kv-inst-XXXXXX").string();
    path = fs::canonical(mkdtemp(t.data()));
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(SingleInstance, SecondLaunchReachesTheFirst) {
  TempDir d;
  auto first = SingleInstance::acquire(d.path, "app");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_FALSE((*first)->is_secondary());
  std::atomic<int> shown{0};
  ASSERT_TRUE((*first)->listen([&] { ++shown; }));
  for (int i = 1; i <= 3; ++i) {
    auto second = SingleInstance::acquire(d.path, "app");
    ASSERT_TRUE(second);
    ASSERT_TRUE((*second)->is_secondary());
    EXPECT_TRUE((*second)->notify_primary());
    EXPECT_EQ(shown.load(), i);
  }
  struct stat st{};
  ASSERT_EQ(::stat((*first)->socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // the socket is ours alone
  first->reset();
  // The first is gone: the next launch is the first again, over a stale socket.
  auto again = SingleInstance::acquire(d.path, "app");
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->is_secondary());
}

TEST(SingleInstance, AnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TempDir d;
  ::chmod(d.path.c_str(), 0777);
  auto first = SingleInstance::acquire(d.path, "app");
  ASSERT_TRUE(first);
  std::atomic<int> shown{0};
  ASSERT_TRUE((*first)->listen([&] { ++shown; }));
  ::chmod((*first)->socket_path().c_str(), 0777);  // reachable, so only the uid check stops it
  // Everything the child needs is made before the fork: the listener's thread
  // may hold the allocator's lock at that moment, so the child must not allocate.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (*first)->socket_path().c_str());
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    // Connect by hand: the peer must be turned away by the listener's check.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    // The listener may already have closed the connection: no SIGPIPE then.
    (void)!::send(fd, "show\n", 5, MSG_NOSIGNAL);
    char buf[8];
    const ssize_t n = ::read(fd, buf, sizeof buf);  // closed without an answer
    _exit(n <= 0 ? 0 : 5);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(shown.load(), 0);
}

TEST(SingleInstance, PeerCredentialsOfASocketPair) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_TRUE(peer_is_same_user(sv[0]));
  EXPECT_FALSE(peer_is_same_user(-1));
  ::close(sv[0]);
  ::close(sv[1]);
}

// Without XDG_RUNTIME_DIR the guard's usual place is the private temporary
// folder. Another user who makes that name first (for real, as that user)
// gets it refused; the private folder under the state folder then holds the
// guard, and a second launch still finds the first.
TEST(SingleInstance, AnotherUsersTemporaryFolderMovesTheGuardToTheStateFolder) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  TempDir d;
  ::chmod(d.path.c_str(), 0755);
  const fs::path tmp = d.path / "tmp";
  fs::create_directories(tmp);
  ::chmod(tmp.c_str(), 01777);
  const fs::path taken = tmp / ("com.kestrovale.desktop-" + std::to_string(getuid()));
  ASSERT_EQ(kv::testing::run_as_user(*nobody, "mkdir -m 700 '" + taken.string() + "'"), 0);
  kv::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt), temp("TMPDIR", tmp.string()),
      state("XDG_STATE_HOME", (d.path / "state").string());

  auto usual = kv::runtime_dir();
  ASSERT_FALSE(usual) << "another user's folder is not ours";
  auto moved = kv::private_state_run_dir();
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, d.path / "state" / "com.kestrovale.desktop" / "run");
  struct stat st {};
  ASSERT_EQ(::lstat(moved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());

  auto first = SingleInstance::acquire(*moved, "app");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_FALSE((*first)->is_secondary());
  std::atomic<int> shown{0};
  ASSERT_TRUE((*first)->listen([&] { ++shown; }));
  auto second = SingleInstance::acquire(*kv::private_state_run_dir(), "app");
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->is_secondary());
  EXPECT_TRUE((*second)->notify_primary());
  EXPECT_EQ(shown.load(), 1);
  EXPECT_TRUE(fs::is_empty(taken)) << "nothing of ours went into their folder";

  // The state folder's place is refused as the temporary one is when it is
  // not private.
  first->reset();
  second->reset();
  fs::remove_all(*moved);
  fs::create_directory_symlink(d.path, *moved);
  EXPECT_FALSE(kv::private_state_run_dir());
  fs::remove(*moved);
  fs::create_directories(*moved);
  ::chmod(moved->c_str(), 0755);
  auto closed = kv::private_state_run_dir();
  ASSERT_TRUE(closed) << "ours and open: closed to 0700";
  ASSERT_EQ(::lstat(moved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, LockInAFileIsAnError) {
  TempDir d;
  std::ofstream(d.path / "file") << "x";
  EXPECT_FALSE(SingleInstance::acquire(d.path / "file", "app"));
}

}  // namespace
}  // namespace kv::platform
