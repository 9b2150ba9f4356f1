#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "base/os_error.h"

namespace kv::platform {
namespace {

// An address in the form both tables can show it: IPv6, an IPv4 address mapped
// (::ffff:a.b.c.d). A dual-stack client socket connected to 127.0.0.1 is listed
// that way. Each word as the kernel keeps it (network byte order in memory).
using Address = std::array<std::uint32_t, 4>;

Address mapped(std::uint32_t v4) { return {0, 0, htonl(0xFFFF), v4}; }

struct Endpoints {
  Address peer{}, local{};
  std::uint16_t peer_port = 0, local_port = 0;  // host order
  std::uint32_t peer_v4 = 0, local_v4 = 0;
};

Result<Endpoints, std::string> endpoints_of(const LoopbackConnection& c) {
  Endpoints e;
  auto address = [](std::string_view text, std::uint32_t& out) {
    const std::string s(text);
    in_addr a{};
    if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    out = a.s_addr;
    return true;
  };
  if (!address(c.peer_address, e.peer_v4) || !address(c.local_address, e.local_v4))
    return Err(std::string("not an IPv4 connection"));
  if (c.peer_port <= 0 || c.peer_port > 65535 || c.local_port <= 0 || c.local_port > 65535)
    return Err(std::string("no port for the connection"));
  e.peer = mapped(e.peer_v4);
  e.local = mapped(e.local_v4);
  e.peer_port = static_cast<std::uint16_t>(c.peer_port);
  e.local_port = static_cast<std::uint16_t>(c.local_port);
  return e;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The owner of the one socket that matched; refused when no process holds it
// (the tables show uid 0 and inode 0 for such sockets).
Result<uid_t, std::string> owner(std::uint64_t inode, uid_t uid) {
  if (inode == 0) return Err(std::string("the peer socket is no longer held by any process"));
  return uid;
}

Address diag_address(const inet_diag_msg& m, const __be32 words[4]) {
  if (m.idiag_family == AF_INET) return mapped(words[0]);
  return {words[0], words[1], words[2], words[3]};
}

// "0100007F" (IPv4) or 32 digits (IPv6): each group of 8 is one word as the
// kernel printed it, which is the word's value in memory order.
bool parse_table_address(std::string_view hex, Address& out) {
  auto word = [](std::string_view h, std::uint32_t& w) {
    auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), w, 16);
    return ec == std::errc() && p == h.data() + h.size();
  };
  if (hex.size() == 8) {
    std::uint32_t w = 0;
    if (!word(hex, w)) return false;
    out = mapped(w);
    return true;
  }
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (!word(hex.substr(i * 8, 8), out[i])) return false;
  return true;
}

// "ADDR:PORT" of a table line.
bool parse_table_endpoint(std::string_view field, Address& address, std::uint16_t& port) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos || !parse_table_address(field.substr(0, colon), address))
    return false;
  const std::string_view p = field.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port, 16);
  return ec == std::errc() && end == p.data() + p.size();
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// One exact sock_diag question and what came back.
struct DiagAnswer {
  enum class Kind { Found, NotFound, Failed } kind = Kind::Failed;
  inet_diag_msg message{};
  std::string error;  // Failed
};

int open_diag_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  // The kernel answers while it takes the request; the limit only guards a
  // kernel that never does.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The socket whose own end is src:sport and whose other end is dst:dport
// (addresses in network order, ports in host order). The kernel falls back to
// a listener on src:sport when no such connection exists.
DiagAnswer ask_socket_diag(int fd, unsigned sequence, std::uint32_t src, std::uint16_t sport,
                           std::uint32_t dst, std::uint16_t dport) {
  DiagAnswer out;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(sport);
  message.request.id.idiag_dport = htons(dport);
  message.request.id.idiag_src[0] = src;
  message.request.id.idiag_dst[0] = dst;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    out.error = "sock_diag request failed: " + os_error_text(errno);
    return out;
  }
  // An answer to an earlier question that came too late is passed over.
  alignas(nlmsghdr) char buffer[8192];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = "sock_diag answer failed: " + os_error_text(errno);
      return out;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (error->error == -ENOENT) {
          out.kind = DiagAnswer::Kind::NotFound;
          return out;
        }
        out.error = "sock_diag refused: " + os_error_text(-error->error);
        return out;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      out.kind = DiagAnswer::Kind::Found;
      out.message = *static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return out;
    }
    if (n == 0) {
      out.error = "sock_diag gave no answer";
      return out;
    }
  }
}

// What sock_diag's answer says of the connection `e`.
Result<uid_t, std::string> connection_owner(const DiagAnswer& a, const Endpoints& e) {
  if (a.kind == DiagAnswer::Kind::Failed) return Err(a.error);
  if (a.kind == DiagAnswer::Kind::NotFound)
    return Err(std::string("no such connection in the socket table"));
  const inet_diag_msg& m = a.message;
  // The lookup falls back to a listener on the peer's port when the
  // connection is gone; only the connection itself counts.
  if (m.idiag_state == TCP_LISTEN || diag_address(m, m.id.idiag_src) != e.peer ||
      diag_address(m, m.id.idiag_dst) != e.local || ntohs(m.id.idiag_sport) != e.peer_port ||
      ntohs(m.id.idiag_dport) != e.local_port)
    return Err(std::string("no such connection in the socket table"));
  return owner(m.idiag_inode, m.idiag_uid);
}

Result<uid_t, std::string> ask_for_connection(int fd, unsigned sequence, const Endpoints& e) {
  return connection_owner(
      ask_socket_diag(fd, sequence, e.peer_v4, e.peer_port, e.local_v4, e.local_port), e);
}

// Whether sock_diag answers for the listener at local:port, which a kernel
// without its TCP handler (or a sandbox that filters it) does not.
bool answers_for_listener(int fd, std::uint32_t local, std::uint16_t port) {
  const DiagAnswer a = ask_socket_diag(fd, 1, local, port, 0, 0);
  return a.kind == DiagAnswer::Kind::Found && a.message.idiag_state == TCP_LISTEN &&
         ntohs(a.message.id.idiag_sport) == port && a.message.idiag_inode != 0;
}

// The owners of several connections from one reading of the tables: the
// IPv4 one, and the IPv6 one beside it, where dual-stack client sockets are
// listed.
std::vector<Result<uid_t, std::string>> table_owners(
    const std::vector<Result<Endpoints, std::string>>& wanted, const std::filesystem::path& table) {
  std::vector<Result<uid_t, std::string>> out;
  std::vector<bool> found(wanted.size(), false);
  out.reserve(wanted.size());
  for (const auto& w : wanted)
    out.push_back(
        w ? Result<uid_t, std::string>(Err(std::string("no such connection in the socket table")))
          : Result<uid_t, std::string>(Err(w.error())));
  std::size_t left = 0;
  for (const auto& w : wanted) left += w.ok();
  if (left == 0) return out;

  std::vector<std::filesystem::path> tables{table};
  if (table.filename() == "tcp") tables.push_back(table.parent_path() / "tcp6");
  bool read_any = false;
  int read_error = 0;
  for (const auto& path : tables) {
    if (left == 0) break;
    std::ifstream in(path);
    if (!in) {
      read_error = errno;
      continue;
    }
    read_any = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (left > 0 && std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      const auto f = fields_of(line);
      if (f.size() < 10 || f[3] == "0A") continue;  // 0A: listening
      Address local{}, remote{};
      std::uint16_t local_port = 0, remote_port = 0;
      if (!parse_table_endpoint(f[1], local, local_port) ||
          !parse_table_endpoint(f[2], remote, remote_port))
        continue;
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (found[i] || !wanted[i]) continue;
        const Endpoints& e = *wanted[i];
        if (local != e.peer || local_port != e.peer_port || remote != e.local ||
            remote_port != e.local_port)
          continue;
        uid_t uid = 0;
        std::uint64_t inode = 0;
        auto [u_end, u_ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
        auto [i_end, i_ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
        if (u_ec != std::errc() || i_ec != std::errc()) continue;
        out[i] = owner(inode, uid);
        found[i] = true;
        --left;
        break;
      }
    }
  }
  if (!read_any)
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (wanted[i])
        out[i] = Err("cannot read " + table.string() + ": " + os_error_text(read_error));
  return out;
}

}  // namespace

LoopbackPeerOwners::LoopbackPeerOwners(std::string_view local_address, int local_port,
                                       std::filesystem::path table)
    : way_(Way::ProcTable), table_(std::move(table)) {
  const std::string text(local_address);
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1 || local_port <= 0 || local_port > 65535)
    return;  // nothing any lookup can find; the tables say so too
  netlink_ = open_diag_socket();
  if (netlink_ < 0) return;
  if (answers_for_listener(netlink_, a.s_addr, static_cast<std::uint16_t>(local_port))) {
    way_ = Way::SocketDiag;
    sequence_ = 1;
    return;
  }
  ::close(netlink_);
  netlink_ = -1;
}

LoopbackPeerOwners::LoopbackPeerOwners(Way way, std::filesystem::path table)
    : way_(way), table_(std::move(table)) {
  if (way_ == Way::SocketDiag) netlink_ = open_diag_socket();
}

LoopbackPeerOwners::~LoopbackPeerOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

LoopbackPeerOwners::LoopbackPeerOwners(LoopbackPeerOwners&& other) noexcept
    : way_(other.way_),
      table_(std::move(other.table_)),
      netlink_(std::exchange(other.netlink_, -1)),
      sequence_(other.sequence_) {}

LoopbackPeerOwners& LoopbackPeerOwners::operator=(LoopbackPeerOwners&& other) noexcept {
  if (this != &other) {
    if (netlink_ >= 0) ::close(netlink_);
    way_ = other.way_;
    table_ = std::move(other.table_);
    netlink_ = std::exchange(other.netlink_, -1);
    sequence_ = other.sequence_;
  }
  return *this;
}

std::vector<Result<uid_t, std::string>> LoopbackPeerOwners::owners_of(
    std::span<const LoopbackConnection> connections) {
  std::vector<Result<Endpoints, std::string>> wanted;
  wanted.reserve(connections.size());
  for (const auto& c : connections) wanted.push_back(endpoints_of(c));
  if (way_ == Way::ProcTable) return table_owners(wanted, table_);

  std::vector<Result<uid_t, std::string>> out;
  out.reserve(wanted.size());
  for (const auto& w : wanted) {
    if (!w) {
      out.push_back(Err(w.error()));
    } else if (netlink_ < 0) {
      // Out of descriptors when the socket was made: refused, never the
      // tables (their reading is what a flood must not cause).
      out.push_back(Err(std::string("sock_diag unavailable: no netlink socket")));
    } else {
      if (++sequence_ == 0) sequence_ = 2;
      out.push_back(ask_for_connection(netlink_, sequence_, *w));
    }
  }
  return out;
}

Result<uid_t, std::string> LoopbackPeerOwners::owner_of(const LoopbackConnection& connection) {
  auto all = owners_of(std::span(&connection, 1));
  return std::move(all.front());
}

Result<uid_t, std::string> peer_uid_from_socket_diag(const LoopbackConnection& connection) {
  auto e = endpoints_of(connection);
  if (!e) return Err(std::move(e).error());
  Fd fd(open_diag_socket());
  if (fd.get() < 0) return Err("sock_diag unavailable: " + os_error_text(errno));
  return ask_for_connection(fd.get(), 1, *e);
}

Result<uid_t, std::string> peer_uid_from_proc_table(const LoopbackConnection& connection,
                                                    const std::filesystem::path& table) {
  auto e = endpoints_of(connection);
  if (!e) return Err(std::move(e).error());
  std::vector<Result<Endpoints, std::string>> wanted;
  wanted.push_back(std::move(e));
  return std::move(table_owners(wanted, table).front());
}

uid_t overflow_uid() {
  std::ifstream in("/proc/sys/kernel/overflowuid");
  long value = -1;
  if (in >> value && value >= 0 && value <= 0x7FFFFFFF) return static_cast<uid_t>(value);
  return 65534;
}

Result<uid_t, std::string> loopback_peer_uid(const LoopbackConnection& connection) {
  return LoopbackPeerOwners(connection.local_address, connection.local_port).owner_of(connection);
}

}  // namespace kv::platform
