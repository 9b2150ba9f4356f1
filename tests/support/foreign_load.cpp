/*
 * Puts load on a loopback port from forked processes that run under another user's ids, and
 * measures this process's descriptors and memory. UserChild forks, drops to the given ids and runs
 * a body that talks to the parent over two pipes: one-byte commands go in, raw structs come back.
 * The three loads build on it: many connections with unfinished heads, one head that goes on and
 * on, and rounds of connecting and closing. Reports carry no tag, so the parent has to read them
 * in the order the child writes them.
 */
#include "support/foreign_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace kv::testing {
namespace {

// The monotonic clock keeps the deadlines right when the wall clock is set. 2 s and 500,000,000 ns
// give 2500.
long long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1'000'000;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A write may take only part of the data, so it loops until all is out; a signal only causes a
// retry.
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

char read_command(int control) {
  char c = 0;
  while (true) {
    const ssize_t n = ::read(control, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error gives 0, which is no command, so the children's loops end when the
    // parent dies.
    return 0;  // this side has gone
  }
}

bool is_403(const char* buf, ssize_t got) {
  // A failed recv() gives -1, which fails the length test before buf is looked at. 12 is the
  // length of the status line's start.
  return got >= 12 && std::string_view(buf, 12) == "HTTP/1.1 403";
}

}  // namespace

// The descriptor opened to list the directory is counted as well; it cancels out when two results
// are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

std::size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // stoul() skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120. Without such a
  // line the result is 0.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

ScopedDescriptorLimit::ScopedDescriptorLimit(rlim_t soft) {
  if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
  rlimit lower = old_;
  // Only the soft limit moves, and never above the hard one, which setrlimit() would refuse. With
  // the hard limit untouched, the destructor can put the old value back without privileges.
  lower.rlim_cur = std::min(soft, old_.rlim_max);
  set_ = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() {
  if (set_) ::setrlimit(RLIMIT_NOFILE, &old_);
}

UserChild::UserChild(UnixUser as, std::function<void(int report, int control)> body) {
  int report[2], control[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  if (::pipe2(control, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Nothing of the parent's stays open here: a socket of the server's (its
    // listener, a connection it is closing) kept by this child would keep
    // that connection alive after the server let it go.
    int r = ::fcntl(report[1], F_DUPFD, 5);
    int c = ::fcntl(control[0], F_DUPFD, 5);
    if (r < 0 || c < 0 || ::dup2(r, 3) < 0 || ::dup2(c, 4) < 0) ::_exit(1);
    ::close_range(5, ~0U, 0);
    // Groups go first, then the gid, then the uid, because a process that has given up root may no
    // longer change its groups. Setting the real, effective and saved ids together leaves no way
    // back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(as.gid, as.gid, as.gid) != 0 ||
        ::setresuid(as.uid, as.uid, as.uid) != 0)
      ::_exit(1);
    // The child leaves through _exit(), so the exit handlers and static destructors copied from
    // the parent don't run in it.
    body(3, 4);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(control[0]);
  // The parent has closed its copies of the child's ends by now. With its own write end of the
  // report pipe open, read_report() would not see end of file when the child dies.
  if (pid_ < 0) {
    ::close(report[0]);
    ::close(control[1]);
    return;
  }
  report_ = report[0];
  control_ = control[1];
}

UserChild::~UserChild() {
  if (control_ >= 0) ::close(control_);
  if (report_ >= 0) ::close(report_);
  // SIGKILL ends the child whatever it is blocked in, and waitpid() leaves no zombie. After wait()
  // pid_ is -1, so a pid the system has reused is not hit.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool UserChild::tell(char c) { return control_ >= 0 && write_all(control_, &c, 1); }

bool UserChild::read_report(void* out, std::size_t size) {
  if (report_ < 0) return false;
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    pollfd w{report_, POLLIN, 0};
    // Up to 120 s for each piece, longer than the 60 s deadlines inside the flood child. A dead
    // child makes the pipe readable at end of file, so the read returns 0 and the result is false
    // without the full wait.
    const int ready = ::poll(&w, 1, 120'000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(report_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Also true when the child has closed its end; read_report() then fails at once.
bool UserChild::report_ready() const {
  if (report_ < 0) return false;
  pollfd w{report_, POLLIN, 0};
  return ::poll(&w, 1, 0) > 0;
}

// Call it only when the child is about to exit by itself: control_ closes after waitpid(), so a
// child still waiting for a command would block this forever.
void UserChild::wait() {
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  if (control_ >= 0) ::close(control_);
  if (report_ >= 0) ::close(report_);
  control_ = report_ = -1;
}

// ForeignFlood

ForeignFlood::ForeignFlood(std::uint16_t port, std::size_t count, UnixUser as, std::string head,
                           std::string line)
    : fds_(count, -1),
      state_(count, kNone),
      answered_(count, 0),
      polled_(count),
      index_(count),
      head_(std::move(head)),
      line_(std::move(line)) {
  // The fork comes last, when the vectors have their size. The child changes its own copies of
  // them; the parent's stay as they are here, and only the reported structs come back.
  child_.emplace(as, [this, port](int report, int control) { child(report, control, port); });
}

// The child sends this report unasked, so call this once before feed(), which would otherwise read
// these bytes as its own answer.
std::optional<ForeignFlood::Opened> ForeignFlood::wait_opened() {
  Opened o;
  if (!child_->read_report(&o, sizeof o)) return std::nullopt;
  return o;
}

std::optional<ForeignFlood::Fed> ForeignFlood::feed() {
  Fed f;
  if (!child_->tell('F') || !child_->read_report(&f, sizeof f)) return std::nullopt;
  return f;
}

std::optional<ForeignFlood::Looked> ForeignFlood::finish() {
  Looked l;
  if (!child_->tell('L') || !child_->read_report(&l, sizeof l)) return std::nullopt;
  child_->wait();
  return l;
}

// Packs the connections in one state into the front of polled_, with index_ leading back: if 0, 2
// and 5 match, index_ starts 0, 2, 5 and the result is 3.
std::size_t ForeignFlood::poll_those(char state, short events) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    if (state_[i] != state) continue;
    polled_[n] = {fds_[i], events, 0};
    index_[n++] = i;
  }
  return n;
}

// What the server sent or did on each connection so far, without waiting.
void ForeignFlood::see_answers() {
  char buf[512];
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    if (state_[i] != kConnected) continue;
    while (true) {
      const ssize_t got = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) {
        // The mark stays when the connection closes later, so one connection can count as both
        // closed and answered_403.
        if (is_403(buf, got)) answered_[i] = 1;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // Nothing more to read for now and still open. End of file and other errors fall through to
      // the close.
      if (got < 0 && errno == EAGAIN) break;
      ::close(fds_[i]);
      state_[i] = kClosed;
      break;
    }
  }
}

void ForeignFlood::child(int report, int control, std::uint16_t port) {
  const sockaddr_in addr = loopback(port);
  const std::size_t count = fds_.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Non-blocking sockets let all the connects run at once; EINPROGRESS below means one is under
    // way.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      continue;
    }
    fds_[i] = fd;
    state_[i] = kConnecting;
  }
  // Each one connected or failed; the start of a head on each connected.
  Opened opened;
  const long long open_until = now_ms() + 60'000;
  while (now_ms() < open_until) {
    const std::size_t n = poll_those(kConnecting, POLLOUT);
    if (n == 0) break;
    if (::poll(polled_.data(), n, 1000) <= 0) continue;
    for (std::size_t k = 0; k < n; ++k) {
      if (polled_[k].revents == 0) continue;
      const std::size_t i = index_[k];
      // A socket turns writable when its connect succeeds and also when it fails; SO_ERROR tells
      // which.
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fds_[i], SOL_SOCKET, SO_ERROR, &error, &len);
      if (error == 0) {
        (void)::send(fds_[i], head_.data(), head_.size(), MSG_NOSIGNAL);
        state_[i] = kConnected;
        ++opened.connected;
      } else {
        ::close(fds_[i]);
        state_[i] = kNone;
      }
    }
  }
  // Those still undecided at the deadline are given up and count as failed.
  for (std::size_t i = 0; i < count; ++i)
    if (state_[i] == kConnecting) {
      ::close(fds_[i]);
      state_[i] = kNone;
    }
  // Covers sockets that could not be created too: 100 wanted and 97 connected give 3.
  opened.failed = static_cast<std::uint32_t>(count - opened.connected);
  if (!write_all(report, &opened, sizeof opened)) ::_exit(1);

  while (true) {
    const char command = read_command(control);
    if (command == 'F') {
      see_answers();
      Fed fed;
      for (std::size_t i = 0; i < count; ++i) {
        if (state_[i] != kConnected) continue;
        // MSG_NOSIGNAL matters because a write to a connection the server has reset would
        // otherwise kill the child with SIGPIPE. Only connections that take bytes are counted.
        if (::send(fds_[i], line_.data(), line_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
          ++fed.still_open;
      }
      if (!write_all(report, &fed, sizeof fed)) ::_exit(1);
      continue;
    }
    // Any other byte, or the 0 of a vanished parent, ends the child without a report.
    if (command != 'L') ::_exit(1);
    break;
  }
  // The line once more on each, then what the server did with them.
  see_answers();
  for (std::size_t i = 0; i < count; ++i)
    if (state_[i] == kConnected)
      (void)::send(fds_[i], line_.data(), line_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Ends early once the server has closed every connection; a single one left open uses the full
  // 60 s.
  const long long look_until = now_ms() + 60'000;
  while (now_ms() < look_until) {
    const std::size_t n = poll_those(kConnected, POLLIN);
    if (n == 0) break;
    if (::poll(polled_.data(), n, 1000) <= 0) continue;
    see_answers();
  }
  Looked looked;
  for (std::size_t i = 0; i < count; ++i) {
    looked.closed += state_[i] == kClosed;
    looked.still_open += state_[i] == kConnected;
    looked.answered_403 += answered_[i] != 0;
  }
  if (!write_all(report, &looked, sizeof looked)) ::_exit(1);
  ::_exit(0);
}

// ForeignEndlessHead

ForeignEndlessHead::ForeignEndlessHead(std::uint16_t port, UnixUser as, std::string head,
                                       std::string line, std::uint64_t total)
    : head_(std::move(head)) {
  while (block_.size() < 64 * 1024) block_ += line;
  // block_ is filled before the fork with whole copies of line, until it holds at least 64 KiB;
  // line must not be empty, or that loop would not end.
  child_.emplace(as, [this, port, total](int report, int control) {
    const sockaddr_in addr = loopback(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char ready = 0;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head_.size()))
      ready = 1;
    if (!write_all(report, &ready, 1) || !ready) ::_exit(1);
    if (read_command(control) != 'S') ::_exit(1);
    Outcome out;
    out.sent = head_.size();
    while (out.sent < total) {
      // total counts the head too, and the last block may end mid-line. With a head of 100, a
      // block of 65536 and a total of 100000, full sends are 65536 and then 34364 bytes.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), total - out.sent));
      // This send blocks, so a server that neither reads nor closes stalls the child here, and
      // finish() gives up after its 120 s.
      const ssize_t n = ::send(fd, block_.data(), want, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.stopped = true;
        break;
      }
      out.sent += static_cast<std::uint64_t>(n);
    }
    // Whatever the server answered before it closed (a reset may lose it).
    char buf[512];
    const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    out.answered_403 = is_403(buf, got);
    if (!write_all(report, &out, sizeof out)) ::_exit(1);
  });
}

bool ForeignEndlessHead::wait_connected() {
  char ready = 0;
  return child_->read_report(&ready, 1) && ready == 1;
}

bool ForeignEndlessHead::start() { return child_->tell('S'); }

// Sends no command: the child reports by itself once total is reached or a send fails.
std::optional<ForeignEndlessHead::Outcome> ForeignEndlessHead::finish() {
  Outcome out;
  if (!child_->read_report(&out, sizeof out)) return std::nullopt;
  child_->wait();
  return out;
}

// ForeignChurn

ForeignChurn::ForeignChurn(std::uint16_t port, std::size_t children, std::size_t per_round,
                           UnixUser as)
    : reported_(children, true), made_(children, 0) {
  // reported_ starts out true, so before the first round round_done() is true and wait_round()
  // returns 0 at once.
  for (std::size_t c = 0; c < children; ++c)
    children_.push_back(std::make_unique<UserChild>(as, [port, per_round](int report, int control) {
      const sockaddr_in addr = loopback(port);
      while (read_command(control) == 'R') {
        std::uint32_t made = 0;
        for (std::size_t i = 0; i < per_round; ++i) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) continue;
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++made;
          ::close(fd);
        }
        if (!write_all(report, &made, sizeof made)) ::_exit(1);
      }
    }));
}

// Collect the last round's reports before starting another, or an old count still in a pipe would
// pass for the new one.
bool ForeignChurn::start_round() {
  bool all = true;
  for (std::size_t c = 0; c < children_.size(); ++c) {
    reported_[c] = false;
    made_[c] = 0;
    // tell() stands before && so that every child gets the command even after one has failed.
    all = children_[c]->tell('R') && all;
  }
  return all;
}

// Takes in the reports that have arrived and remembers them in reported_, so calls can be repeated
// and wait_round() reads only the rest.
bool ForeignChurn::round_done() {
  for (std::size_t c = 0; c < children_.size(); ++c)
    if (!reported_[c]) {
      if (!children_[c]->report_ready()) return false;
      if (!children_[c]->read_report(&made_[c], sizeof made_[c])) return false;
      reported_[c] = true;
    }
  return true;
}

std::optional<std::uint64_t> ForeignChurn::wait_round() {
  std::uint64_t made = 0;
  for (std::size_t c = 0; c < children_.size(); ++c) {
    if (!reported_[c]) {
      if (!children_[c]->read_report(&made_[c], sizeof made_[c])) return std::nullopt;
      reported_[c] = true;
    }
    made += made_[c];
  }
  return made;
}

void ForeignChurn::finish() {
  // Any byte but 'R' ends a child's loop. All are told before the first wait, so they wind down
  // side by side.
  for (auto& c : children_) c->tell('E');
  for (auto& c : children_) c->wait();
}

}  // namespace kv::testing
