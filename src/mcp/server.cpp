#include "mcp/server.h"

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
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bounded_json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "mcp/protocol.h"
#include "platform/loopback_peer.h"
#include "runtime/runtime.h"

namespace kv::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJson = "application/json";
constexpr const char* kPlain = "text/plain; charset=utf-8";
// How long a request being served may wait for each read or write once its
// head is in (cpp-httplib's own defaults).
constexpr int kIoTimeoutMs = 5'000;
// Connections taken from the queue in one go before the heads are looked at
// again, so that a flood of them cannot hold the heads back.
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

// A whole reply of our own, for connections that never reach cpp-httplib.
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
};

// A request head as it arrives: where it ends (the first line after the
// request line that is just CR LF, as cpp-httplib reads it) and how many
// header lines it has.
class HeadScan {
 public:
  enum class State { Incomplete, Complete, TooLarge };

  State feed(const std::string& bytes, const McpServerLimits& limits) {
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

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The host of an authority: after the last "@"; a bracketed IPv6 literal
// with its brackets; otherwise up to the first ":". False when what follows
// the host is not an optional ":" and digits.
bool authority_host(std::string_view authority, std::string_view& host) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  for (char c : rest.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  return true;
}

void text_reply(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), kPlain);
}

void json_reply(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), kJson);
}

void method_not_allowed(httplib::Response& res, const char* allow) {
  res.status = 405;
  res.set_header("Allow", allow);
}

std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

void handle_post(const McpServerState& state, const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) {
  // Decided before the body is read, so 415 comes before 413; the body is
  // still drained so the connection stays usable.
  const auto content_type = header(req, "Content-Type");
  if (!content_type || !is_json_content_type(*content_type)) {
    reader([](const char*, size_t) { return true; });
    text_reply(res, 415, "Expected request with `Content-Type: application/json`");
    return;
  }
  std::string body;
  bool too_large = false;
  const bool read = reader([&](const char* data, size_t n) {
    if (too_large || body.size() + n > kMaxBodyBytes) {
      too_large = true;
      body.clear();
      return true;  // keep draining
    }
    body.append(data, n);
    return true;
  });
  if (too_large || res.status == 413) {
    text_reply(res, 413, "Failed to buffer the request body: length limit exceeded");
    return;
  }
  if (!read) {
    text_reply(res, 400, "Failed to buffer the request body: the connection closed early");
    return;
  }
  auto value = parse_json_bounded(body, kMaxBodyDepth);
  if (!value) {
    text_reply(res, 400, "Failed to parse the request body as JSON: " + value.error().message);
    return;
  }
  if (!check_mcp_origin(header(req, "Origin"))) {
    json_reply(res, 403, R"({"error":"Invalid origin"})");
    return;
  }
  if (!check_mcp_host(header(req, "Host"))) {
    json_reply(res, 403, R"({"error":"Invalid host"})");
    return;
  }
  McpReply reply = state.runtime->block_on(handle_mcp_message(state, std::move(*value)));
  if (reply.status == 202) {
    res.status = 202;
    return;
  }
  json_reply(res, reply.status, std::move(reply.body));
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  const std::string media = lower_ascii(trim_ows(value.substr(0, value.find(';'))));
  if (media == "application/json") return true;
  constexpr std::string_view kApp = "application/", kSuffix = "+json";
  return media.size() > kApp.size() + kSuffix.size() && media.rfind(kApp, 0) == 0 &&
         media.compare(media.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
         media.find('/', kApp.size()) == std::string::npos;
}

bool check_mcp_origin(const std::optional<std::string_view>& origin) {
  if (!origin) return true;
  const std::string_view v = *origin;
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  if (v == "null") return true;
  std::string_view authority;
  if (auto sep = v.find("://"); sep != std::string_view::npos) {
    if (!valid_scheme(v.substr(0, sep))) return false;
    authority = v.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
  } else {
    if (v.find_first_of("/?#") != std::string_view::npos) return false;
    authority = v;
  }
  if (authority.empty() || authority.find_first_of(" \t") != std::string_view::npos) return false;
  std::string_view host;
  if (!authority_host(authority, host)) return false;
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

bool check_mcp_host(const std::optional<std::string_view>& host_header) {
  if (!host_header) return true;
  std::string_view host;
  const std::string_view value = trim_ows(*host_header);
  if (value.find('@') != std::string_view::npos || !authority_host(value, host)) return false;
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Counts the threads that hold the server (the reading thread and one per
// request being served); wait_ended waits for none.
struct McpHttpServer::Ended {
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

struct McpHttpServer::Impl {
  Impl(McpServerState s, McpServerLimits l)
      : state(std::move(s)),
        limits(l),
        owner_blind(uid == platform::overflow_uid()),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Impl() {
    close_sockets();
    if (wake >= 0) ::close(wake);
  }

  McpServerState state;
  const McpServerLimits limits;
  Router router;
  const uid_t uid = ::geteuid();
  // Every peer reads as the overflow uid when the program's own uid does.
  const bool owner_blind;
  const int wake;      // stop() wakes the reading thread through it
  int listener = -1;   // 127.0.0.1:port, listening
  int ipv6_hold = -1;  // [::1]:port, bound and never listening
  int port = -1;
  // Connections held: heads being read and requests being served.
  std::atomic<std::size_t> held{0};
  // Only the first refusal, and the first of each limit, is logged: another
  // user must not be able to fill the log by knocking.
  std::atomic<bool> refusal_logged{false};
  std::atomic<bool> busy_logged{false}, too_large_logged{false}, timeout_logged{false};

  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;   // the reading thread runs
  bool stopping = false;  // stop() was called
  bool sockets_closed = false;

  void close_sockets() {
    if (listener >= 0) ::close(listener);
    if (ipv6_hold >= 0) ::close(ipv6_hold);
    listener = ipv6_hold = -1;
  }

  // Whether the connection's peer socket belongs to the server's own user;
  // when not, the reply that refuses it.
  const std::string* refusal(const sockaddr_storage& peer) {
    if (owner_blind) {
      if (!refusal_logged.exchange(true))
        KV_WARN(kServerTarget,
                "[mcp][server] peer_refused reason=own_uid_is_overflow_uid uid={} (peers cannot "
                "be told apart; later refusals are not logged)",
                uid);
      return &owner_blind_reply();
    }
    std::string ip;
    int peer_port = -1;
    address_of(peer, ip, peer_port);
    auto owner = platform::loopback_peer_uid({ip, peer_port, "127.0.0.1", port});
    if (owner && *owner == uid) return nullptr;
    if (!refusal_logged.exchange(true)) {
      if (owner)
        KV_WARN(kServerTarget,
                "[mcp][server] peer_refused reason=other_user uid={} (later refusals are not "
                "logged)",
                *owner);
      else
        KV_WARN(kServerTarget,
                "[mcp][server] peer_refused reason=owner_unknown error={} (later refusals are not "
                "logged)",
                log::cut(owner.error()));
    }
    return &other_user_reply();
  }

  void closed_early(std::atomic<bool>& logged, const char* reason) {
    if (!logged.exchange(true))
      KV_WARN(kServerTarget,
              "[mcp][server] connection_closed reason={} (later ones are not logged)", reason);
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
HeadRead read_head(PendingHead& h, const McpServerLimits& limits) {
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
void serve_connection(std::shared_ptr<McpHttpServer::Impl> impl,
                      std::shared_ptr<McpHttpServer::Ended> ended, int fd, std::string head) {
  set_current_thread_name("mcp-connection");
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

// The reading thread: accepts, checks each peer's owner at once, reads the
// heads of the own user's connections and hands each complete one on.
void read_connections(std::shared_ptr<McpHttpServer::Impl> impl,
                      std::shared_ptr<McpHttpServer::Ended> ended) {
  set_current_thread_name("mcp-server");
  McpHttpServer::Impl& s = *impl;
  std::vector<PendingHead> heads;
  std::vector<pollfd> polled;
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
  auto accept_some = [&] {
    for (int k = 0; k < kAcceptsPerRound; ++k) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(s.listener, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          accept_paused_until = Clock::now() + kAcceptPause;
        return;
      }
      // Before anything else: no byte is read from, and nothing is kept
      // for, a connection of another user.
      if (const std::string* refused = s.refusal(peer)) {
        reply_and_close(fd, *refused);
        continue;
      }
      if (s.held.load() >= s.limits.max_connections) {
        s.closed_early(s.busy_logged, "too_many_connections");
        reply_and_close(fd, busy_reply());
        continue;
      }
      s.held.fetch_add(1);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      heads.push_back({fd, Clock::now() + s.limits.head_timeout, {}, {}});
      // Most clients send the head with the connection: no need to wait.
      settle(heads.size() - 1, read_head(heads.back(), s.limits));
    }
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
      KV_WARN(kServerTarget, "[mcp][server] stopped with error: {}", os_error_text(errno));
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
    s.reading = false;
  }
  s.cv.notify_all();
  impl.reset();
  ended->leave();
}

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

}  // namespace

std::unique_ptr<McpHttpServer> McpHttpServer::create(McpServerState state, McpServerLimits limits) {
  auto impl = std::make_shared<Impl>(std::move(state), limits);
  httplib::Server& svr = impl->router;
  svr.set_payload_max_length(kMaxBodyBytes);

  Impl* raw = impl.get();  // the routes live inside *impl
  svr.Post("/mcp", [raw](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    handle_post(raw->state, req, res, reader);
  });
  svr.Get("/mcp", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, 405, R"({"error":"SSE stream is not supported"})");
  });
  svr.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, 200, R"({"status":"ok"})");
  });
  // Every other method on the two paths: 405 naming the path's methods. The
  // body, if any, is drained first.
  for (const char* path : {"/mcp", "/health"}) {
    const char* allow = std::string_view(path) == "/mcp" ? "GET, HEAD, POST" : "GET, HEAD";
    auto refuse = [allow](const httplib::Request&, httplib::Response& res,
                          const httplib::ContentReader& reader) {
      reader([](const char*, size_t) { return true; });
      method_not_allowed(res, allow);
    };
    auto refuse_bodyless = [allow](const httplib::Request&, httplib::Response& res) {
      method_not_allowed(res, allow);
    };
    if (std::string_view(path) == "/health") svr.Post(path, refuse);
    svr.Put(path, refuse);
    svr.Patch(path, refuse);
    svr.Delete(path, refuse);
    svr.Options(path, refuse_bodyless);
  }
  return std::unique_ptr<McpHttpServer>(
      new McpHttpServer(std::move(impl), std::make_shared<Ended>()));
}

McpHttpServer::~McpHttpServer() = default;

Result<void, std::string> McpHttpServer::bind(std::uint16_t port) {
  Impl& s = *impl_;
  s.close_sockets();
  if (s.wake < 0) return Err("cannot make the stop signal: " + os_error_text(errno));
  // SO_REUSEADDR so that connections still in TIME_WAIT on a port (the
  // server's own after a restart, or any loopback client's) do not push it to
  // the next one; on Linux a port another socket listens on stays refused. No
  // SO_REUSEPORT: a port held by anyone else stays theirs.
  const int v4 = bind_socket(AF_INET, port, true);
  if (v4 < 0) return Err(os_error_text(errno));
  // [::1] with no reuse option at all: while it is bound here no one can bind
  // it, listening or not. Where the machine has no ::1, no one can listen
  // there either.
  int v6 = bind_socket(AF_INET6, port, false);
  if (v6 < 0 && errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) {
    const int err = errno;
    ::close(v4);
    return Err(fmt::format("[::1]:{}: {}", port, os_error_text(err)));
  }
  if (::listen(v4, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(v4);
    if (v6 >= 0) ::close(v6);
    return Err(os_error_text(err));
  }
  s.listener = v4;
  s.ipv6_hold = v6;
  s.port = port;
  return {};
}

void McpHttpServer::start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reading || impl_->stopping || impl_->listener < 0) return;
    impl_->reading = true;
  }
  // The thread keeps the server alive until it has closed the sockets; each
  // request's thread does until its reply is out. They let go before they
  // say so: the state (and what it holds of the core) must go where the
  // server object goes, while the core's runtime still exists.
  ended_->enter();
  std::thread(read_connections, impl_, ended_).detach();
}

void McpHttpServer::stop() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return;
  s.stopping = true;
  if (!s.reading) {
    s.close_sockets();
    return;
  }
  // New connections are refused from here on; the reading thread closes the
  // sockets and the heads it holds, and this waits for that (it never blocks
  // for long), so the port is free once stop() returns.
  if (s.listener >= 0) ::shutdown(s.listener, SHUT_RDWR);
  const std::uint64_t one = 1;
  (void)::write(s.wake, &one, sizeof one);
  s.cv.wait(lock, [&] { return s.sockets_closed; });
}

bool McpHttpServer::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(ended_->mu);
  return ended_->cv.wait_for(lock, limit, [&] { return ended_->threads == 0; });
}

}  // namespace kv::mcp
