#include "desktop/local_file_route.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/log.h"
#include "platform/byte_range.h"

namespace kv::platform {
namespace {

constexpr const char* kTarget = "kestrovale_lib";
constexpr const char* kAppOrigin = "kestrovale://app";
// What one piece read from the file and handed to the socket holds at most.
constexpr std::size_t kPieceBytes = 256 * 1024;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

// One open file, closed with the last answer that reads it.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Where an open descriptor's file is, as the kernel names it (the path with
// every link on the way resolved); none when it cannot tell.
std::optional<std::string> path_of_descriptor(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::array<char, PATH_MAX + 1> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Up to `want` bytes of the file from `at` on (one piece at most) into the
// answer; false when none are left (the file shrank under the reader) or the
// answer cannot take them.
bool send_piece(const OpenFile& file, std::uint64_t at, std::size_t want, httplib::DataSink& sink) {
  std::string piece(std::min(want, kPieceBytes), '\0');
  ssize_t got;
  do {
    got = ::pread(file.fd(), piece.data(), piece.size(), static_cast<off_t>(at));
  } while (got < 0 && errno == EINTR);
  return got > 0 && sink.write(piece.data(), static_cast<std::size_t>(got));
}

struct Opened {
  std::shared_ptr<OpenFile> file;
  std::uint64_t size = 0;
  int status = 200;  // 403 or 404 when no file is served
  std::string refusal;
};

// The admitted file that `raw` names, opened once: the scope's check of the
// name first, then the one open (a link at the end refused; no waiting on a
// FIFO put there), then the check of what was opened: a regular file whose
// own path is the admitted one, so no link anywhere on the way. The answer
// is read from that descriptor alone: a name swapped between the check and
// the open serves nothing of another file.
Opened open_admitted(const app::PathScope& scope, const std::string& raw) {
  Opened out;
  auto admitted = scope.resolve(raw);
  if (!admitted) {
    out.status = 403;
    out.refusal = admitted.error().message();
    return out;
  }
  const std::string path = admitted->string();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.status = 404;
    out.refusal = "not found";
    return out;
  }
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.status = 404;
    out.refusal = "not found";
    return out;
  }
  if (path_of_descriptor(fd) != path) {
    out.status = 403;
    out.refusal = fmt::format("forbidden path: {}", path);
    return out;
  }
  out.file = std::move(file);
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

}  // namespace

// What the route's answers use; its requests' threads hold it until they end.
struct LocalFileRoute::State {
  const app::PathScope& scope;
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
  std::atomic<bool> stopping{false};

  State(const app::PathScope& s, std::string t) : scope(s), token(std::move(t)) {}

  void serve(const httplib::Request& req, httplib::Response& res) {
    // The page reads the status of a refused file too.
    res.set_header("Access-Control-Allow-Origin", kAppOrigin);
    // Another name for this address (a rebinding page) or another token is refused alike.
    if (req.get_header_value("Host") != host || req.matches[1].str() != token)
      return refuse(res, 403, "forbidden");
    // The server has decoded the request's path once already: a second decoding
    // would read a name's own "%20" as a space.
    const std::string raw = req.matches[2].str();
    Opened opened = open_admitted(scope, raw);
    if (!opened.file) return refuse(res, opened.status, opened.refusal);
    const std::uint64_t size = opened.size;
    auto range = parse_byte_range(req.get_header_value("Range"), size, kNoLimit);
    res.set_header("Cache-Control", "no-store");
    if (!range) {
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      return refuse(res, 416, "range not satisfiable");
    }
    // The answer is the slice already: httplib must not cut it again by its own
    // reading of Range (the request is the server's own object).
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_header("Accept-Ranges", "bytes");
    const std::uint64_t len = size == 0 ? 0 : range->end - range->start + 1;
    if (range->partial) {
      res.status = 206;
      res.set_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", range->start, range->end, size));
    }
    if (len == 0) return res.set_content("", local_file_media_type(raw));
    const std::uint64_t start = range->start;
    res.set_content_provider(static_cast<std::size_t>(len), local_file_media_type(raw),
                             [this, file = std::move(opened.file), start](
                                 std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                               return !stopping && send_piece(*file, start + offset, want, sink);
                             });
  }
};

LocalFileRoute::LocalFileRoute(std::shared_ptr<State> state,
                               std::unique_ptr<LoopbackHttpServer> server)
    : state_(std::move(state)), server_(std::move(server)) {}

LocalFileRoute::~LocalFileRoute() {
  state_->stopping = true;
  server_->stop();
  // The answers read the scope, which goes after the route: each ends at its
  // next piece, or when its socket gives up waiting to send one.
  while (!server_->wait_ended(std::chrono::seconds(10)))
    KV_WARN(kTarget, "[app][media] local_file_route_stopping answers_in_progress=true");
}

Result<std::unique_ptr<LocalFileRoute>> LocalFileRoute::start(const app::PathScope& scope,
                                                              std::string token,
                                                              LoopbackServerLimits limits) {
  auto state = std::make_shared<State>(scope, std::move(token));
  LoopbackServerOptions options;
  options.limits = limits;
  options.log_target = kTarget;
  options.log_area = "[app][media]";
  options.thread_name = "media-route";
  options.connection_thread_name = "media-answer";
  // No SO_REUSEADDR or SO_REUSEPORT: the port is ours alone.
  auto server = LoopbackHttpServer::create(options, state);
  State* raw = state.get();
  server->router().Get(
      R"(/([0-9a-f]+)/(.+))",
      [raw](const httplib::Request& req, httplib::Response& res) { raw->serve(req, res); });
  if (auto bound = server->bind(0); !bound)
    return plain_error(
        fmt::format("the local media route could not listen on 127.0.0.1: {}", bound.error()));
  state->host = fmt::format("127.0.0.1:{}", server->port());
  server->start();
  std::string base = fmt::format("http://{}/{}/", state->host, state->token);
  auto route =
      std::unique_ptr<LocalFileRoute>(new LocalFileRoute(std::move(state), std::move(server)));
  route->base_ = std::move(base);
  return route;
}

}  // namespace kv::platform
