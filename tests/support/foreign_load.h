// Another Unix user's load on a loopback port, run for real: forked children
// that become that user (the suite runs as root) and then open, hold, feed or
// churn connections, each bounded in count and stopping by itself. And what
// tests print of the program meanwhile: its descriptors and resident memory.
//
//   kv::testing::ForeignFlood flood(port, 500, *nobody, "GET / HTTP/1.1\r\n", "X-A: 1\r\n");
//   auto opened = flood.wait_opened();     // all 500 made (or failed)
//   auto looked = flood.finish();          // how many the server closed, answered 403
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_child_client.h"  // UnixUser, nobody_user()

namespace kv::testing {

// This process's open descriptors (/proc/self/fd).
std::size_t open_descriptors();
// This process's VmRSS in KiB (/proc/self/status).
std::size_t resident_kib();

// The soft descriptor limit at a value for the object's life.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft);
  ~ScopedDescriptorLimit();
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit old_{};
  bool set_ = false;
};

// A forked child that becomes `as` (no supplementary groups) with nothing of
// this process open but its two pipes (descriptor 3: its reports, 4: what
// this side tells it), then runs `body(3, 4)` and ends. The body runs in the
// child of a threaded process: system calls only, on memory sized before.
class UserChild {
 public:
  UserChild(UnixUser as, std::function<void(int report, int control)> body);
  // Kills and reaps a child still running.
  ~UserChild();
  UserChild(const UserChild&) = delete;
  UserChild& operator=(const UserChild&) = delete;

  bool started() const { return pid_ > 0; }
  // One byte to the child.
  bool tell(char c);
  // `size` bytes of report; false when the child ended or said nothing for
  // two minutes.
  bool read_report(void* out, std::size_t size);
  // Whether a report is waiting, without waiting for one.
  bool report_ready() const;
  // Waits for the child's end and closes the pipes.
  void wait();

 private:
  pid_t pid_ = -1;
  int report_ = -1, control_ = -1;
};

// `count` connections of another user to 127.0.0.1:<port>, each sending
// `head` (the start of a head whose rest never comes) and kept until told to
// look; `line` is what each still open is sent whenever it is fed.
class ForeignFlood {
 public:
  struct Opened {
    std::uint32_t connected = 0, failed = 0;
  };
  struct Fed {
    std::uint32_t still_open = 0;  // connections that took the line
  };
  struct Looked {
    std::uint32_t closed = 0, answered_403 = 0, still_open = 0;
  };

  ForeignFlood(std::uint16_t port, std::size_t count, UnixUser as, std::string head,
               std::string line);
  ForeignFlood(const ForeignFlood&) = delete;
  ForeignFlood& operator=(const ForeignFlood&) = delete;

  // Waits until every connection is made or has failed.
  std::optional<Opened> wait_opened();
  // One more `line` on every connection still open (the server's answers
  // and closes seen first).
  std::optional<Fed> feed();
  // `line` once more on each, then waits up to a minute for the server to
  // close them all; the child's report, and its end.
  std::optional<Looked> finish();

 private:
  [[noreturn]] void child(int report, int control, std::uint16_t port);
  std::size_t poll_those(char state, short events);
  void see_answers();

  enum : char { kNone, kConnecting, kConnected, kClosed };
  std::vector<int> fds_;
  std::vector<char> state_;
  std::vector<char> answered_;  // the server's 403 came on it
  std::vector<pollfd> polled_;
  std::vector<std::size_t> index_;
  std::string head_, line_;
  std::optional<UserChild> child_;
};

// One connection of another user that sends `head` and then `line` over and
// over, up to `total` bytes in all, until the server closes it.
class ForeignEndlessHead {
 public:
  struct Outcome {
    std::uint64_t sent = 0;     // bytes the socket took
    bool stopped = false;       // the server closed it before `total`
    bool answered_403 = false;  // and answered 403 first
  };
  ForeignEndlessHead(std::uint16_t port, UnixUser as, std::string head, std::string line,
                     std::uint64_t total);
  ForeignEndlessHead(const ForeignEndlessHead&) = delete;
  ForeignEndlessHead& operator=(const ForeignEndlessHead&) = delete;
  // Waits until the connection is made and `head` sent.
  bool wait_connected();
  // Starts the stream.
  bool start();
  // Waits for the stream's end.
  std::optional<Outcome> finish();

 private:
  std::string head_, block_;
  std::optional<UserChild> child_;
};

// `children` processes of another user, each connecting to 127.0.0.1:<port>
// and closing at once, `per_round` times a round, in rounds this side starts.
class ForeignChurn {
 public:
  ForeignChurn(std::uint16_t port, std::size_t children, std::size_t per_round, UnixUser as);
  ForeignChurn(const ForeignChurn&) = delete;
  ForeignChurn& operator=(const ForeignChurn&) = delete;
  // Starts a round in every child.
  bool start_round();
  // Whether every child has finished the round started last, without waiting.
  bool round_done();
  // Waits for the round to end: the connections made in it by all children
  // (the rest failed), or none when a child never reported.
  std::optional<std::uint64_t> wait_round();
  // Ends the children.
  void finish();

 private:
  std::vector<std::unique_ptr<UserChild>> children_;
  std::vector<bool> reported_;
  std::vector<std::uint32_t> made_;
};

}  // namespace kv::testing
