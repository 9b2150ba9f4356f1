/*
 * Lets one process per directory and id be the primary, and lets later launches signal it over a
 * Unix socket. acquire() tries a file lock: the winner binds the socket, the loser comes back as
 * secondary. A secondary's notify_primary() sends "show" and waits for "ok"; the primary's
 * listen() starts the thread on which serve() answers. The lock, not the socket file, decides who
 * is primary.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "base/log.h"
#include "runtime/runtime.h"

namespace kv::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "kestrovale_lib::single_instance";

CodedError os_error(std::string_view what) {
  return plain_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

bool fill_address(const fs::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The terminating NUL must fit too: Linux's 108-byte sun_path takes at most 107 characters.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Reads one line (at most 64 bytes) with a timeout.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  while (line.size() < 64) {
    pollfd p{fd, POLLIN, 0};
    // A timeout, like end of stream or an error below, returns what has arrived so far, so callers
    // compare the whole word.
    if (poll(&p, 1, timeout_ms) <= 0) break;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a peer that has hung up into an error return; a plain write would raise
    // SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct SingleInstance::ThreadBox {
  Thread thread;
};

// Both ends use this: the kernel supplies the credentials, and a failed query counts as another
// user.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& dir,
                                                              const std::string& id) {
  std::unique_ptr<SingleInstance> g(new SingleInstance());
  g->socket_path_ = dir / (id + ".sock");
  const fs::path lock_path = dir / (id + ".lock");
  // Without O_CLOEXEC a program started from here would inherit the descriptor and keep the lock
  // after this process ends.
  g->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (g->lock_fd_ < 0) return os_error("open " + lock_path.string());
  if (::flock(g->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return os_error("flock " + lock_path.string());
    g->secondary_ = true;
    return g;
  }
  // We hold the lock: any socket file left is stale.
  sockaddr_un addr;
  if (!fill_address(g->socket_path_, addr)) return plain_error("socket path too long");
  ::unlink(g->socket_path_.c_str());
  g->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g->listen_fd_ < 0) return os_error("socket");
  // Makes the socket file accessible to its owner only. The mask is process-wide, so it is put
  // back right after bind.
  const mode_t old = ::umask(077);
  const int rc = ::bind(g->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return os_error("bind " + g->socket_path_.string());
  // From here a secondary can connect; it waits in the queue until serve() runs.
  if (::listen(g->listen_fd_, 8) != 0) return os_error("listen");
  return g;
}

bool SingleInstance::notify_primary() {
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr)) return false;
  // The primary may still be between taking the lock and listening.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Each attempt takes a fresh socket; 50 tries with 20 ms pauses give the primary about a
    // second.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = false;
      if (!peer_is_same_user(fd)) {
        KV_WARN(kTarget, "[app][instance] peer_refused reason=uid");
      } else {
        write_all(fd, "show\n");
        // The reply comes only after the primary's callback returns, so this wait covers its
        // running time.
        ok = read_line(fd, 5000) == "ok";
      }
      ::close(fd);
      return ok;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Status SingleInstance::listen(std::function<void()> on_second_instance) {
  if (secondary_ || listen_fd_ < 0) return plain_error("not the primary instance");
  // The pipe must exist before the thread starts, since serve() polls its read end.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return os_error("pipe");
  callback_ = std::move(on_second_instance);
  thread_ = std::make_unique<ThreadBox>();
  thread_->thread = Thread("single-instance", 0, [this] { serve(); });
  return {};
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so stopping wins over a waiting connection.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!peer_is_same_user(fd)) {
      KV_WARN(kTarget, "[app][instance] peer_refused reason=uid");
      ::close(fd);
      continue;
    }
    // The second launch's arguments are ignored; only the request counts.
    if (read_line(fd, 2000) == "show") {
      // Runs on this thread: the next launch is not accepted until it returns.
      if (callback_) callback_();
      write_all(fd, "ok\n");
    }
    ::close(fd);
  }
}

// Wakes serve() through the pipe and joins it before closing the descriptors it polls.
SingleInstance::~SingleInstance() {
  if (stop_pipe_[1] >= 0) {
    const char c = 'x';
    (void)!::write(stop_pipe_[1], &c, 1);
  }
  thread_.reset();  // joins
  // A secondary has no listener, so it never removes the primary's socket file.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
  // Released last: freed earlier, a new primary could bind its socket and have it unlinked here.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kv::platform
