#include "desktop/local_file_route.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include "base/log.h"
#include "desktop/admitted_file.h"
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

// Up to `want` bytes of the file from `at` on (one piece at most) into the
// answer; false when none are left (the file shrank under the reader) or the
// answer cannot take them.
bool send_piece(const OpenFile& file, std::uint64_t at, std::size_t want, httplib::DataSink& sink) {
  std::string piece(std::min(want, kPieceBytes), '\0');
  const long got = file.read_at(piece.data(), piece.size(), at);
  return got > 0 && sink.write(piece.data(), static_cast<std::size_t>(got));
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
    AdmittedFile opened = open_admitted_file(scope, raw);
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
