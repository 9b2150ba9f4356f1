// What another local user can do to the media route, done for real by child
// processes that become "nobody": its connections are refused as they are
// accepted, whatever they send or hold, and the owner's requests are answered
// meanwhile; the owner's own request heads are bounded in size, lines and
// time and its connections in number; and a name swapped for a link while
// the route serves it never serves another file.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "desktop/local_file_route.h"
#include "desktop_test_support.h"
#include "support/foreign_load.h"
#include "support/loopback_child_client.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using kv::testing::ForeignEndlessHead;
using kv::testing::ForeignFlood;
using kv::testing::LoopbackChildClient;
using kv::testing::open_descriptors;
using kv::testing::resident_kib;
using kv::testing::ScopedDescriptorLimit;
using kv::testing::ScratchDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "5eed0f00";
constexpr const char* kOtherUserBody = R"({"error":"Connection from another user"})";

// A plain TCP connection of this user, for heads that stop half way or never end.
class PlainConnection {
 public:
  explicit PlainConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~PlainConnection() { close(); }
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // All of it; false when the route closed the connection first.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent_ += static_cast<std::size_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::size_t sent() const { return sent_; }
  // What the route sends until it closes (empty after a minute without).
  std::string read_to_close() {
    std::string got;
    char buf[4096];
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::size_t sent_ = 0;
};

int status_of(std::string_view answer) {
  if (answer.size() < 12 || answer.substr(0, 9) != "HTTP/1.1 ") return -1;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A route over a scope with one small and one long file admitted.
class MediaRouteGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 1000; ++i) clip_ += static_cast<char>('a' + i % 26);
    clip_path_ = dir_.path / "clip.wav";
    std::ofstream(clip_path_, std::ios::binary) << clip_;
    long_path_ = dir_.path / "long.wav";
    kv::testing::write_tone_wav(long_path_, 60);  // about 1.9 MB
    long_size_ = fs::file_size(long_path_);
    ASSERT_TRUE(scope_.admit(clip_path_));
    ASSERT_TRUE(scope_.admit(long_path_));
  }
  void start(LoopbackServerLimits limits = {}) {
    auto r = LocalFileRoute::start(scope_, kToken, limits);
    ASSERT_TRUE(r) << r.error().message();
    route_ = std::move(*r);
    const std::string& base = route_->base_url();
    const std::string host = base.substr(7, base.find('/', 7) - 7);
    port_ = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
  }
  void TearDown() override { route_.reset(); }

  std::string target_of(const fs::path& file) const {
    std::string out = fmt::format("/{}/", kToken);
    for (unsigned char ch : file.string()) out += fmt::format("%{:02X}", ch);
    return out;
  }
  std::string head_start(const fs::path& file) const {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", target_of(file), port_);
  }
  // A whole request with `extra` header lines; the route closes after its answer.
  std::string whole_request(const fs::path& file, const std::string& extra = {}) const {
    return head_start(file) + "Connection: close\r\n" + extra + "\r\n";
  }

  // The owner's player asking for the long file from `from` on: whether the
  // whole rest came, and how long the answer took.
  struct Played {
    bool answered = false;
    double ms = 0;
  };
  Played owner_plays(std::uint64_t from = 0) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    const auto t0 = Clock::now();
    auto r = c.Get(target_of(long_path_).c_str(), {{"Host", fmt::format("127.0.0.1:{}", port_)},
                                                   {"Range", fmt::format("bytes={}-", from)}});
    Played p;
    p.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    p.answered = r && r->status == 206 && r->body.size() == long_size_ - from;
    return p;
  }

  ScratchDir dir_;
  app::PathScope scope_;
  std::unique_ptr<LocalFileRoute> route_;
  std::string clip_;
  fs::path clip_path_, long_path_;
  std::uint64_t long_size_ = 0;
  std::uint16_t port_ = 0;
};

TEST_F(MediaRouteGuards, AnotherUserIsRefusedAtOnceWhateverItSends) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  start();
  log::ScopedCapture logs;
  struct Case {
    const char* what;
    std::string request;
  };
  // The port is in /proc/net/tcp for anyone; the token may have been seen.
  const Case cases[] = {
      {"a whole request with the token", whole_request(clip_path_)},
      {"a head that never ends", head_start(clip_path_)},
      {"nothing at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackChildClient foreign(port_, c.request, nobody);
    const auto refused = foreign.finish();  // the child reads until the route closes
    ASSERT_TRUE(refused.ok) << refused.failure;
    EXPECT_EQ(status_of(refused.received), 403) << refused.received.substr(0, 200);
    EXPECT_EQ(body_of(refused.received), kOtherUserBody);
  }
  // One line for the first refusal only, naming the other user.
  const auto refusals = logs->matching("[app][media] peer_refused");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].message.find("reason=other_user uid=" + std::to_string(nobody->uid)),
            std::string::npos)
      << refusals[0].message;
  // The same request of this user's plays the file.
  LoopbackChildClient own(port_, whole_request(clip_path_), std::nullopt);
  const auto answered = own.finish();
  ASSERT_TRUE(answered.ok) << answered.failure;
  EXPECT_EQ(status_of(answered.received), 200) << answered.received.substr(0, 200);
  EXPECT_EQ(body_of(answered.received), clip_);
}

TEST_F(MediaRouteGuards, TooManyOrTooLargeHeadersAreRefused) {
  start();
  const LoopbackServerLimits limits;
  auto lines = [](std::size_t n, std::size_t value_bytes) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += fmt::format("X-Line-{}: {}\r\n", i, std::string(value_bytes, 'v'));
    return out;
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // A whole request carries Host and Connection itself.
  const Case cases[] = {
      {"as many header lines as allowed",
       whole_request(clip_path_, lines(limits.max_header_lines - 2, 1)), 200},
      {"one header line more", whole_request(clip_path_, lines(limits.max_header_lines - 1, 1)),
       431},
      {"few lines but more bytes than allowed", whole_request(clip_path_, lines(40, 1000)), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlainConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    conn.send_all(c.request);
    const std::string answer = conn.read_to_close();
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(body_of(answer), clip_);
    } else {
      EXPECT_EQ(body_of(answer), "Request header too large");
    }
  }
}

TEST_F(MediaRouteGuards, AHeadThatStopsHalfWayIsClosedInTimeAndHoldsNoOneBack) {
  LoopbackServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(1500);
  start(limits);
  PlainConnection slow(port_);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send_all(head_start(clip_path_) + "X-Slow: 1\r\n"));
  // While it waits, the player is answered.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(owner_plays(static_cast<std::uint64_t>(i) * 1000).answered);
  const std::string answer = slow.read_to_close();
  EXPECT_EQ(status_of(answer), 408) << answer;
  EXPECT_EQ(body_of(answer), "Request header not received in time");
}

TEST_F(MediaRouteGuards, OneConnectionMoreThanTheRouteHoldsIsRefusedAtOnce) {
  LoopbackServerLimits limits;
  limits.max_connections = 8;
  start(limits);
  std::vector<std::unique_ptr<PlainConnection>> held;
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    held.push_back(std::make_unique<PlainConnection>(port_));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(held.back()->send_all(head_start(clip_path_)));
  }
  auto ask = [&] {
    PlainConnection c(port_);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send_all(whole_request(clip_path_)));
    return c.read_to_close();
  };
  // Accepted after the eight (one queue, in order): nothing is left for it.
  const std::string refused = ask();
  EXPECT_EQ(status_of(refused), 503) << refused;
  EXPECT_EQ(body_of(refused), "Too many connections");
  // One of the eight goes: once the route has seen that, there is room again.
  held.front()->close();
  std::string answered;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    answered = ask();
    if (status_of(answered) != 503) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(status_of(answered), 200) << answered.substr(0, 200);
}

// The program's descriptors and memory around a flood, and the owner's
// slowest answer in it, as the figures these tests print.
struct FloodFigures {
  std::size_t fds_before = open_descriptors(), rss_before = resident_kib();
  std::size_t fds_during = 0, rss_during = 0, fds_after = 0, rss_after = 0;
  double worst_ms = 0;
  std::size_t asked = 0, answered = 0;

  void during() {
    fds_during = open_descriptors();
    rss_during = resident_kib();
  }
  void played(const auto& p) {
    ++asked;
    answered += p.answered;
    worst_ms = std::max(worst_ms, p.ms);
  }
  // Waits for the route to let go of what it held (as it sees the
  // connections close), then takes the figures after.
  void after() {
    for (int i = 0; i < 100000 && open_descriptors() > fds_before + 2; ++i)
      std::this_thread::yield();
    fds_after = open_descriptors();
    rss_after = resident_kib();
  }
  void print(const char* what) const {
    std::printf(
        "%s: owner answered %zu of %zu, worst answer %.1f ms\n"
        "  descriptors: before %zu, during %zu, after %zu\n"
        "  RSS: before %zu KiB, during %zu KiB, after %zu KiB\n",
        what, answered, asked, worst_ms, fds_before, fds_during, fds_after, rss_before, rss_during,
        rss_after);
  }
};

using MediaRouteFloods = MediaRouteGuards;

TEST_F(MediaRouteFloods, AnotherUsersSlowHeadersLeaveThePlayerAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  start();
  ASSERT_TRUE(owner_plays().answered);  // what the first answer opens is open before the count
  constexpr std::size_t kFloods = 4, kPerFlood = 16, kRounds = 12;
  FloodFigures figures;
  std::vector<std::unique_ptr<ForeignFlood>> floods;
  for (std::size_t i = 0; i < kFloods; ++i)
    floods.push_back(std::make_unique<ForeignFlood>(port_, kPerFlood, *nobody,
                                                    head_start(long_path_), "X-Slow: 1\r\n"));
  std::size_t connected = 0;
  for (auto& f : floods) {
    const auto opened = f->wait_opened();
    ASSERT_TRUE(opened) << "a flood never reported";
    connected += opened->connected;
  }
  EXPECT_EQ(connected, kFloods * kPerFlood);
  // A header line more on each, round after round, the player asking between.
  std::size_t still_taking = 0;
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (auto& f : floods) {
      const auto fed = f->feed();
      ASSERT_TRUE(fed) << "a flood never reported";
      still_taking += fed->still_open;
    }
    if (round == kRounds / 2) figures.during();
    figures.played(owner_plays(round * 4096));
  }
  std::size_t closed = 0, refused = 0, still_open = 0;
  for (auto& f : floods) {
    const auto looked = f->finish();
    ASSERT_TRUE(looked) << "a flood never reported";
    closed += looked->closed;
    refused += looked->answered_403;
    still_open += looked->still_open;
  }
  floods.clear();
  figures.after();
  figures.print("media route, another user's slow headers");
  std::printf(
      "  %zu connections of uid %u: %zu closed by the route, %zu with its 403; %zu line "
      "sends taken after the first round\n",
      connected, static_cast<unsigned>(nobody->uid), closed, refused, still_taking);
  EXPECT_EQ(figures.answered, figures.asked);
  EXPECT_EQ(refused, connected);
  EXPECT_EQ(closed, connected);
  EXPECT_EQ(still_open, 0u);
}

TEST_F(MediaRouteFloods, EndlessHeadersAreCutOffAndCostNoMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  start();
  ASSERT_TRUE(owner_plays().answered);
  FloodFigures figures;
  std::string block;
  for (int i = 0; block.size() < 64 * 1024; ++i) block += fmt::format("X-Fill-{}: f\r\n", i);
  // Another user's 200 MB of header lines, and the owner's own 64 MiB.
  constexpr std::uint64_t kForeignBytes = 200'000'000, kOwnBytes = 64u << 20;
  ForeignEndlessHead foreign(port_, *nobody, head_start(long_path_), "X-Fill: ffffffff\r\n",
                             kForeignBytes);
  ASSERT_TRUE(foreign.wait_connected());
  ASSERT_TRUE(foreign.start());
  PlainConnection own(port_);
  ASSERT_TRUE(own.connected());
  bool own_all_sent = own.send_all(head_start(long_path_));
  while (own_all_sent && own.sent() < kOwnBytes) own_all_sent = own.send_all(block);
  figures.during();
  for (int i = 0; i < 4; ++i) figures.played(owner_plays(static_cast<std::uint64_t>(i) * 4096));
  const std::string own_answer = own.read_to_close();
  own.close();
  const auto outcome = foreign.finish();
  ASSERT_TRUE(outcome) << "the other user's child never reported";
  figures.after();
  figures.print("media route, endless headers");
  std::printf(
      "  uid %u sent %llu of %llu bytes before the route closed; the owner's own "
      "connection %zu of %llu\n",
      static_cast<unsigned>(nobody->uid), static_cast<unsigned long long>(outcome->sent),
      static_cast<unsigned long long>(kForeignBytes), own.sent(),
      static_cast<unsigned long long>(kOwnBytes));
  EXPECT_EQ(figures.answered, figures.asked);
  EXPECT_TRUE(outcome->stopped) << "the route read all " << kForeignBytes << " bytes";
  EXPECT_FALSE(own_all_sent) << "the route read all " << kOwnBytes << " bytes";
  // The 431 may be lost to the reset that the unread rest causes; when it
  // arrives, it is the one.
  if (!own_answer.empty()) {
    EXPECT_EQ(status_of(own_answer), 431) << own_answer.substr(0, 200);
  }
}

TEST_F(MediaRouteFloods, TwoThousandHeldConnectionsOfAnotherUserCostTheRouteNoDescriptor) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  // The usual limit of a desktop session.
  ScopedDescriptorLimit limit(1024);
  start();
  ASSERT_TRUE(owner_plays().answered);
  constexpr std::size_t kFloods = 4, kPerFlood = 500;
  FloodFigures figures;
  std::vector<std::unique_ptr<ForeignFlood>> floods;
  for (std::size_t i = 0; i < kFloods; ++i)
    floods.push_back(std::make_unique<ForeignFlood>(port_, kPerFlood, *nobody,
                                                    head_start(long_path_), "X-Held: 1\r\n"));
  std::size_t connected = 0;
  for (auto& f : floods) {
    const auto opened = f->wait_opened();
    ASSERT_TRUE(opened) << "a flood never reported";
    EXPECT_EQ(opened->failed, 0u);
    connected += opened->connected;
  }
  EXPECT_EQ(connected, kFloods * kPerFlood);
  // Every foreign connection is made and kept by its client: the route must
  // hold none of them, and still play the owner's file.
  figures.during();
  for (int i = 0; i < 10; ++i) figures.played(owner_plays(static_cast<std::uint64_t>(i) * 4096));
  std::size_t closed = 0, refused = 0, still_open = 0;
  for (auto& f : floods) {
    const auto looked = f->finish();
    ASSERT_TRUE(looked) << "a flood never reported";
    closed += looked->closed;
    refused += looked->answered_403;
    still_open += looked->still_open;
  }
  floods.clear();
  figures.after();
  figures.print("media route, 2,000 held connections");
  std::printf("  %zu connections of uid %u: %zu closed by the route, %zu with its 403\n", connected,
              static_cast<unsigned>(nobody->uid), closed, refused);
  EXPECT_EQ(figures.answered, figures.asked);
  EXPECT_EQ(closed, connected);
  EXPECT_EQ(still_open, 0u);
  // During: the pipes to the floods, and the owner's answers on their way
  // out; nothing for the foreign connections.
  EXPECT_LE(figures.fds_during, figures.fds_before + 2 * kFloods + 8);
  EXPECT_LE(figures.fds_after, figures.fds_before + 2);
}

// Another user who owns the folder of an admitted file swaps a name on its
// path for a link to another file, over and over (renameat2 RENAME_EXCHANGE,
// so the name is always there), while the owner's player asks for it.
class NameSwapper {
 public:
  NameSwapper(kv::testing::UnixUser as, fs::path name, fs::path link, fs::path target)
      : name_(name.string()), link_(link.string()), target_(target.string()) {
    child_.emplace(as, [this](int report, int control) {
      if (::symlink(target_.c_str(), link_.c_str()) != 0) ::_exit(1);
      std::uint64_t swaps = 0;
      char ready = 1;
      if (::write(report, &ready, 1) != 1) ::_exit(1);
      // Bounded: it ends by itself after this many, the name in its place.
      constexpr std::uint64_t kMostSwaps = 20'000'000;
      while (swaps < kMostSwaps) {
        if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) != 0)
          break;
        ++swaps;
        if (swaps % 64 == 0) {
          pollfd p{control, POLLIN, 0};
          if (::poll(&p, 1, 0) > 0) break;
        }
      }
      if (swaps % 2 == 1 &&
          ::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
      (void)::write(report, &swaps, sizeof swaps);
    });
  }
  bool wait_ready() {
    char ready = 0;
    return child_->read_report(&ready, 1) && ready == 1;
  }
  // Stops it; how many swaps it made (even: the name is back in its place).
  std::optional<std::uint64_t> stop() {
    std::uint64_t swaps = 0;
    if (!child_->tell('S') || !child_->read_report(&swaps, sizeof swaps)) return std::nullopt;
    child_->wait();
    return swaps;
  }

 private:
  std::string name_, link_, target_;
  std::optional<kv::testing::UserChild> child_;
};

TEST(MediaRouteSwaps, ANameSwappedForALinkNeverServesAnotherFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "running another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  struct Case {
    const char* what;
    const char* swapped;  // under the other user's folder
    const char* target;   // under the owner's private folder
  };
  const Case cases[] = {
      {"the file swapped for a link to another file", "dir/clip.wav", "clip.wav"},
      {"a folder on the way swapped for a link to another folder", "dir", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir top;
    ::chmod(top.path.c_str(), 0755);
    // The other user's folder, holding the file the owner transcribed.
    const fs::path shared = top.path / "shared";
    fs::create_directories(shared / "dir");
    const std::string own(4000, 'o');
    const fs::path admitted = shared / "dir" / "clip.wav";
    std::ofstream(admitted, std::ios::binary) << own;
    for (const fs::path& p : {shared, shared / "dir", admitted})
      ASSERT_EQ(::chown(p.c_str(), nobody->uid, nobody->gid), 0);
    // The owner's file the other user must never get played.
    const fs::path secret_dir = top.path / "private";
    fs::create_directories(secret_dir);
    ::chmod(secret_dir.c_str(), 0700);
    const std::string secret(4000, 's');
    std::ofstream(secret_dir / "clip.wav", std::ios::binary) << secret;

    app::PathScope scope;
    ASSERT_TRUE(scope.admit(admitted));
    auto route = LocalFileRoute::start(scope, kToken);
    ASSERT_TRUE(route) << route.error().message();
    const std::string& base = (*route)->base_url();
    const std::string host = base.substr(7, base.find('/', 7) - 7);
    const int port = std::stoi(host.substr(host.find(':') + 1));
    std::string target = fmt::format("/{}/", kToken);
    for (unsigned char ch : admitted.string()) target += fmt::format("%{:02X}", ch);

    NameSwapper swapper(*nobody, shared / c.swapped, shared / "link", secret_dir / c.target);
    ASSERT_TRUE(swapper.wait_ready());
    constexpr int kRequests = 300;
    int own_served = 0, refused = 0, other = 0;
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < kRequests; ++i) {
      auto r = client.Get(target.c_str(), {{"Host", host}});
      if (!r) {
        ++refused;
        continue;
      }
      if (r->status == 200 && r->body == own)
        ++own_served;
      else if (r->status == 403 || r->status == 404)
        ++refused;
      else
        ++other;
      EXPECT_EQ(r->body.find(secret.substr(0, 64)), std::string::npos) << "request " << i;
    }
    const auto swaps = swapper.stop();
    ASSERT_TRUE(swaps) << "the other user's child never reported";
    std::printf(
        "%s: %llu swaps; of %d requests %d served the admitted file, %d were refused, "
        "%d answered otherwise\n",
        c.what, static_cast<unsigned long long>(*swaps), kRequests, own_served, refused, other);
    EXPECT_GT(*swaps, 0u);
    EXPECT_EQ(other, 0);
    // The name back in its place: the admitted file plays again.
    auto after = client.Get(target.c_str(), {{"Host", host}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, own);
  }
}

}  // namespace
}  // namespace kv::platform
