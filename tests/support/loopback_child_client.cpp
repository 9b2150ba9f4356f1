/*
 * Sends one request to a loopback port from a forked child, which can first become another Unix
 * user. The child reports through a pipe: one letter for how far it got, then, if asked, the raw
 * bytes of the answer. finish() reads that pipe to its end, reaps the child and turns the letter
 * into an outcome; the destructor kills a child that was never finished.
 */
#include "support/loopback_child_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kv::testing {
namespace {

// The child's first byte on the pipe: how far it got.
enum : char {
  kSent = 'S',
  kNoUser = 'U',
  kNoConnect = 'C',
  kNoSend = 'W',
};

// Async-signal-safe only from here on: the child of a threaded process.
bool write_all_fd(int fd, const char* p, std::size_t n) {
  // A write may take only part: if 4 of 10 bytes go, the next turn sends the remaining 6 from p +
  // 4.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

[[noreturn]] void child_main(int report, std::uint16_t port, const std::string& request,
                             const std::optional<UnixUser>& as_user,
                             const LoopbackChildClient::Options& options) {
  auto say = [report](char c) { (void)write_all_fd(report, &c, 1); };
  // Groups come before the user id, because giving up root also gives up the right to change them.
  // Setting the real, effective and saved ids together leaves no way back.
  if (as_user &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(as_user->gid, as_user->gid, as_user->gid) != 0 ||
       ::setresuid(as_user->uid, as_user->uid, as_user->uid) != 0)) {
    say(kNoUser);
    ::_exit(1);
  }
  int fd = -1;
  int connected = -1;
  if (options.dual_stack) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr.s6_addr[10] = 0xFF;
    addr.sin6_addr.s6_addr[11] = 0xFF;
    addr.sin6_addr.s6_addr[12] = 127;
    addr.sin6_addr.s6_addr[15] = 1;
    if (fd >= 0) connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0) connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // A failed socket() leaves `connected` at -1 and is reported here too.
  if (connected != 0) {
    say(kNoConnect);
    ::_exit(1);
  }
  if (!write_all_fd(fd, request.data(), request.size())) {
    say(kNoSend);
    ::_exit(1);
  }
  // Has to precede the answer, since finish() takes the first byte as the letter.
  say(kSent);
  if (options.read_answer) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!write_all_fd(report, buf, static_cast<std::size_t>(n))) break;
    }
  }
  ::_exit(0);
}

}  // namespace

// Copies the ids out because getpwnam returns storage that later calls may overwrite.
std::optional<UnixUser> nobody_user() {
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  return UnixUser{pw->pw_uid, pw->pw_gid};
}

LoopbackChildClient::LoopbackChildClient(std::uint16_t port, std::string request,
                                         std::optional<UnixUser> as_user, Options options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    // Never returns, so the child cannot run on into the parent's code below.
    child_main(fds[1], port, request, as_user, options);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  pipe_ = fds[0];
}

LoopbackChildClient::~LoopbackChildClient() {
  // The child may be blocked reading from a server that keeps the connection open; SIGKILL ensures
  // the wait ends.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pipe_ >= 0) ::close(pipe_);
}

LoopbackChildClient::Outcome LoopbackChildClient::finish() {
  Outcome out;
  if (pid_ <= 0) {
    out.failure = "the child could not be started";
    return out;
  }
  std::string got;
  char buf[4096];
  // Ends when the child exits, as the constructor closed the parent's copy of the write end.
  for (;;) {
    const ssize_t n = ::read(pipe_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::waitpid(pid_, nullptr, 0);
  // Keeps the destructor from killing a reaped pid, and makes a second finish() return a failure.
  pid_ = -1;
  if (got.empty()) {
    out.failure = "the child ended without a report";
    return out;
  }
  switch (got.front()) {
    case kSent:
      out.ok = true;
      // "SHTTP/1.1 200" becomes "HTTP/1.1 200"; without read_answer this is empty.
      out.received = got.substr(1);
      break;
    case kNoUser:
      out.failure = "the child could not become the other user";
      break;
    case kNoConnect:
      out.failure = "the child could not connect";
      break;
    default:
      out.failure = "the child could not send the request";
      break;
  }
  return out;
}

}  // namespace kv::testing
