#include "platform/loopback_http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/os_error.h"
#include "platform/loopback_peer.h"
#include "runtime/runtime.h"

namespace kv::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJson = "application/json";
constexpr const char* kPlain = "text/plain; charset=utf-8";
// How long a request being served may wait for each read or write once its
// head is in (cpp-httplib's own defaults).
constexpr int kIoTimeoutMs = 5'000;
// Connections taken from the queue in one go before the heads are looked at
// again, so that a flood of them cannot hold the heads back; where the owners
// come from the tables, those of one round are looked up together.
constexpr int kAcceptsPerRound = 64;
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for `events` on fd; false when it did not come within the time.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// A whole reply of our own, for connections that never reach the router.
std::string fixed_reply(int status, std::string_view reason, std::string_view type,
                        std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
      status, reason, type, body.size(), body);
}

// Sends what fits without waiting (these replies are far smaller than a
// socket's buffer) and closes. Nothing of the request is read.
void reply_and_close(int fd, const std::string& reply) {
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

const std::string& other_user_reply() {
  static const std::string r =
      fixed_reply(403, "Forbidden", kJson, R"({"error":"Connection from another user"})");
  return r;
}
const std::string& owner_blind_reply() {
  static const std::string r =
      fixed_reply(403, "Forbidden", kJson, R"({"error":"Connection owner cannot be verified"})");
  return r;
}
const std::string& busy_reply() {
  static const std::string r =
      fixed_reply(503, "Service Unavailable", kPlain, "Too many connections");
  return r;
}
const std::string& head_too_large_reply() {
  static const std::string r =
      fixed_reply(431, "Request Header Fields Too Large", kPlain, "Request header too large");
  return r;
}
const std::string& head_timeout_reply() {
  static const std::string r =
      fixed_reply(408, "Request Timeout", kPlain, "Request header not received in time");
  return r;
}

void address_of(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// The connection as cpp-httplib reads it: the head already read (and any
// body bytes that came with it) first, then the socket, each read and write
// waiting at most kIoTimeoutMs.
class HeadFirstStream final : public httplib::Stream {
 public:
  HeadFirstStream(int fd, std::string read_ahead) : fd_(fd), ahead_(std::move(read_ahead)) {}

  bool is_readable() const override {
    return pos_ < ahead_.size() || wait_for(fd_, POLLIN, kIoTimeoutMs);
  }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, kIoTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < ahead_.size()) {
      const std::size_t n = std::min(size, ahead_.size() - pos_);
      std::memcpy(ptr, ahead_.data() + pos_, n);
      pos_ += n;
      if (pos_ == ahead_.size()) std::string().swap(ahead_), pos_ = 0;
      return static_cast<ssize_t>(n);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    while (true) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(fd_, POLLIN, remaining_ms(deadline))) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    while (true) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(fd_, POLLOUT, remaining_ms(deadline))) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address_of(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address_of(a, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string ahead_;
  std::size_t pos_ = 0;
};

// cpp-httplib's routing and request handling over a stream of ours; the
// sockets, the accepting and the head reading are the server's own.
class Router final : public httplib::Server {
 public:
  // One request, answered with "Connection: close".
  void serve(httplib::Stream& stream) {
    bool closed = true;
    (void)process_request(stream, true, closed, nullptr);
  }
  // cpp-httplib sends a content provider's body only while its own socket
  // is set (it takes an unset one for its shutdown). This one never listens
  // (its listen() and stop() are never called), so the server's listener
  // stands for it.
  void serving_on(int listener) { svr_sock_ = listener; }
};

// A request head as it arrives: where it ends (the first line after the
// request line that is just CR LF, as cpp-httplib reads it) and how many
// header lines it has.
class HeadScan {
 public:
  enum class State { Incomplete, Complete, TooLarge };

  State feed(const std::string& bytes, const LoopbackServerLimits& limits) {
    for (; scanned_ < bytes.size(); ++scanned_) {
      if (bytes[scanned_] != '\n') continue;
      const std::size_t length = scanned_ + 1 - line_start_;
      if (lines_ > 0 && length == 2 && bytes[line_start_] == '\r') {
        end_ = scanned_ + 1;
        return end_ > limits.max_head_bytes ? State::TooLarge : State::Complete;
      }
      if (lines_ > limits.max_header_lines) return State::TooLarge;
      ++lines_;
      line_start_ = scanned_ + 1;
    }
    return bytes.size() > limits.max_head_bytes ? State::TooLarge : State::Incomplete;
  }

 private:
  std::size_t scanned_ = 0, line_start_ = 0, end_ = 0;
  std::size_t lines_ = 0;  // the request line and the header lines so far
};

int bind_socket(int family, std::uint16_t port, bool reuse_address) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

// Counts the threads that hold the server (the accepting thread and one per
// request being served); wait_ended waits for none.
struct LoopbackHttpServer::Ended {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t threads = 0;

  void enter() {
    std::lock_guard lock(mu);
    ++threads;
  }
  void leave() {
    std::lock_guard lock(mu);
    --threads;
    cv.notify_all();
  }
};

struct LoopbackHttpServer::Impl {
  Impl(LoopbackServerOptions o, std::shared_ptr<void> c)
      : options(o),
        limits(o.limits),
        context(std::move(c)),
        owner_blind(uid == overflow_uid()),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Impl() {
    close_sockets();
    if (wake >= 0) ::close(wake);
  }

  const LoopbackServerOptions options;
  const LoopbackServerLimits limits;
  Router router;
  // What the routes use; let go where the last thread lets go of this.
  std::shared_ptr<void> context;
  const uid_t uid = ::geteuid();
  // Every peer reads as the overflow uid when the program's own uid does.
  const bool owner_blind;
  const int wake;      // stop() wakes the accepting thread through it
  int listener = -1;   // 127.0.0.1:port, listening
  int ipv6_hold = -1;  // [::1]:port, bound and never listening
  std::uint16_t port = 0;
  // How the peers' owners are found, chosen for the listener at bind; only
  // the accepting thread uses it once started.
  std::optional<LoopbackPeerOwners> owners;
  // Connections held: heads being read and requests being served.
  std::atomic<std::size_t> held{0};
  // Only the first refusal, and the first of each limit, is logged: another
  // user must not be able to fill the log by knocking.
  std::atomic<bool> refusal_logged{false};
  std::atomic<bool> busy_logged{false}, too_large_logged{false}, timeout_logged{false};

  std::mutex mu;
  std::condition_variable cv;
  bool accepting = false;  // the accepting thread runs
  bool stopping = false;   // stop() was called
  bool sockets_closed = false;

  void close_sockets() {
    if (listener >= 0) ::close(listener);
    if (ipv6_hold >= 0) ::close(ipv6_hold);
    listener = ipv6_hold = -1;
  }

  // When the connection's peer socket is not the server's own user's, the
  // reply that refuses it.
  const std::string* refusal(const Result<uid_t, std::string>& owner) {
    if (owner && *owner == uid) return nullptr;
    if (!refusal_logged.exchange(true)) {
      if (owner)
        KV_WARN(options.log_target,
                "{} peer_refused reason=other_user uid={} (later refusals are not logged)",
                options.log_area, *owner);
      else
        KV_WARN(options.log_target,
                "{} peer_refused reason=owner_unknown error={} (later refusals are not logged)",
                options.log_area, log::cut(owner.error()));
    }
    return &other_user_reply();
  }
  const std::string& blind_refusal() {
    if (!refusal_logged.exchange(true))
      KV_WARN(options.log_target,
              "{} peer_refused reason=own_uid_is_overflow_uid uid={} (peers cannot be told "
              "apart; later refusals are not logged)",
              options.log_area, uid);
    return owner_blind_reply();
  }

  void closed_early(std::atomic<bool>& logged, const char* reason) {
    if (!logged.exchange(true))
      KV_WARN(options.log_target, "{} connection_closed reason={} (later ones are not logged)",
              options.log_area, reason);
  }
};

namespace {

// A connection of the server's own user whose head is being read.
struct PendingHead {
  int fd;
  Clock::time_point deadline;
  std::string bytes;
  HeadScan scan;
};

enum class HeadRead { Waiting, Complete, TooLarge, Gone };

// Reads what has arrived, up to the end of the head (what comes after it in
// the same read stays with the head, for the request).
HeadRead read_head(PendingHead& h, const LoopbackServerLimits& limits) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return HeadRead::Gone;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? HeadRead::Waiting : HeadRead::Gone;
    }
    h.bytes.append(buf, static_cast<std::size_t>(n));
    switch (h.scan.feed(h.bytes, limits)) {
      case HeadScan::State::Complete:
        return HeadRead::Complete;
      case HeadScan::State::TooLarge:
        return HeadRead::TooLarge;
      case HeadScan::State::Incomplete:
        break;
    }
  }
}

// One request on a thread of its own; the connection is closed after its reply.
void serve_connection(std::shared_ptr<LoopbackHttpServer::Impl> impl,
                      std::shared_ptr<LoopbackHttpServer::Ended> ended, int fd, std::string head) {
  set_current_thread_name(impl->options.connection_thread_name);
  {
    HeadFirstStream stream(fd, std::move(head));
    impl->router.serve(stream);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  impl->held.fetch_sub(1);
  impl.reset();
  ended->leave();
}

// A connection just accepted, before its owner is known.
struct Accepted {
  int fd;
  std::string ip;
  int port;
};

// The accepting thread: accepts, checks each peer's owner at once, reads the
// heads of the own user's connections and hands each complete one on.
void accept_connections(std::shared_ptr<LoopbackHttpServer::Impl> impl,
                        std::shared_ptr<LoopbackHttpServer::Ended> ended) {
  LoopbackHttpServer::Impl& s = *impl;
  set_current_thread_name(s.options.thread_name);
  std::vector<PendingHead> heads;
  std::vector<pollfd> polled;
  std::vector<Accepted> batch;
  std::vector<LoopbackConnection> lookups;
  batch.reserve(kAcceptsPerRound);
  lookups.reserve(kAcceptsPerRound);
  Clock::time_point accept_paused_until{};

  auto drop = [&](std::size_t i, const std::string* reply) {
    if (reply)
      reply_and_close(heads[i].fd, *reply);
    else
      ::close(heads[i].fd);
    heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(i));
    s.held.fetch_sub(1);
  };
  auto hand_on = [&](std::size_t i) {
    const int fd = heads[i].fd;
    std::string head = std::move(heads[i].bytes);
    heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(i));
    ended->enter();
    try {
      std::thread(serve_connection, impl, ended, fd, std::move(head)).detach();
    } catch (const std::system_error&) {
      ended->leave();
      s.closed_early(s.busy_logged, "no_thread");
      reply_and_close(fd, busy_reply());
      s.held.fetch_sub(1);
    }
  };
  // After a read: on, out or still waiting (true when the head stays).
  auto settle = [&](std::size_t i, HeadRead r) {
    switch (r) {
      case HeadRead::Waiting:
        return true;
      case HeadRead::Complete:
        hand_on(i);
        return false;
      case HeadRead::TooLarge:
        s.closed_early(s.too_large_logged, "head_too_large");
        drop(i, &head_too_large_reply());
        return false;
      case HeadRead::Gone:
        drop(i, nullptr);
        return false;
    }
    return false;
  };
  // A connection of the own user: held, within the cap.
  auto admit = [&](int fd) {
    if (s.held.load() >= s.limits.max_connections) {
      s.closed_early(s.busy_logged, "too_many_connections");
      reply_and_close(fd, busy_reply());
      return;
    }
    s.held.fetch_add(1);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    heads.push_back({fd, Clock::now() + s.limits.head_timeout, {}, {}});
    // Most clients send the head with the connection: no need to wait.
    settle(heads.size() - 1, read_head(heads.back(), s.limits));
  };
  // Before anything else: no byte is read from, and nothing is kept for, a
  // connection of another user.
  auto decide = [&](int fd, const Result<uid_t, std::string>& owner) {
    if (const std::string* refused = s.refusal(owner))
      reply_and_close(fd, *refused);
    else
      admit(fd);
  };
  auto accept_some = [&] {
    // sock_diag's exact lookup costs next to nothing: each connection is
    // decided as it is accepted. The tables are read once for a whole batch.
    const bool one_by_one = s.owners->way() == LoopbackPeerOwners::Way::SocketDiag;
    batch.clear();
    for (int k = 0; k < kAcceptsPerRound; ++k) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(s.listener, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          accept_paused_until = Clock::now() + kAcceptPause;
        break;
      }
      if (s.owner_blind) {
        reply_and_close(fd, s.blind_refusal());
        continue;
      }
      Accepted a{fd, {}, -1};
      address_of(peer, a.ip, a.port);
      if (one_by_one) {
        decide(fd, s.owners->owner_of({a.ip, a.port, "127.0.0.1", s.port}));
        continue;
      }
      batch.push_back(std::move(a));
    }
    if (batch.empty()) return;
    lookups.clear();
    for (const Accepted& a : batch) lookups.push_back({a.ip, a.port, "127.0.0.1", s.port});
    const auto owners = s.owners->owners_of(lookups);
    for (std::size_t i = 0; i < batch.size(); ++i) decide(batch[i].fd, owners[i]);
  };

  while (true) {
    const auto now = Clock::now();
    const bool accepting = now >= accept_paused_until;
    polled.clear();
    polled.push_back({s.wake, POLLIN, 0});
    polled.push_back({accepting ? s.listener : -1, POLLIN, 0});
    Clock::time_point next = now + std::chrono::seconds(60);
    if (!accepting) next = std::min(next, accept_paused_until);
    for (const auto& h : heads) {
      polled.push_back({h.fd, POLLIN, 0});
      next = std::min(next, h.deadline);
    }
    const int n = ::poll(polled.data(), polled.size(), remaining_ms(next));
    if (n < 0 && errno != EINTR) {
      KV_WARN(s.options.log_target, "{} stopped with error: {}", s.options.log_area,
              os_error_text(errno));
      break;
    }
    if (polled[0].revents != 0) break;  // stop()
    // The heads polled, last first so that the indexes stay right.
    const auto after = Clock::now();
    for (std::size_t i = polled.size() - 2; i-- > 0;) {
      if (polled[i + 2].revents != 0) {
        if (!settle(i, read_head(heads[i], s.limits))) continue;
      }
      if (after >= heads[i].deadline) {
        s.closed_early(s.timeout_logged, "head_timeout");
        drop(i, &head_timeout_reply());
      }
    }
    if (polled[1].revents != 0) accept_some();
  }

  for (const auto& h : heads) ::close(h.fd);
  s.held.fetch_sub(heads.size());
  {
    std::lock_guard lock(s.mu);
    s.close_sockets();
    s.sockets_closed = true;
    s.accepting = false;
  }
  s.cv.notify_all();
  impl.reset();
  ended->leave();
}

}  // namespace

std::unique_ptr<LoopbackHttpServer> LoopbackHttpServer::create(LoopbackServerOptions options,
                                                               std::shared_ptr<void> context) {
  return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(
      std::make_shared<Impl>(options, std::move(context)), std::make_shared<Ended>()));
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

httplib::Server& LoopbackHttpServer::router() { return impl_->router; }

std::uint16_t LoopbackHttpServer::port() const { return impl_->port; }

Result<void, std::string> LoopbackHttpServer::bind(std::uint16_t port) {
  Impl& s = *impl_;
  s.close_sockets();
  s.owners.reset();
  s.port = 0;
  if (s.wake < 0) return Err("cannot make the stop signal: " + os_error_text(errno));
  const int v4 = bind_socket(AF_INET, port, s.options.reuse_address);
  if (v4 < 0) return Err(os_error_text(errno));
  const std::uint16_t bound = port != 0 ? port : bound_port(v4);
  // [::1] with no reuse option at all: while it is bound here no one can bind
  // it, listening or not. Where the machine has no ::1, no one can listen
  // there either.
  int v6 = -1;
  if (s.options.hold_ipv6) {
    v6 = bind_socket(AF_INET6, bound, false);
    if (v6 < 0 && errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) {
      const int err = errno;
      ::close(v4);
      return Err(fmt::format("[::1]:{}: {}", bound, os_error_text(err)));
    }
  }
  if (bound == 0 || ::listen(v4, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(v4);
    if (v6 >= 0) ::close(v6);
    return Err(os_error_text(err));
  }
  s.listener = v4;
  s.ipv6_hold = v6;
  s.port = bound;
  s.router.serving_on(v4);
  // Asked of the kernel about this listener, now that it listens.
  s.owners.emplace("127.0.0.1", bound);
  return {};
}

void LoopbackHttpServer::start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->accepting || impl_->stopping || impl_->listener < 0) return;
    impl_->accepting = true;
  }
  // The thread keeps the server alive until it has closed the sockets; each
  // request's thread does until its reply is out. They let go before they
  // say so: the context (and what it holds of the program) must go where the
  // server object goes, while what it needs still exists.
  ended_->enter();
  std::thread(accept_connections, impl_, ended_).detach();
}

void LoopbackHttpServer::stop() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return;
  s.stopping = true;
  if (!s.accepting) {
    s.close_sockets();
    return;
  }
  // New connections are refused from here on; the accepting thread closes
  // the sockets and the heads it holds, and this waits for that (it never
  // blocks for long), so the port is free once stop() returns.
  if (s.listener >= 0) ::shutdown(s.listener, SHUT_RDWR);
  const std::uint64_t one = 1;
  (void)::write(s.wake, &one, sizeof one);
  s.cv.wait(lock, [&] { return s.sockets_closed; });
}

bool LoopbackHttpServer::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(ended_->mu);
  return ended_->cv.wait_for(lock, limit, [&] { return ended_->threads == 0; });
}

}  // namespace kv::platform
