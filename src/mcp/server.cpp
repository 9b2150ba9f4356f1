/*
 * Serves /mcp and /health on a loopback HTTP server and turns an accepted POST body into one call
 * of handle_mcp_message. create() sets the options, hands the shared state to the server object
 * and registers the handlers, which reach that state through a plain pointer. A POST passes its
 * gates in a fixed order (content type, size, JSON, Origin, Host), and the first that fails writes
 * the reply, so the JSON-RPC layer never sees the request. Past the gates, the handler's thread
 * blocks on the runtime until the reply is ready. The lifecycle methods forward to the wrapped
 * server and are used in the order bind, start, stop, wait_ended.
 */
#include "mcp/server.h"

#include <httplib.h>

#include <cctype>
#include <memory>
#include <string>

#include "base/bounded_json.h"
#include "mcp/protocol.h"
#include "platform/loopback_http_server.h"
#include "runtime/runtime.h"

namespace kv::mcp {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kPlain = "text/plain; charset=utf-8";

// Changes A to Z only, whatever the locale; other bytes pass through as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns a view into the caller's bytes, so those must outlive the result. Only space and tab
// count, the optional whitespace of HTTP headers.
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
    // The brackets stay in the host: "[::1]:8080" splits into "[::1]" and ":8080".
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    // Without a colon the count is npos and the whole authority is the host; "localhost:3000"
    // splits into "localhost" and ":3000".
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  // Digits are all that is asked of the port. "localhost:" with nothing after the colon passes
  // too, as the callers compare only the host.
  for (char c : rest.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// A letter, then letters, digits, "+", "-" or ".". The casts matter because the ctype functions
// are undefined for negative char values.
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

// Keeps an absent header apart from an empty one: the Origin and Host checks let the first pass
// and refuse the second. The view points into the request's headers and must not outlive the
// request.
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
    // The size is tested before appending, so the buffer never exceeds the limit: exactly 2097152
    // bytes pass, one more does not. The flag is tested first because clearing the body brings its
    // size back to 0, and later chunks would otherwise be collected again.
    if (too_large || body.size() + n > kMaxBodyBytes) {
      too_large = true;
      body.clear();
      return true;  // keep draining
    }
    body.append(data, n);
    return true;
  });
  // The router enforces the same limit and marks its own refusal with status 413. This has to come
  // before the test of `read`, or such a body could be answered as a closed connection with 400.
  if (too_large || res.status == 413) {
    text_reply(res, 413, "Failed to buffer the request body: length limit exceeded");
    return;
  }
  if (!read) {
    text_reply(res, 400, "Failed to buffer the request body: the connection closed early");
    return;
  }
  // Parsing comes before the Origin and Host checks, so a malformed body gets 400 even where those
  // headers would have earned 403.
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
  // The coroutine gets its own copy of the state, which shares the same handles, and takes over
  // the parsed value. This thread waits here until the tool has finished, which for get_transcript
  // can be its whole wait.
  McpReply reply = state.runtime->block_on(handle_mcp_message(state, std::move(*value)));
  // A notification's reply has no content, so no Content-Type is set either.
  if (reply.status == 202) {
    res.status = 202;
    return;
  }
  json_reply(res, reply.status, std::move(reply.body));
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // The whole value is checked, parameters included: control characters other than tab and bytes
  // above 0x7E refuse it even when the media type itself is right.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  // "Application/JSON ; charset=utf-8" becomes "application/json": cut at the semicolon, trimmed,
  // then lowered.
  const std::string media = lower_ascii(trim_ows(value.substr(0, value.find(';'))));
  if (media == "application/json") return true;
  constexpr std::string_view kApp = "application/", kSuffix = "+json";
  // The strict size test demands at least one character between prefix and suffix:
  // "application/+json" has 17, exactly 12 + 5, and fails, while "application/a+json" has 18 and
  // passes. A second slash is refused.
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
    // Without "://" the value must be a bare authority, so a path, query or fragment refuses it
    // instead of being cut off.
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
  // An "@" has to be refused here, since authority_host would drop everything up to it and accept
  // "x@localhost".
  if (value.find('@') != std::string_view::npos || !authority_host(value, host)) return false;
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::unique_ptr<McpHttpServer> McpHttpServer::create(McpServerState state, McpServerLimits limits) {
  platform::LoopbackServerOptions options;
  options.limits = limits;
  options.log_target = kServerTarget;
  options.log_area = "[mcp][server]";
  options.thread_name = "mcp-server";
  options.connection_thread_name = "mcp-connection";
  // SO_REUSEADDR so that connections still in TIME_WAIT on a port (the
  // server's own after a restart, or any loopback client's) do not push it to
  // the next one. [::1] at the same port is held so that a client trying
  // "localhost" there is refused and no one else can listen there.
  options.reuse_address = true;
  options.hold_ipv6 = true;
  // The state goes where the server's threads let go of it: with the server
  // object, which the manager keeps until they have ended.
  auto shared = std::make_shared<McpServerState>(std::move(state));
  // Taken before `shared` is moved away. The POST handler captures this pointer, so the lambda
  // owns nothing; it is valid as long as the server object keeps the state.
  const McpServerState* raw = shared.get();
  auto server = platform::LoopbackHttpServer::create(options, std::move(shared));
  httplib::Server& svr = server->router();
  svr.set_payload_max_length(kMaxBodyBytes);

  svr.Post("/mcp",
           [raw](const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) { handle_post(*raw, req, res, reader); });
  svr.Get("/mcp", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, 405, R"({"error":"SSE stream is not supported"})");
  });
  svr.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, 200, R"({"status":"ok"})");
  });
  // Every other method on the two paths: 405 naming the path's methods. The
  // body, if any, is drained first.
  for (const char* path : {"/mcp", "/health"}) {
    // httplib answers HEAD through the GET handlers, which is why HEAD is listed although no route
    // names it.
    const char* allow = std::string_view(path) == "/mcp" ? "GET, HEAD, POST" : "GET, HEAD";
    auto refuse = [allow](const httplib::Request&, httplib::Response& res,
                          const httplib::ContentReader& reader) {
      reader([](const char*, size_t) { return true; });
      method_not_allowed(res, allow);
    };
    auto refuse_bodyless = [allow](const httplib::Request&, httplib::Response& res) {
      method_not_allowed(res, allow);
    };
    // Only /health needs this, as /mcp has its real POST handler above.
    if (std::string_view(path) == "/health") svr.Post(path, refuse);
    svr.Put(path, refuse);
    svr.Patch(path, refuse);
    svr.Delete(path, refuse);
    // httplib's Options takes no handler with a content reader, hence the variant without
    // draining.
    svr.Options(path, refuse_bodyless);
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<McpHttpServer>(new McpHttpServer(std::move(server)));
}

McpHttpServer::McpHttpServer(std::unique_ptr<platform::LoopbackHttpServer> server)
    : server_(std::move(server)) {}

McpHttpServer::~McpHttpServer() = default;

Result<void, std::string> McpHttpServer::bind(std::uint16_t port) { return server_->bind(port); }

void McpHttpServer::start() { server_->start(); }

void McpHttpServer::stop() { server_->stop(); }

bool McpHttpServer::wait_ended(std::chrono::milliseconds limit) {
  return server_->wait_ended(limit);
}

}  // namespace kv::mcp
