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

}  // namespace

Result<uid_t, std::string> peer_uid_from_socket_diag(const LoopbackConnection& connection) {
  auto e = endpoints_of(connection);
  if (!e) return Err(std::move(e).error());
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return Err("sock_diag unavailable: " + os_error_text(errno));
  // The kernel answers while it takes the request; the limit only guards a
  // kernel that never does.
  timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // An exact lookup: the socket whose own end is the peer's and whose other
  // end is ours, i.e. the client's socket.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(e->peer_port);
  message.request.id.idiag_dport = htons(e->local_port);
  message.request.id.idiag_src[0] = e->peer_v4;
  message.request.id.idiag_dst[0] = e->local_v4;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return Err("sock_diag request failed: " + os_error_text(errno));

  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err("sock_diag answer failed: " + os_error_text(errno));
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (error->error == -ENOENT)
        return Err(std::string("no such connection in the socket table"));
      return Err("sock_diag refused: " + os_error_text(-error->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The lookup falls back to a listener on the peer's port when the
    // connection is gone; only the connection itself counts.
    if (m->idiag_state == TCP_LISTEN || diag_address(*m, m->id.idiag_src) != e->peer ||
        diag_address(*m, m->id.idiag_dst) != e->local || ntohs(m->id.idiag_sport) != e->peer_port ||
        ntohs(m->id.idiag_dport) != e->local_port)
      return Err(std::string("no such connection in the socket table"));
    return owner(m->idiag_inode, m->idiag_uid);
  }
  return Err(std::string("sock_diag gave no answer"));
}

Result<uid_t, std::string> peer_uid_from_proc_table(const LoopbackConnection& connection,
                                                    const std::filesystem::path& table) {
  auto e = endpoints_of(connection);
  if (!e) return Err(std::move(e).error());
  // A dual-stack client socket is listed in the IPv6 table beside this one.
  std::vector<std::filesystem::path> tables{table};
  if (table.filename() == "tcp") tables.push_back(table.parent_path() / "tcp6");
  bool read_any = false;
  for (const auto& path : tables) {
    std::ifstream in(path);
    if (!in) continue;
    read_any = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      const auto f = fields_of(line);
      if (f.size() < 10) continue;
      Address local{}, remote{};
      std::uint16_t local_port = 0, remote_port = 0;
      if (!parse_table_endpoint(f[1], local, local_port) ||
          !parse_table_endpoint(f[2], remote, remote_port))
        continue;
      if (local != e->peer || local_port != e->peer_port || remote != e->local ||
          remote_port != e->local_port || f[3] == "0A")  // 0A: listening
        continue;
      uid_t uid = 0;
      std::uint64_t inode = 0;
      auto [u_end, u_ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
      auto [i_end, i_ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
      if (u_ec != std::errc() || i_ec != std::errc()) continue;
      return owner(inode, uid);
    }
  }
  if (!read_any) return Err("cannot read " + table.string() + ": " + os_error_text(errno));
  return Err(std::string("no such connection in the socket table"));
}

uid_t overflow_uid() {
  std::ifstream in("/proc/sys/kernel/overflowuid");
  long value = -1;
  if (in >> value && value >= 0 && value <= 0x7FFFFFFF) return static_cast<uid_t>(value);
  return 65534;
}

Result<uid_t, std::string> loopback_peer_uid(const LoopbackConnection& connection) {
  auto diag = peer_uid_from_socket_diag(connection);
  if (diag) return diag;
  // Some kernels and sandboxes offer no sock_diag; the table says the same.
  auto table = peer_uid_from_proc_table(connection);
  if (table) return table;
  return Err(diag.error() + "; " + table.error());
}

}  // namespace kv::platform
