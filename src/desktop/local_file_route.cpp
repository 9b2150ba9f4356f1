#include "desktop/local_file_route.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <limits>
#include <thread>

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

}  // namespace

struct LocalFileRoute::Impl {
  const app::PathScope& scope;
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> stopping{false};

  Impl(const app::PathScope& s, std::string t) : scope(s), token(std::move(t)) {}

  void serve(const httplib::Request& req, httplib::Response& res) {
    // The page reads the status of a refused file too.
    res.set_header("Access-Control-Allow-Origin", kAppOrigin);
    // Another name for this address (a rebinding page) or another token is refused alike.
    if (req.get_header_value("Host") != host || req.matches[1].str() != token)
      return refuse(res, 403, "forbidden");
    // The server has decoded the request's path once already: a second decoding
    // would read a name's own "%20" as a space.
    auto path = scope.resolve(req.matches[2].str());
    if (!path) return refuse(res, 403, path.error().message());
    std::ifstream probe(*path, std::ios::binary | std::ios::ate);
    if (!probe) return refuse(res, 404, "not found");
    const auto size = static_cast<std::uint64_t>(probe.tellg());
    probe.close();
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
    if (len == 0) return res.set_content("", local_file_media_type(path->string()));
    auto in = std::make_shared<std::ifstream>(*path, std::ios::binary);
    const std::uint64_t start = range->start;
    res.set_content_provider(
        static_cast<std::size_t>(len), local_file_media_type(path->string()),
        [this, in, start](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
          if (stopping) return false;
          std::string piece(std::min(want, kPieceBytes), '\0');
          in->seekg(static_cast<std::streamoff>(start + offset));
          in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
          const auto got = static_cast<std::size_t>(in->gcount());
          if (got == 0) return false;  // the file shrank under the reader
          return sink.write(piece.data(), got);
        });
  }
};

LocalFileRoute::LocalFileRoute(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalFileRoute::~LocalFileRoute() {
  impl_->stopping = true;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<LocalFileRoute>> LocalFileRoute::start(const app::PathScope& scope,
                                                              std::string token) {
  auto impl = std::make_unique<Impl>(scope, std::move(token));
  httplib::Server& svr = impl->server;
  // No SO_REUSEADDR or SO_REUSEPORT: the port is ours alone.
  svr.set_socket_options([](socket_t) {});
  svr.set_tcp_nodelay(true);
  Impl* raw = impl.get();
  svr.Get(R"(/([0-9a-f]+)/(.+))",
          [raw](const httplib::Request& req, httplib::Response& res) { raw->serve(req, res); });
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return plain_error("the local media route could not listen on 127.0.0.1");
  impl->host = fmt::format("127.0.0.1:{}", port);
  impl->thread = std::thread([raw] {
    if (!raw->server.listen_after_bind()) KV_WARN(kTarget, "[app][media] local_file_route_stopped");
  });
  while (!svr.is_running()) std::this_thread::yield();
  std::string base = fmt::format("http://{}/{}/", impl->host, impl->token);
  auto route = std::unique_ptr<LocalFileRoute>(new LocalFileRoute(std::move(impl)));
  route->base_ = std::move(base);
  return route;
}

}  // namespace kv::platform
