/*
 * Starts a program with controlled descriptors and signals, collects its output and turns its wait
 * status into text. spawn() hands the pipes' reading ends and the pid to a ChildProcess, which
 * closes and reaps them at the latest in its destructor. capture_output() polls both pipes, closes
 * each at its end and only then waits, so that a child with much to write is not left blocked. A
 * reaped status is cached, and later waits and kills rely on that flag instead of the pid.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/os_error.h"

extern char** environ;

namespace kv {
namespace {

// Leaves -1 behind, so closing twice is harmless and poll skips the entry.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// pipe2 fills both ends through the address of read, so write must stay directly after it.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// Keeps at most `limit` bytes of what `fd` gives in `into`; false at its end
// (or on a read error, which ends the reading like the end of data).
bool read_some(int fd, std::string& into, std::size_t limit) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Bytes past the limit are dropped but the result is still true, so the caller goes on
    // draining and the writer never blocks on a full pipe.
    const std::size_t room = into.size() < limit ? limit - into.size() : 0;
    into.append(buf, std::min(room, static_cast<std::size_t>(n)));
    return true;
  }
}

}  // namespace

Result<ChildProcess, std::string> ChildProcess::spawn(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      ChildStdio stdio) {
  // Every return path closes what these still hold. On success that is our copies of the writing
  // ends; while one stayed open, the reader would never see the end of data.
  Pipe out, err;
  if (stdio.pipe_stdout && ::pipe2(&out.read, O_CLOEXEC) != 0) return Err(os_error_text(errno));
  if (stdio.pipe_stderr && ::pipe2(&err.read, O_CLOEXEC) != 0) return Err(os_error_text(errno));
  if (stdio.pipe_stdout && stdio.stdout_pipe_bytes > 0)
    (void)::fcntl(out.read, F_SETPIPE_SZ, static_cast<int>(stdio.stdout_pipe_bytes));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 does not carry O_CLOEXEC, so it survives the exec while the original
  // pipe ends close.
  if (stdio.pipe_stdout)
    posix_spawn_file_actions_adddup2(&fa, out.write, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (stdio.pipe_stderr)
    posix_spawn_file_actions_adddup2(&fa, err.write, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors opened elsewhere without O_CLOEXEC stay with us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise pass through exec, and the child could miss a
  // SIGTERM or SIGPIPE it expects.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  // argv points into storage, so storage must be complete before this loop and stay unchanged
  // until posix_spawn returns.
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself; errno is not the source here.
  if (rc != 0) return Err(os_error_text(rc));

  ChildProcess child;
  child.pid_ = pid;
  // Taking the descriptor out leaves -1, so the Pipe destructor does not close what the child
  // object now owns.
  child.out_fd_ = std::exchange(out.read, -1);
  child.err_fd_ = std::exchange(err.read, -1);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      reaped_(other.reaped_),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped first; overwriting its pid would leave it running
    // with no owner.
    release();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  // A moved-from object has pid -1 and skips this. The kill must come before the wait, which would
  // otherwise last as long as the child chooses to run.
  if (pid_ > 0 && !reaped_) {
    kill();
    (void)wait();
  }
  pid_ = -1;
}

void ChildProcess::close_stdout() { close_fd(out_fd_); }
void ChildProcess::close_stderr() { close_fd(err_fd_); }

Result<int, std::string> ChildProcess::wait() {
  // The system forgets a child once it is reaped, so a second waitpid could not give the status
  // again.
  if (reaped_) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Err(os_error_text(errno));
  }
  reaped_ = true;
  status_ = status;
  return status;
}

Result<std::optional<int>, std::string> ChildProcess::try_wait() {
  if (reaped_) return std::optional<int>(status_);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Err(os_error_text(errno));
    // With WNOHANG, 0 means the child exists but has not ended.
    if (r == 0) return std::optional<int>();
    reaped_ = true;
    status_ = status;
    return std::optional<int>(status);
  }
}

void ChildProcess::kill() {
  // After reaping, the system may give the pid to another process, which this signal would then
  // hit.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

Result<CapturedRun, std::string> capture_output(ChildProcess& child, std::size_t stderr_limit,
                                                const CaptureWatch* watch) {
  using Clock = std::chrono::steady_clock;
  CapturedRun run;
  auto last_asked = Clock::now();
  // Both pipes are drained together: a child blocked on a full stderr pipe
  // would never close its stdout.
  while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
    int timeout = -1;
    if (watch) {
      // Rounded up so that poll does not wake just before the watch is due and spin: with 149.6 ms
      // left it sleeps 150. An interrupted poll computes the rest anew from last_asked.
      const auto due =
          std::chrono::ceil<std::chrono::milliseconds>(last_asked + watch->every - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, due.count()));
    }
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    // revents is also set when the writer hangs up; data still in the pipe is read first, and a
    // later read of 0 closes our end. A closed side is -1, for which poll reports nothing.
    if (fds[0].revents && !read_some(child.stdout_fd(), run.out, std::string::npos))
      child.close_stdout();
    if (fds[1].revents && !read_some(child.stderr_fd(), run.err, stderr_limit))
      child.close_stderr();
    // Checked after every round, not only on a timeout, so a child that writes without pause is
    // still stopped.
    if (watch && Clock::now() - last_asked >= watch->every) {
      if (!watch->go_on()) {
        // Killing first keeps the wait short. Output read so far stays in run, and what is left in
        // the pipes is discarded.
        child.kill();
        child.close_stdout();
        child.close_stderr();
        auto status = child.wait();
        if (!status) return Err(std::move(status).error());
        run.status = *status;
        run.stopped = true;
        return run;
      }
      last_asked = Clock::now();
    }
  }
  auto status = child.wait();
  if (!status) return Err(std::move(status).error());
  run.status = *status;
  return run;
}

std::string read_to_end(int fd, std::size_t limit) {
  std::string out;
  while (read_some(fd, out, limit)) {
  }
  return out;
}

bool exit_status_success(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string exit_code_text(std::uint32_t code) {
  if (code >= 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

std::string exit_status_text(int status) {
  // A raw status of 256 is exit code 1; 139 is signal 11 with the core flag set.
  if (WIFEXITED(status)) return exit_code_text(static_cast<std::uint32_t>(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text =
        abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {:#x}", status);
}

}  // namespace kv
