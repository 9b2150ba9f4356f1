/*
 * Runs an httplib server on a loopback port and answers with replies the test has scripted per
 * method and path. A pre-routing check refuses a wrong Host or token; what passes is logged,
 * matched to a route and answered either with a whole body or by running body steps on the
 * server's worker thread. The test thread and the workers share the routes, the log and the hold
 * counter under one mutex, and one condition variable announces changes to them. Waiting steps
 * also watch the kernel's connection table, so a test can learn that its client hung up. Stopping
 * first wakes the waiting steps and then joins the listener.
 */
#include "support/fake_http_server.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/httplib_loopback.h"

namespace kv::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // One byte is kept from each draw and gives two digits, so 16 bytes make a token of 32
    // characters.
    const unsigned v = rd() & 0xFF;
    out.push_back(hex[v >> 4]);
    out.push_back(hex[v & 15]);
  }
  return out;
}

// Whether the TCP connection 127.0.0.1:local_port <-> remote_port is still
// established on our side (the kernel's view: the client's FIN or RST ends it).
bool connection_established(int local_port, int remote_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  char want_local[32], want_remote[32];
  std::snprintf(want_local, sizeof want_local, "0100007F:%04X", local_port);
  std::snprintf(want_remote, sizeof want_remote, "0100007F:%04X", remote_port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Both ends are on this machine, so a connection can have two rows; the server's port as local
    // address picks our side. State 01 is ESTABLISHED, and a FIN from the client moves our side on
    // to CLOSE_WAIT.
    if (local == want_local && remote == want_remote) return state == "01";
  }
  // No row at all counts as gone, and so does a table that cannot be read.
  return false;
}

}  // namespace

// Gives the first match, ignoring case. A missing header and an empty one both give an empty
// string; has_header tells them apart.
std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool FakeRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

BodyStep write(std::string bytes) { return {BodyStep::Kind::Write, std::move(bytes), {}}; }
BodyStep pause(std::chrono::milliseconds d) { return {BodyStep::Kind::Pause, {}, d}; }
// The duration stays empty here: the time a paced step takes follows from the byte count and the
// rate.
BodyStep paced(std::string bytes, std::size_t bytes_per_second) {
  return {BodyStep::Kind::Paced, std::move(bytes), {}, bytes_per_second};
}
BodyStep hold() { return {BodyStep::Kind::Hold, {}, {}}; }
BodyStep close() { return {BodyStep::Kind::Close, {}, {}}; }

Reply Reply::text(std::string body, std::string content_type) {
  Reply r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// State shared by the test thread and the workers. The mutex guards the routes, the log, the
// counters and the stop flag; options, port and token are set before the listener starts and only
// read afterwards.
struct FakeHttpServer::Impl {
  struct Route {
    std::vector<ReplyFn> replies;
    // Number of requests this route has answered, used as the index of the next reply.
    std::size_t served = 0;
  };

  FakeServerOptions options;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;
  std::string token = random_hex(16);

  mutable std::mutex mu;
  // One variable serves every kind of change: a new request, a client that left, a release and a
  // stop. Each waiter therefore has to check its own condition after waking.
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<FakeRequest> log;
  std::size_t refused = 0;
  std::uint64_t hold_generation = 0;
  // The generation each logged request arrived in: a hold lasts until a release
  // made after its request arrived, even when the release comes before the
  // server reaches the hold step (the client may have read what came before).
  std::vector<std::uint64_t> arrived_in;
  bool stopping = false;

  std::string scheme() const { return options.cert_file.empty() ? "http" : "https"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  bool token_ok(const httplib::Request& req) const {
    switch (options.token) {
      case FakeServerOptions::Token::PathPrefix: {
        const std::string prefix = "/" + token;
        // The token must be the whole first path segment; a path that merely begins with the same
        // characters and then goes on without a slash is refused.
        return req.path == prefix || req.path.rfind(prefix + "/", 0) == 0;
      }
      case FakeServerOptions::Token::Bearer:
        return req.get_header_value("Authorization") == "Bearer " + token;
      case FakeServerOptions::Token::None:
        return true;
    }
    return false;
  }

  std::string local_path(const std::string& path) const {
    if (options.token != FakeServerOptions::Token::PathPrefix) return path;
    // Relies on token_ok having passed, so the path is known to start with a slash and the token.
    // Cutting both turns /<token>/a into /a, and the bare prefix into the root path.
    std::string rest = path.substr(token.size() + 1);
    return rest.empty() ? "/" : rest;
  }

  // Records that the client left if its side of the connection is gone.
  void mark_if_gone(std::size_t index, int remote_port) {
    // The table is read before the lock is taken, so other requests are not held up by the file
    // access.
    if (connection_established(port, remote_port)) return;
    std::lock_guard lock(mu);
    log[index].peer_closed = true;
    cv.notify_all();
  }

  // Waits up to `d` (forever when none) for a release, a stop or the client
  // leaving; true when the client left.
  bool wait_step(std::size_t index, int remote_port, std::optional<std::chrono::milliseconds> d) {
    const bool bounded = d.has_value();
    const auto until = Clock::now() + d.value_or(std::chrono::milliseconds(0));
    std::unique_lock lock(mu);
    const std::uint64_t generation = arrived_in[index];
    for (;;) {
      // A release ends only an unbounded wait; a pause runs its full time. A stop also returns
      // false, which means the client has not left, so the caller goes on with its next step.
      if (stopping || (!bounded && hold_generation != generation)) return false;
      if (bounded && Clock::now() >= until) return false;
      // The lock is dropped while the connection table is read. A notification sent in that gap is
      // missed, which costs no more than one short wait, since the loop checks everything again.
      lock.unlock();
      const bool gone = !connection_established(port, remote_port);
      lock.lock();
      if (gone) {
        log[index].peer_closed = true;
        cv.notify_all();
        return true;
      }
      // Nothing notifies the condition variable when a client hangs up, so the table is polled
      // every 5 ms. Near the end of a bounded wait the step shrinks to the time left; the added
      // millisecond makes up for the truncating cast, so 0.4 ms left waits 1 ms instead of
      // spinning on zero.
      auto step = std::chrono::milliseconds(5);
      if (bounded)
        step = std::min(
            step, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) +
                      std::chrono::milliseconds(1));
      cv.wait_for(lock, step);
    }
  }

  // A paced step (see paced()); false when the connection is to be dropped.
  bool run_paced(const BodyStep& s, std::size_t index, int remote_port, httplib::DataSink& sink) {
    constexpr auto kInterval = std::chrono::milliseconds(50);
    const std::size_t rate = std::max<std::size_t>(1, s.bytes_per_second);
    // A tick of 50 ms is a twentieth of a second, so a rate of 1000 gives pieces of 50 bytes.
    // Rates below 20 would give zero and are raised to one byte.
    const std::size_t piece = std::max<std::size_t>(1, rate / 20);
    const auto start = Clock::now();
    std::size_t sent = 0;
    for (std::uint64_t tick = 1;; ++tick) {
      // Due by now: the first piece and the rate times the time since the
      // start, whatever became of the ticks before.
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      // With a rate of 1000, 120 ms after the start 50 + 120 = 170 bytes are due, whatever was
      // sent before; only the difference is written. The cap at the body size ends the step.
      const std::size_t due = std::min<std::size_t>(
          s.bytes.size(),
          piece + static_cast<std::size_t>(static_cast<unsigned long long>(elapsed) * rate /
                                           1000000ull));
      if (due > sent) {
        if (!sink.write(s.bytes.data() + sent, due - sent)) {
          mark_if_gone(index, remote_port);
          return false;
        }
        sent = due;
      }
      // Checked before the wait, so no tick is spent after the last byte, and an empty body
      // finishes at once.
      if (sent >= s.bytes.size()) return true;
      // The next tick after now (a late thread skips the ticks it missed).
      const auto now = Clock::now();
      while (start + tick * kInterval <= now) ++tick;
      std::unique_lock lock(mu);
      // Only a stop ends this wait early. Releases and new requests wake the thread too, but the
      // predicate sends it back to sleep until the tick.
      if (cv.wait_until(lock, start + tick * kInterval, [this] { return stopping; })) return false;
    }
  }

  // Runs the scripted steps; false when the connection is to be dropped.
  bool run_steps(const std::vector<BodyStep>& steps, std::size_t index, int remote_port,
                 httplib::DataSink& sink) {
    for (const BodyStep& s : steps) {
      switch (s.kind) {
        case BodyStep::Kind::Write:
          // An empty write is skipped and counts as done.
          if (!s.bytes.empty() && !sink.write(s.bytes.data(), s.bytes.size())) {
            // A client that has read all it wants closes, and the next write
            // fails: that is the client leaving too (a write that timed out
            // on a live connection is not).
            mark_if_gone(index, remote_port);
            return false;
          }
          break;
        case BodyStep::Kind::Pause:
          if (wait_step(index, remote_port, s.duration)) return false;
          break;
        case BodyStep::Kind::Paced:
          if (!run_paced(s, index, remote_port, sink)) return false;
          break;
        case BodyStep::Kind::Hold:
          if (wait_step(index, remote_port, std::nullopt)) return false;
          break;
        case BodyStep::Kind::Close:
          // Returning false makes the library drop the connection without completing the body, so
          // the client sees it cut off.
          return false;
      }
    }
    return true;
  }

  // Logs the request, picks its reply and either sets a whole body or hands the steps to a content
  // provider, which the library calls after this method has returned.
  void handle(const httplib::Request& req, httplib::Response& res) {
    FakeRequest fr;
    fr.method = req.method;
    fr.path = local_path(req.path);
    fr.target = req.target;
    for (const auto& [k, v] : req.headers) fr.headers.emplace_back(k, v);
    fr.body = req.body;
    fr.at = Clock::now();
    fr.remote_port = req.remote_port;
    ReplyFn fn;
    std::size_t index;
    {
      std::lock_guard lock(mu);
      // The log and arrived_in grow together under one lock, so the same index fits both. The log
      // only grows, so the index stays valid for the later steps.
      index = log.size();
      log.push_back(fr);
      arrived_in.push_back(hold_generation);
      // A HEAD request is answered by the GET route of its path if there is one, and otherwise by
      // a route registered for HEAD itself.
      auto it = routes.find({fr.method == "HEAD" ? std::string("GET") : fr.method, fr.path});
      if (it == routes.end()) it = routes.find({fr.method, fr.path});
      if (it != routes.end() && !it->second.replies.empty()) {
        Route& r = it->second;
        // The index stops at the last reply: with two replies, requests one, two and three get the
        // first, the second and the second again.
        fn = r.replies[std::min(r.served, r.replies.size() - 1)];
        ++r.served;
      }
      // Waiters are told as soon as the request is logged, before any part of the reply is sent.
      cv.notify_all();
    }
    if (!fn) {
      res.status = 404;
      res.set_content("no route", "text/plain");
      return;
    }
    // The reply function runs without the lock, so it may take its time or query the server's log
    // without blocking itself.
    Reply reply = fn(fr);
    // Before the status line only pauses and holds have an effect; other kinds of step are passed
    // over.
    for (const BodyStep& s : reply.before_head) {
      const bool gone =
          s.kind == BodyStep::Kind::Pause  ? wait_step(index, fr.remote_port, s.duration)
          : s.kind == BodyStep::Kind::Hold ? wait_step(index, fr.remote_port, std::nullopt)
                                           : false;
      if (gone) {
        res.status = 499;  // nobody reads it
        return;
      }
    }
    res.status = reply.status;
    std::string content_type = "application/octet-stream";
    for (const auto& [k, v] : reply.headers) {
      // The content type is kept aside because the calls that set the body take it as an argument;
      // setting it as a header too would send it twice.
      if (iequals(k, "Content-Type"))
        content_type = v;
      else
        res.set_header(k.c_str(), v);
    }
    // The plain body is used only when there are no steps; once a step is present, the body field
    // is ignored.
    if (reply.steps.empty()) {
      res.set_content(reply.body, content_type.c_str());
      return;
    }
    const int remote_port = req.remote_port;
    // Shared ownership keeps the steps alive for the provider, which outlives this method and is
    // stored as a copyable function.
    auto steps = std::make_shared<std::vector<BodyStep>>(std::move(reply.steps));
    auto started = std::make_shared<bool>(false);
    if (reply.content_length) {
      res.set_content_provider(*reply.content_length, content_type.c_str(),
                               [this, steps, started, index, remote_port](std::size_t, std::size_t,
                                                                          httplib::DataSink& sink) {
                                 // Everything is written on the first call; a later call means the
                                 // steps wrote less than announced: the body ends short.
                                 if (*started) return false;
                                 *started = true;
                                 return run_steps(*steps, index, remote_port, sink);
                               });
    } else {
      // Without an announced length the body is chunked. Calling done sends the closing chunk;
      // returning false leaves it out, so the client can tell a cut body from a finished one.
      res.set_chunked_content_provider(
          content_type.c_str(),
          [this, steps, index, remote_port](std::size_t, httplib::DataSink& sink) {
            if (!run_steps(*steps, index, remote_port, sink)) return false;
            sink.done();
            return true;
          });
    }
  }
};

// Sets up the checks and handlers, binds the port and returns only when the accept loop runs, so a
// request may be sent straight after construction. Throws when the port cannot be bound or the
// loop does not start in time.
FakeHttpServer::FakeHttpServer(FakeServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  if (m.options.cert_file.empty()) {
    m.server = std::make_unique<httplib::Server>();
  } else {
    m.server = std::make_unique<httplib::SSLServer>(m.options.cert_file.c_str(),
                                                    m.options.key_file.c_str());
  }
  httplib::Server& s = *m.server;
  const int threads = m.options.threads;
  // A reply that pauses or holds keeps its worker busy the whole time, so the thread count limits
  // how many such replies can be open at once.
  s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s.set_keep_alive_timeout(1);  // idle connections end soon, so a stop is quick
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  s.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response& res) {
    // The Host header must name this very address and port. The port is filled in before the
    // listener starts, so it is known whenever this check runs. Refused requests are counted but
    // never logged.
    if (req.get_header_value("Host") != m.host()) {
      std::lock_guard lock(m.mu);
      ++m.refused;
      res.status = 400;
      res.set_content("wrong host", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!m.token_ok(req)) {
      std::lock_guard lock(m.mu);
      ++m.refused;
      // A bad Bearer token looks like an authorisation failure, a wrong path prefix like a page
      // that does not exist.
      res.status = m.options.token == FakeServerOptions::Token::Bearer ? 401 : 404;
      res.set_content("missing or wrong token", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The library would answer Range requests itself (slicing the body into a
    // 206): the scripts decide instead, from the Range header they see.
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The handlers hold a reference to the Impl, so it must outlive the listener; the destructor
  // stops and joins before the Impl goes away. HEAD needs no line of its own, as the library sends
  // it to the GET handlers.
  auto handler = [&m](const httplib::Request& req, httplib::Response& res) { m.handle(req, res); };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  // Binding comes before the thread starts, so a failure can be thrown from here and the port
  // number is settled before the first request.
  m.port = bind_loopback(s);
  if (m.port <= 0) throw std::runtime_error("fake HTTP server: cannot listen on 127.0.0.1");
  m.listener = std::thread([&s] { s.listen_after_bind(); });
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The library's stop has no effect on a server that is not running yet, so returning earlier
  // could leave a quick stop waiting for a listener that never ends.
  while (!s.is_running()) {
    if (Clock::now() > deadline)
      throw std::runtime_error("fake HTTP server: accept loop not running");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  // After the first stop the thread is no longer joinable, so a second call, such as the
  // destructor's, does nothing.
  if (!impl_->listener.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    // The flag has to be set before the listener is joined: the library waits for its workers
    // while shutting down, and a worker in a hold would otherwise keep the join waiting.
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server->stop();
  impl_->listener.join();
}

int FakeHttpServer::port() const { return impl_->port; }
const std::string& FakeHttpServer::token() const { return impl_->token; }
std::string FakeHttpServer::host() const { return impl_->host(); }
std::string FakeHttpServer::origin() const { return impl_->scheme() + "://" + impl_->host(); }
std::string FakeHttpServer::base_url() const {
  return impl_->options.token == FakeServerOptions::Token::PathPrefix
             ? origin() + "/" + impl_->token
             : origin();
}
std::string FakeHttpServer::url(std::string_view path) const {
  // The path is appended as it is, so it should begin with a slash.
  return base_url() + std::string(path);
}

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
  // The reply is copied for each request, because handling one moves its steps out.
  on(std::move(method), std::move(path), [reply](const FakeRequest&) { return reply; });
}

void FakeHttpServer::on(std::string method, std::string path, ReplyFn reply) {
  std::lock_guard lock(impl_->mu);
  // Registering a path again replaces its route and starts the count afresh. A request already
  // being answered is not affected, since it took its own copy of the reply function.
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{{std::move(reply)}, 0};
}

void FakeHttpServer::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
  std::vector<ReplyFn> fns;
  for (auto& r : replies) fns.push_back([r](const FakeRequest&) { return r; });
  std::lock_guard lock(impl_->mu);
  // An empty list leaves a route without replies, which is answered with 404 like an unknown path.
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(fns), 0};
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the caller can read it while further requests arrive; a later peer_closed
  // does not show up in it.
  return impl_->log;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

std::size_t FakeHttpServer::refused_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refused;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Counts all logged requests since the start, not just new ones; false means the limit ran out
  // first.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->log.size() >= n; });
}

bool FakeHttpServer::wait_for_peer_close(std::size_t index, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  // The index may name a request that has not arrived yet. A departure is noticed only while a
  // step is waiting or a write fails, so a reply that is already complete never sets the flag.
  return impl_->cv.wait_for(
      lock, limit, [&] { return index < impl_->log.size() && impl_->log[index].peer_closed; });
}

void FakeHttpServer::release_holds() {
  std::lock_guard lock(impl_->mu);
  // Frees the requests that have arrived so far. One logged in generation 0 passes its holds once
  // this becomes 1, while one arriving afterwards records 1 and waits for the next release.
  ++impl_->hold_generation;
  impl_->cv.notify_all();
}

SelfSignedCert make_self_signed_cert(const std::filesystem::path& dir) {
  SelfSignedCert c{dir / "cert.pem", dir / "key.pem"};
  // The address is given as a subject alternative name because TLS clients match an IP address
  // against that entry. The key is left unencrypted, so the server can load it without a
  // passphrase.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      c.key_file.string() + "' -out '" + c.cert_file.string() + "' >/dev/null 2>&1";
  // The tool's output is thrown away, so its exit status and the presence of the certificate are
  // the only signs of failure.
  if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(c.cert_file))
    throw std::runtime_error("openssl could not make a certificate");
  return c;
}

}  // namespace kv::testing
