#include "mcp/server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/bounded_json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "mcp/protocol.h"
#include "platform/loopback_peer.h"
#include "runtime/runtime.h"

namespace kv::mcp {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kPlain = "text/plain; charset=utf-8";

// One thread per connection up to a cap, so that a waiting get_transcript or
// an idle keep-alive connection never holds back another request. shutdown()
// waits for the threads that run.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t cap) : cap_(cap) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (running_ >= cap_) {
      waiting_.push_back(std::move(fn));
      return;
    }
    ++running_;
    std::thread([this, fn = std::move(fn)]() mutable { run(std::move(fn)); }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void run(std::function<void()> fn) {
    set_current_thread_name("mcp-connection");
    while (true) {
      fn();
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --running_;
        done_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  const std::size_t cap_;
  std::mutex mu_;
  std::condition_variable done_;
  std::deque<std::function<void()>> waiting_;
  std::size_t running_ = 0;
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

// Set by the accept loop's thread once it has let go of the server.
struct McpHttpServer::Ended {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

struct McpHttpServer::Impl {
  explicit Impl(McpServerState s) : state(std::move(s)) {}
  McpServerState state;
  httplib::Server server;
  const uid_t uid = ::geteuid();
  std::atomic<int> port{-1};  // set by bind
  // Only the first refusal is logged: another user must not be able to fill
  // the log by knocking.
  std::atomic<bool> refusal_logged{false};

  // The connection's peer socket belongs to the server's own user.
  bool own_user(const httplib::Request& req) {
    auto peer =
        platform::loopback_peer_uid({req.remote_addr, req.remote_port, "127.0.0.1", port.load()});
    if (peer && *peer == uid) return true;
    if (!refusal_logged.exchange(true)) {
      if (peer)
        KV_WARN(kServerTarget,
                "[mcp][server] peer_refused reason=other_user uid={} (later refusals are not "
                "logged)",
                *peer);
      else
        KV_WARN(kServerTarget,
                "[mcp][server] peer_refused reason=owner_unknown error={} (later refusals are not "
                "logged)",
                log::cut(peer.error()));
    }
    return false;
  }
};

namespace {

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

std::unique_ptr<McpHttpServer> McpHttpServer::create(McpServerState state) {
  auto impl = std::make_shared<Impl>(std::move(state));
  httplib::Server& svr = impl->server;
  // SO_REUSEADDR only, so that connections still in TIME_WAIT on a port (the
  // server's own after a restart, or any loopback client's) do not push it to
  // the next one; on Linux a port another socket listens on stays refused. No
  // SO_REUSEPORT: a port held by anyone else stays theirs.
  svr.set_socket_options([](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  svr.new_task_queue = [] { return new ConnectionThreads(kMaxConnectionThreads); };
  svr.set_payload_max_length(kMaxBodyBytes);
  // The head and the body go out as separate writes: without TCP_NODELAY the
  // body waits for the client's delayed ACK (about 40 ms a reply).
  svr.set_tcp_nodelay(true);
  // One request per connection: stop() closes only the listening socket, and a
  // worker waiting on a kept-alive connection would go on answering after it.
  svr.set_keep_alive_max_count(1);

  Impl* raw = impl.get();  // the routes live inside *impl
  // Before any route and before the body is read: only the server's own user
  // is served, whatever the path, since any account can reach 127.0.0.1.
  svr.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    if (raw->own_user(req)) return httplib::Server::HandlerResponse::Unhandled;
    json_reply(res, 403, R"({"error":"Connection from another user"})");
    return httplib::Server::HandlerResponse::Handled;
  });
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
  errno = 0;
  if (impl_->server.bind_to_port("127.0.0.1", port)) {
    impl_->port = port;
    return {};
  }
  // The OS error of the failed bind, read before anything else can change it.
  const int err = errno;
  return Err(err ? os_error_text(err) : std::string("bind failed"));
}

void McpHttpServer::start() {
  auto impl = impl_;
  // The thread keeps the server alive until its accept loop and the requests
  // in progress have ended, which may be after stop() has returned. It lets go
  // before it says so: the state (and what it holds of the core) must go
  // where the server object goes, while the core's runtime still exists.
  std::thread([impl, ended = ended_]() mutable {
    set_current_thread_name("mcp-server");
    if (!impl->server.listen_after_bind())
      KV_WARN(kServerTarget, "[mcp][server] stopped with error: {}", "the accept loop failed");
    impl.reset();
    std::lock_guard lock(ended->mu);
    ended->ended = true;
    ended->cv.notify_all();
  }).detach();
  // stop() acts only once the accept loop runs.
  while (!impl_->server.is_running()) std::this_thread::yield();
}

void McpHttpServer::stop() { impl_->server.stop(); }

bool McpHttpServer::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(ended_->mu);
  return ended_->cv.wait_for(lock, limit, [&] { return ended_->ended; });
}

}  // namespace kv::mcp
