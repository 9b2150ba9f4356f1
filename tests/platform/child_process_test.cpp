// Child processes: started without a shell, standard input on /dev/null, no
// inherited descriptors or signal dispositions, statuses in words, and a child
// that never outlives its owner.
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kv {
namespace {

CapturedRun run(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto child = ChildProcess::spawn(program, args, {.pipe_stdout = true, .pipe_stderr = true});
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  auto out = capture_output(*child);
  EXPECT_TRUE(out);
  return out ? *out : CapturedRun{};
}

TEST(ChildProcess, ProgramsThatCannotStart) {
  auto missing = ChildProcess::spawn("/nonexistent/program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // No search of PATH: a bare name is a path relative to the working folder.
  auto bare = ChildProcess::spawn("true-but-not-here", {}, {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "No such file or directory (os error 2)");
  auto folder = ChildProcess::spawn("/tmp", {}, {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Permission denied (os error 13)");
}

TEST(ChildProcess, ArgumentsReachTheProgramOneByOne) {
  const auto r = run("/usr/bin/printf", {"[%s]", "two words", "$HOME;ls", "'q'", ""});
  EXPECT_TRUE(exit_status_success(r.status));
  EXPECT_EQ(r.out, "[two words][$HOME;ls]['q'][]");
  EXPECT_EQ(r.err, "");
}

TEST(ChildProcess, StandardInputIsEmptyAndNoDescriptorIsInherited) {
  // cat ends at once: its input is /dev/null, not ours.
  EXPECT_EQ(run("/bin/cat", {}).out, "");
  // A descriptor of ours without close-on-exec stays with us.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 47), 47);
  const auto r = run("/bin/sh", {"-c", "test -e /proc/self/fd/47 && echo inherited || echo none"});
  ::close(47);
  ::close(fd);
  EXPECT_EQ(r.out, "none\n");
}

TEST(ChildProcess, SignalDispositionsStartAtTheirDefaults) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old), 0);
  const auto r = run("/bin/sh", {"-c", "kill -USR1 $$; echo survived"});
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(exit_status_text(r.status), "signal: 10 (SIGUSR1)");
}

TEST(ChildProcess, StatusTexts) {
  EXPECT_EQ(exit_status_text(run("/bin/sh", {"-c", "exit 0"}).status), "exit code: 0");
  EXPECT_EQ(exit_status_text(run("/bin/sh", {"-c", "exit 3"}).status), "exit code: 3");
  EXPECT_EQ(exit_status_text(run("/bin/sh", {"-c", "exit 255"}).status), "exit code: 255");
  EXPECT_FALSE(exit_status_success(run("/bin/sh", {"-c", "exit 3"}).status));
  const auto segv = run("/bin/sh", {"-c", "ulimit -c 0; kill -SEGV $$"});
  EXPECT_EQ(exit_status_text(segv.status), "signal: 11 (SIGSEGV)");
  EXPECT_FALSE(exit_status_success(segv.status));
  EXPECT_EQ(exit_code_text(0xc0000005u), "exit code: 0xc0000005");
}

TEST(ChildProcess, BothOutputsAreDrainedTogether) {
  // 1 MiB on each stream: reading one to its end first would block for ever.
  auto child = ChildProcess::spawn(
      "/bin/sh", {"-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"},
      {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(child);
  auto r = capture_output(*child, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1048576u);
  EXPECT_EQ(r->err.size(), 1000u);  // the rest was read and dropped
  EXPECT_TRUE(exit_status_success(r->status));
}

TEST(ChildProcess, AWatchedCaptureEndsAChildThatNeverFinishes) {
  // The child writes a little, then keeps its pipes open for ever.
  auto child =
      ChildProcess::spawn("/bin/sh", {"-c", "echo started; echo on-err >&2; exec sleep 600"},
                          {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  int asked = 0;
  const CaptureWatch watch{std::chrono::milliseconds(20), [&] { return ++asked < 3; }};
  auto r = capture_output(*child, 1 << 20, &watch);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(exit_status_text(r->status), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->reaped());
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // A child that ends by itself is captured whole, the watch notwithstanding.
  auto quick =
      ChildProcess::spawn("/usr/bin/printf", {"done"}, {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(quick);
  const CaptureWatch patient{std::chrono::milliseconds(20), [] { return true; }};
  auto q = capture_output(*quick, 1 << 20, &patient);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->stopped);
  EXPECT_EQ(q->out, "done");
  EXPECT_TRUE(exit_status_success(q->status));
}

TEST(ChildProcess, AnOwnedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn("/bin/sleep", {"600"}, {.pipe_stdout = true});
    ASSERT_TRUE(child);
    pid = child->pid();
    auto still = child->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value());
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  auto child = ChildProcess::spawn("/bin/sleep", {"600"}, {});
  ASSERT_TRUE(child);
  child->kill();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_status_text(*status), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->reaped());
  auto again = child->wait();  // the same answer after the reaping
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *status);
}

}  // namespace
}  // namespace kv
