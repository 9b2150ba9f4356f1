// Child processes started directly with posix_spawn: no shell and no search of
// PATH, the arguments handed over one by one, standard input on /dev/null, and
// standard output and error either piped to us or sent to /dev/null. The child
// starts with default signal dispositions and an empty signal mask and inherits
// no other descriptor of ours.
//
//   auto child = kv::ChildProcess::spawn("/usr/bin/ffmpeg", {"-version"}, {.pipe_stdout = true});
//   if (!child) return child.error();          // "No such file or directory (os error 2)"
//   read_all(child->stdout_fd());
//   auto status = child->wait();               // the raw wait status
//
// A ChildProcess owns its child: destroying one whose child has not been reaped
// kills it (SIGKILL) and reaps it, so a crashing or hanging program never
// outlives the call that started it. One thread uses an object at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kv {

struct ChildStdio {
  bool pipe_stdout = false;  // false: /dev/null
  bool pipe_stderr = false;  // false: /dev/null
  // The capacity asked for the stdout pipe (0: the system's 64 KiB). A larger
  // pipe lets a fast writer run ahead of its reader instead of waiting for it
  // every 64 KiB; the system may give less (at most fs.pipe-max-size).
  std::size_t stdout_pipe_bytes = 0;
};

class ChildProcess {
 public:
  // Fails with the system's error text when the program cannot be started
  // (missing, not executable, not a program, no resources).
  static Result<ChildProcess, std::string> spawn(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 ChildStdio stdio);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The reading ends of the pipes; -1 when not piped or already closed.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  void close_stdout();
  void close_stderr();

  // Waits until the child ends and reaps it; the raw wait status, or the
  // system's error text. Interrupted waits are repeated; after a successful
  // wait every later call answers the same status.
  Result<int, std::string> wait();
  // Reaps the child when it has ended; none while it still runs.
  Result<std::optional<int>, std::string> try_wait();
  // Sends SIGKILL unless the child has been reaped; failures are ignored.
  void kill();
  bool reaped() const { return reaped_; }

 private:
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A run captured whole: the wait status and everything the child wrote to its
// standard output and standard error.
struct CapturedRun {
  int status = 0;
  std::string out;
  std::string err;
  bool stopped = false;  // the watch ended the run: the child was killed
};
// Asked while a capture waits for a child: `go_on` is called about every
// `every` (never more often, also when the child writes without pause);
// false kills the child and ends the capture with `stopped` set.
struct CaptureWatch {
  std::chrono::milliseconds every{250};
  std::function<bool()> go_on;
};
// Reads both pipes of `child` (spawned with both piped) to their ends, then
// waits for it. Standard error beyond `stderr_limit` bytes is read and dropped,
// so a chatty child cannot fill our memory. Without a watch it waits as long
// as the child keeps its pipes open. Fails with the system's error text when
// polling or waiting fails.
Result<CapturedRun, std::string> capture_output(ChildProcess& child,
                                                std::size_t stderr_limit = 1 << 20,
                                                const CaptureWatch* watch = nullptr);

// Reads `fd` to its end (interrupted reads repeated), keeping at most `limit`
// bytes; a read error ends the reading and keeps what was read.
std::string read_to_end(int fd, std::size_t limit);

bool exit_status_success(int status);
// "exit code: 1" (hexadecimal, "exit code: 0xc0000005", for codes of 0x80000000
// and above, which only Windows gives), or for a child ended by a signal
// "signal: 11 (SIGSEGV)", with " (core dumped)" when it left a core.
std::string exit_status_text(int status);
std::string exit_code_text(std::uint32_t code);

}  // namespace kv
