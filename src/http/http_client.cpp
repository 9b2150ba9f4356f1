/*
 * Runs HTTP transfers with libcurl's multi interface on one network thread that drives an asio
 * loop. A request is checked on the caller's thread and posted to the loop, where it becomes a
 * Transfer; asio watches the sockets and the timer curl asks for and reports back to curl.
 * Redirects are followed here and not by curl, one hop at a time on the same easy handle, so
 * policies can judge each hop. A started transfer ends in finish, which answers a coroutine or a
 * blocked thread. Closing cancels what is left and joins the thread.
 */
#include "http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <unordered_map>

#include "runtime/runtime.h"

namespace kv::http {

namespace {

using Clock = std::chrono::steady_clock;

// Folds ASCII letters only and ignores the locale, which is what header names, schemes and host
// names need.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// RFC 9110 token characters.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // The character is unsigned because isalnum is undefined for negative values other than EOF.
    if (std::isalnum(c)) continue;
    // strchr also finds the terminating zero of its list, so a NUL byte would pass as a listed
    // character without the second test.
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

// Field values: no control byte but tab (so no CR, LF or NUL).
bool is_field_value(std::string_view s) {
  // Bytes from 0x80 up are allowed, so values in UTF-8 pass.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string trim_blanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

void curl_global_once() {
  static std::once_flag once;
  // Several clients may be constructed at the same time on different threads; the flag lets one of
  // them initialise curl while the others wait.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Completes the awaiting operation (or a blocking caller) exactly once.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(Outcome outcome) = 0;
};

template <class Handler>
struct HandlerCompletion final : Completion {
  // The work guard is built from the member handler, not from the moved parameter, so handler must
  // stay declared before work.
  explicit HandlerCompletion(Handler h)
      : handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  // Posts the outcome to the handler's own executor, so the awaiting coroutine does not resume on
  // the network thread. The executor is fetched before the handler is moved away.
  void complete(Outcome outcome) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), o = std::move(outcome)]() mutable {
      std::move(h)(std::move(o));
    });
    // The guard kept the caller's loop running while the transfer was under way. It is released
    // only after the post, so that loop cannot run out of work in between.
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

// For send_blocking: setting the promise wakes the thread that waits on its future.
struct PromiseCompletion final : Completion {
  std::promise<Outcome> promise;
  void complete(Outcome outcome) override { promise.set_value(std::move(outcome)); }
};

// timed_out follows from the Timeout kind here; classify sets it separately for connection
// attempts that ran out of time.
Error make_error(ErrorKind kind, std::string text, bool head_received = false) {
  return Error{kind, std::move(text), head_received, kind == ErrorKind::Timeout};
}

// Where curl's own text is missing (no error buffer), its generic one.
std::string curl_text(CURLcode code, const char* errbuf) {
  return errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

// Maps curl's result to an error kind. Specific causes come first; what remains is a Body error if
// a head had arrived and a Request error if not.
Error classify(CURLcode code, const char* errbuf, bool connected, bool head_received,
               long os_errno) {
  const std::string detail = curl_text(code, errbuf);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make_error(ErrorKind::Dns, "dns error: " + detail);
    case CURLE_COULDNT_CONNECT: {
      Error e = make_error(ErrorKind::Connect, "tcp connect error: " + detail);
      // A refused connection and one the system gave up on share this curl code; the system's
      // error number tells them apart.
      e.timed_out = os_errno == ETIMEDOUT;
      return e;
    }
    case CURLE_OPERATION_TIMEDOUT:
      // curl uses one code for its time limits. Before the connection was ready for the transfer
      // it counts as a Connect failure, afterwards as a Timeout.
      if (!connected) {
        Error e = make_error(ErrorKind::Connect, "tcp connect error: " + detail);
        e.timed_out = true;
        return e;
      }
      return make_error(ErrorKind::Timeout, "operation timed out: " + detail, head_received);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return make_error(ErrorKind::Tls, "tls error: " + detail);
    default:
      break;
  }
  if (head_received) return make_error(ErrorKind::Body, "body error: " + detail, true);
  return make_error(ErrorKind::Request, "request error: " + detail);
}

}  // namespace

// The first header with that name wins, compared without regard to case. The view points into the
// given headers and is valid only as long as they are unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Dns:
      return "dns";
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Request:
      return "request";
    case ErrorKind::Body:
      return "body";
    case ErrorKind::TooLarge:
      return "too_large";
    case ErrorKind::Stopped:
      return "stopped";
    case ErrorKind::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators.
  return "request";
}

// Gives scheme, host and port in a form that can be compared, or nothing when the text does not
// parse as a URL or one of the three is missing.
std::optional<Origin> origin_of(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  const std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // The default-port flag supplies the port when the URL has none, so an https URL with no port
    // and one with :443 have equal origins.
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      Origin o;
      for (const char* p = scheme; *p; ++p) o.scheme.push_back(lower(*p));
      std::string h = host;
      // An IPv6 host comes with brackets; without them it can be compared to "::1".
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      for (char& c : h) c = lower(c);
      o.host = std::move(h);
      o.port = std::atoi(port);
      out = std::move(o);
    }
    // Pointers not filled by a failed query are still null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

namespace {
// `ref` (absolute or relative) against `base`; "" when it does not resolve.
std::string resolve_url(const std::string& base, std::string_view ref) {
  // Setting a URL on a handle that already holds one resolves the new one against it: with a base
  // path of /a/b, the reference c gives /a/c, and an absolute reference replaces the base.
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  const std::string r(ref);
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, r.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}
}  // namespace

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "::1") return true;
  // 127.x.y.z in dotted decimal.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0, digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

RedirectPolicy follow_redirects(int max_hops, HopFn on_hop) {
  return RedirectPolicy{max_hops, std::move(on_hop)};
}

// Lets a redirect go to https anywhere, and to plain http only on this machine. A target that does
// not parse is refused.
HopFn secure_hops_only() {
  return [](Hop& hop) {
    auto o = origin_of(hop.to);
    if (!o) return HopDecision::Refuse;
    if (o->scheme == "https") return HopDecision::Follow;
    if (o->scheme == "http" && is_loopback_host(o->host)) return HopDecision::Follow;
    return HopDecision::Refuse;
  };
}

// ---------------------------------------------------------------------------

struct Client::Impl {
  struct Transfer;

  // One socket curl asked us to watch.
  struct Watch {
    // The descriptor wraps a socket that curl owns. It must be released before it is destroyed, or
    // asio would close the socket under curl.
    explicit Watch(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    // True while a wait in that direction is pending, so that arm does not start a second one.
    bool reading = false, writing = false;
  };

  explicit Impl(ClientOptions o) : options(std::move(o)) {}

  ClientOptions options;
  asio::io_context io;
  // Keeps the loop running while no transfer or timer is pending; close_all drops it to let the
  // thread end.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::steady_timer multi_timer{io};
  // Created, used and destroyed on the network thread, since a multi handle must not be used from
  // two threads at once.
  CURLM* multi = nullptr;
  Thread thread;
  std::atomic<std::uint64_t> next_id{0};
  // Raised when a request is queued and lowered in finish, so requests still waiting for the loop
  // are counted too.
  std::atomic<std::size_t> in_flight{0};
  bool closed = false;  // network thread only
  // Set by Client::close(): later requests are answered at once, not queued
  // for a loop that has ended.
  std::mutex close_mu;
  bool shut = false;  // guarded by close_mu
  // The map holds the owning reference and pending waits hold weak ones, so a wait that fires
  // after removal finds nothing.
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  // Handlers remember the id and look it up here, because the transfer may have ended before they
  // run.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;

  // One request with its redirects. It is held by pointer and stays at one address, which matters
  // because curl keeps pointers to it and to its error buffer.
  struct Transfer {
    Impl* owner = nullptr;
    std::uint64_t id = 0;
    Request request;
    // Not owned: the sink must live until the request completes. It is called on the network
    // thread.
    BodySink* sink = nullptr;
    std::unique_ptr<Completion> completion;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    asio::steady_timer idle_timer;
    Clock::time_point started, last_byte;
    // Fixed once when the transfer begins, so the hops share a single time budget.
    std::optional<Clock::time_point> deadline;  // of total_timeout
    // The current hop.
    ResponseHead head;
    bool in_head = false;    // a status line was read, the blank line not yet
    bool head_done = false;  // the final head is complete (delivered to the sink)
    bool following = false;  // this hop's response is a redirect being followed
    std::string next_url;
    std::optional<Request> next_request;  // swapped in once this hop's transfer is over
    std::size_t body_bytes = 0;
    std::string body;
    // Holds the true reason when a callback stops curl, since curl itself would report only a
    // write error.
    std::optional<Error> failure;  // set by our callbacks before they stop curl
    int hops = 0;

    explicit Transfer(asio::io_context& io) : idle_timer(io) {}
    ~Transfer() {
      if (header_list) curl_slist_free_all(header_list);
      if (easy) curl_easy_cleanup(easy);
    }
  };

  // Set by a cancellation that may come before the transfer begins.
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;

  // Called on the caller's thread.
  void start(std::uint64_t id, Request request, BodySink* sink,
             std::unique_ptr<Completion> completion, CancelFlag cancelled) {
    // A bad method or header is answered at once, before the request is counted or queued.
    if (auto bad = check_request(request)) {
      completion->complete(std::move(*bad));
      return;
    }
    // The lock covers both the test and the post. Since close posts close_all under the same lock,
    // a request either sees shut or is queued ahead of close_all, and is therefore answered.
    std::unique_lock lock(close_mu);
    if (shut) {
      // Unlocked first so that the completion does not run while the lock is held.
      lock.unlock();
      completion->complete(make_error(ErrorKind::Cancelled, "the HTTP client was closed"));
      return;
    }
    ++in_flight;
    // Raw captures: a post that never runs (the client already closed) must not
    // keep the client alive from inside its own queue.
    asio::post(io,
               [this, id, request = std::move(request), sink, completion = std::move(completion),
                cancelled = std::move(cancelled)]() mutable {
                 begin(id, std::move(request), sink, std::move(completion), cancelled);
               });
  }

  void cancel(std::uint64_t id, const CancelFlag& cancelled) {
    // The flag is set before posting because a cancellation may overtake the posted begin: the
    // lookup below then finds nothing, and begin sees the flag instead.
    if (cancelled) cancelled->store(true);
    asio::post(io, [this, id] {
      auto it = transfers.find(id);
      if (it == transfers.end()) return;  // already done
      finish(id, make_error(ErrorKind::Cancelled, "request cancelled", it->second->head_done));
    });
  }

  // Keeps line breaks and other control bytes out of the request, so a value cannot add a header
  // line. Also run on requests changed by a redirect hook.
  static std::optional<Error> check_request(const Request& r) {
    if (!is_token(r.method))
      return make_error(ErrorKind::Request, "request error: invalid method " + r.method);
    for (const auto& h : r.headers) {
      if (!is_token(h.name))
        return make_error(ErrorKind::Request, "request error: invalid header name");
      if (!is_field_value(h.value))
        return make_error(ErrorKind::Request, "request error: invalid value for header " + h.name);
    }
    return std::nullopt;
  }

  // --- the network thread -------------------------------------------------

  void run() {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Returns once the guard is gone and the pending handlers have run; only then is the multi
    // handle cleaned up.
    io.run();
    curl_multi_cleanup(multi);
    multi = nullptr;
  }

  void close_all() {
    closed = true;
    // The ids are copied first because finish erases from the map, which would invalidate the
    // running iteration.
    std::vector<std::uint64_t> ids;
    for (auto& [id, t] : transfers) ids.push_back(id);
    for (auto id : ids) finish(id, make_error(ErrorKind::Cancelled, "the HTTP client was closed"));
    // Idle cached connections may still be watched: stop watching (curl closes
    // them in curl_multi_cleanup) so that the loop can end.
    for (auto& [fd, w] : watches) {
      w->wanted = 0;
      std::error_code ec;
      w->descriptor.cancel(ec);
      // Gives the socket back without closing it, as curl still has to close it.
      w->descriptor.release();
    }
    watches.clear();
    multi_timer.cancel();
    guard.reset();
  }

  void begin(std::uint64_t id, Request request, BodySink* sink,
             std::unique_ptr<Completion> completion, const CancelFlag& cancelled) {
    auto t = std::make_unique<Transfer>(io);
    t->owner = this;
    t->id = id;
    t->request = std::move(request);
    t->sink = sink;
    t->completion = std::move(completion);
    t->started = Clock::now();
    // The limit starts on the network thread, so time spent in the queue does not count. Zero
    // means no limit.
    if (t->request.total_timeout.count() > 0) t->deadline = t->started + t->request.total_timeout;
    Transfer* raw = t.get();
    // Stored before the checks below, because finish works by id and would otherwise not answer
    // the caller.
    transfers.emplace(id, std::move(t));
    // Covers a begin that runs after close_all has already gone through the transfers.
    if (closed) {
      finish(id, make_error(ErrorKind::Cancelled, "the HTTP client was closed"));
      return;
    }
    if (cancelled && cancelled->load()) {
      finish(id, make_error(ErrorKind::Cancelled, "request cancelled"));
      return;
    }
    start_hop(*raw);
  }

  // Starts one request of the chain, either the first or one after a redirect. It clears what
  // belonged to the previous hop but keeps the deadline, the hop count and the easy handle.
  void start_hop(Transfer& t) {
    t.head = ResponseHead{};
    t.in_head = t.head_done = t.following = false;
    t.next_url.clear();
    t.next_request.reset();
    t.body_bytes = 0;
    t.body.clear();
    t.errbuf[0] = '\0';
    // The previous hop has left the multi handle by now, so curl no longer reads this list.
    if (t.header_list) {
      curl_slist_free_all(t.header_list);
      t.header_list = nullptr;
    }
    // A reset clears the options, so configure must set each one again for the new hop.
    if (!t.easy)
      t.easy = curl_easy_init();
    else
      curl_easy_reset(t.easy);
    if (!t.easy) {
      finish(t.id, make_error(ErrorKind::Request, "request error: cannot create a transfer"));
      return;
    }
    std::chrono::milliseconds total{0};
    if (t.deadline) {
      // With a limit of 30 seconds and 12 used by the first hop, the second gets 18.
      total = std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - Clock::now());
      // Less than a millisecond rounds down to 0, which curl would take as no limit at all, so the
      // request ends here.
      if (total.count() <= 0) {
        finish(t.id, make_error(ErrorKind::Timeout, "operation timed out: total time limit"));
        return;
      }
    }
    if (!configure(t, total)) {
      finish(t.id,
             make_error(ErrorKind::Request, "request error: " + curl_text(CURLE_OK, t.errbuf)));
      return;
    }
    // Set before curl gets the handle, so the idle limit also covers the wait for the first byte.
    t.last_byte = Clock::now();
    if (CURLMcode mc = curl_multi_add_handle(multi, t.easy); mc != CURLM_OK) {
      finish(t.id, make_error(ErrorKind::Request,
                              std::string("request error: ") + curl_multi_strerror(mc)));
      return;
    }
    arm_idle(t);
  }

  bool configure(Transfer& t, std::chrono::milliseconds total) {
    CURL* e = t.easy;
    const Request& r = t.request;
    bool ok = true;
    // After the first failure the remaining options are skipped, and the result stays false.
    auto set = [&](CURLoption opt, auto value) {
      ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK;
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOPROGRESS, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the response
    set(CURLOPT_BUFFERSIZE, 64L * 1024);
    set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &Impl::on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    // curl copies string options, so these pointers need not outlive the call; the request body
    // below is different.
    if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
    if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
    // Zero leaves curl's own connect limit in force; it does not switch the limit off.
    if (r.connect_timeout.count() > 0)
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    if (total.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    if (r.fresh_connection) {
      set(CURLOPT_FRESH_CONNECT, 1L);
      set(CURLOPT_FORBID_REUSE, 1L);
    }
    // A GET with a body takes the last branch: the body option makes curl build a POST, and the
    // custom word puts GET in its place.
    if (r.method == "GET" && !r.body) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (r.method == "POST") {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // curl keeps this pointer and copies nothing, so t.request must not change while the hop runs.
    // The size is passed explicitly, which lets the body hold zero bytes.
    if (r.body) {
      set(CURLOPT_POSTFIELDS, r.body->data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    }
    curl_slist* list = nullptr;
    for (const auto& h : r.headers) {
      // "Name:" would remove a header of curl's; an empty value is written "Name;".
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      list = curl_slist_append(list, line.c_str());
    }
    // A name with nothing after the colon removes curl's own header. Without Expect, curl sends a
    // large body at once and does not wait for a 100 response.
    list = curl_slist_append(list, "Expect:");
    // Otherwise curl would label the body as form data; without a type from the caller none is
    // sent.
    if (r.body && !find_header(r.headers, "Content-Type"))
      list = curl_slist_append(list, "Content-Type:");
    // curl does not copy the list. The transfer owns it from here, so it is freed even if a later
    // step fails.
    t.header_list = list;
    set(CURLOPT_HTTPHEADER, list);
    return ok;
  }

  // Incoming data only updates last_byte and leaves the timer alone. With a limit of 10 seconds
  // and the last data at second 4, the timer fires at 10, sees 6 seconds of silence and waits on
  // until 14.
  void arm_idle(Transfer& t) {
    if (t.request.idle_timeout.count() <= 0) return;
    t.idle_timer.expires_at(t.last_byte + t.request.idle_timeout);
    t.idle_timer.async_wait([this, id = t.id](const std::error_code& ec) {
      // An error means the wait was cancelled, by finish or by a new expiry time.
      if (ec) return;
      auto it = transfers.find(id);
      if (it == transfers.end()) return;
      Transfer& tr = *it->second;
      if (Clock::now() - tr.last_byte >= tr.request.idle_timeout) {
        finish(id, make_error(ErrorKind::Timeout,
                              fmt::format("operation timed out: no data received for {} ms",
                                          tr.request.idle_timeout.count()),
                              tr.head_done));
        return;
      }
      arm_idle(tr);
    });
  }

  // Ends a transfer: removes it from curl (closing its connection when it is
  // not complete) and completes the caller.
  void finish(std::uint64_t id, Outcome outcome) {
    auto it = transfers.find(id);
    // A second finish for the same id does nothing, so the caller is answered only once.
    if (it == transfers.end()) return;
    // Taken out of the map before curl is touched, so nothing that runs meanwhile can find a
    // half-ended transfer.
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    t->idle_timer.cancel();
    if (t->easy) curl_multi_remove_handle(multi, t->easy);
    auto completion = std::move(t->completion);
    t.reset();  // the easy handle goes before the caller resumes
    // Lowered before the caller is answered, so a caller that then asks for active() no longer
    // counts this request.
    --in_flight;
    completion->complete(std::move(outcome));
  }

  void hop_done(Transfer& t, CURLcode code) {
    // Checked before curl's code: when a callback stopped the transfer, the reason stored by it is
    // more exact than curl's.
    if (t.failure) {
      Error e = std::move(*t.failure);
      finish(t.id, std::move(e));
      return;
    }
    if (code != CURLE_OK) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      long os_errno = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
      // A pretransfer time above 0 means that connecting and the TLS handshake were over, so a
      // later timeout is not blamed on the connection.
      finish(t.id, classify(code, t.errbuf, pretransfer > 0, t.head_done, os_errno));
      return;
    }
    if (t.following) {
      // The handle must leave the multi handle before it can be reset and added again. Its
      // connection may stay in the cache for the next hop.
      curl_multi_remove_handle(multi, t.easy);
      // curl is done with the old body now, so the request can be replaced.
      t.request = std::move(*t.next_request);
      t.request.url = t.next_url;
      ++t.hops;
      start_hop(t);
      return;
    }
    if (!t.head_done) {
      finish(t.id, make_error(ErrorKind::Request, "request error: the response had no head"));
      return;
    }
    // With a sink the body stays empty here, because its bytes were already handed over. The URL
    // is that of the last hop.
    Response r;
    r.status = t.head.status;
    r.headers = std::move(t.head.headers);
    r.url = std::move(t.head.url);
    r.body = std::move(t.body);
    r.hops = t.hops;
    finish(t.id, std::move(r));
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      void* p = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &p);
      // Copied before hop_done, since the message is no longer valid once its handle is removed.
      const CURLcode code = m->data.result;
      auto* t = static_cast<Transfer*>(p);
      if (t && transfers.count(t->id)) hop_done(*t, code);
    }
  }

  void socket_action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    // curl reports finished transfers only through its message queue, so the queue is read after
    // each action.
    check_done();
  }

  // --- the head of a response ---------------------------------------------

  // Decides, once the head of a hop is complete, whether it ends the request.
  // False stops the transfer.
  bool head_complete(Transfer& t) {
    char* url = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
    t.head.url = url ? url : t.request.url;
    const int s = t.head.status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    // With max_hops at 0 a redirect is an ordinary response. The same goes for one whose Location
    // is missing or does not resolve.
    if (redirect && t.request.redirects.max_hops > 0) {
      const auto location = find_header(t.head.headers, "Location");
      const std::string target = location ? resolve_url(t.head.url, *location) : std::string();
      if (!target.empty()) {
        // With a limit of 3, redirects are followed at hop counts 0, 1 and 2; a fourth finds the
        // count at 3 and fails the request.
        if (t.hops >= t.request.redirects.max_hops) {
          t.failure = make_error(
              ErrorKind::Request,
              fmt::format("request error: more than {} redirects", t.request.redirects.max_hops));
          return false;
        }
        if (prepare_hop(t, target)) {
          t.following = true;
          t.next_url = target;
          return true;
        }
        // A refusal by the hook sets no failure, so the redirect response itself goes to the
        // caller. A request the hook made invalid does set one and stops the transfer.
        if (t.failure) return false;
      }
    }
    t.head_done = true;
    if (t.sink && !t.sink->on_head(t.head)) {
      t.failure = make_error(ErrorKind::Stopped, "stopped by the receiver", true);
      return false;
    }
    return true;
  }

  // Rewrites the request for the next hop; false when the hop is refused
  // (the request then keeps what it was).
  bool prepare_hop(Transfer& t, const std::string& target) {
    Request next = t.request;
    const int s = t.head.status;
    // A POST answered by 301, 302 or 303 goes on as a GET without its body. With 307 or 308 method
    // and body stay, and a PUT changes only on 303.
    if ((s == 303 && next.method != "HEAD") || ((s == 301 || s == 302) && next.method == "POST")) {
      next.method = "GET";
      next.body.reset();
      std::erase_if(next.headers, [](const Header& h) {
        return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length");
      });
    }
    const auto from = origin_of(t.head.url);
    const auto to = origin_of(target);
    // Credentials stay with their origin: another scheme, host or port drops them, even a change
    // from https to http on the same host. An origin that cannot be read counts as different.
    if (!from || !to || !(*from == *to)) {
      std::erase_if(next.headers, [](const Header& h) {
        return iequals(h.name, "Authorization") || iequals(h.name, "Cookie") ||
               iequals(h.name, "Proxy-Authorization");
      });
    }
    if (t.request.redirects.on_hop) {
      Hop hop{s, t.head.url, target, next.method, next.headers, t.hops + 1};
      if (t.request.redirects.on_hop(hop) == HopDecision::Refuse) return false;
      next.method = hop.method;
      // The hook may have changed the request, so it passes the same check as a new one.
      if (auto bad = check_request(next)) {
        t.failure = std::move(bad);
        return false;
      }
    }
    t.next_request = std::move(next);  // the current one stays in use until the hop ends
    return true;
  }

  // curl calls this once for each header line, including status lines and the blank line at the
  // end. Returning anything but the full length stops the transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* p) {
    auto& t = *static_cast<Transfer*>(p);
    const size_t len = size * n;
    std::string_view line(data, len);
    t.last_byte = Clock::now();
    if (t.head_done) return len;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
      // One hop can bring several heads, such as a 100 before the 200; each status line discards
      // the headers of the one before.
      t.head = ResponseHead{};
      t.in_head = true;
      const auto sp = line.find(' ');
      // Takes the three characters after the first space: "HTTP/1.1 204 No Content" gives 204. A
      // line without a space gives status 0.
      t.head.status =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (!t.in_head) return len;
      t.in_head = false;
      if (t.head.status >= 100 && t.head.status < 200) return len;  // an interim response
      if (t.following) return len;
      if (t.failure) return 0;
      return t.owner->head_complete(t) ? len : 0;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !t.head.headers.empty()) {
      t.head.headers.back().value += " " + trim_blanks(line);  // an obsolete folded line
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t.head.headers.push_back(
        {std::string(line.substr(0, colon)), trim_blanks(line.substr(colon + 1))});
    return len;
  }

  // The body of a redirect being followed is read and dropped, so the hop can end normally, and it
  // still counts as activity for the idle limit.
  static size_t on_write(char* data, size_t size, size_t n, void* p) {
    auto& t = *static_cast<Transfer*>(p);
    const size_t len = size * n;
    t.last_byte = Clock::now();
    if (t.following || len == 0) return len;
    // Tested before the bytes are passed on, with or without a sink. With a limit of 100 and 90
    // received, a piece of 16 fails the request and none of it is delivered.
    if (t.request.response_limit && t.body_bytes + len > *t.request.response_limit) {
      t.failure = make_error(
          ErrorKind::TooLarge,
          fmt::format("response body exceeds {} bytes", *t.request.response_limit), true);
      return 0;
    }
    t.body_bytes += len;
    if (t.sink) {
      if (!t.sink->on_body(std::string_view(data, len))) {
        t.failure = make_error(ErrorKind::Stopped, "stopped by the receiver", true);
        return 0;
      }
    } else {
      t.body.append(data, len);
    }
    return len;
  }

  // --- curl's socket and timer callbacks ------------------------------------

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->watches.find(fd);
      if (it != self->watches.end()) {
        // Held locally so that the watch outlives its removal from the map until the socket is
        // released.
        std::shared_ptr<Watch> w = std::move(it->second);
        self->watches.erase(it);
        w->wanted = 0;
        std::error_code ec;
        w->descriptor.cancel(ec);
        w->descriptor.release();  // curl owns and closes the socket
      }
      return 0;
    }
    // A new socket gets an empty entry, filled on the next line; a known one keeps its watch and
    // its pending waits.
    auto& w = self->watches[fd];
    if (!w) w = std::make_shared<Watch>(self->io, fd);
    w->wanted = what;
    self->arm(w);
    return 0;
  }

  // Each asio wait fires once, so it is started again after each event. One wait per direction may
  // be pending.
  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [this, weak = std::weak_ptr<Watch>(w)](const std::error_code& ec) {
                                 on_ready(weak, ec, CURL_CSELECT_IN);
                               });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                               [this, weak = std::weak_ptr<Watch>(w)](const std::error_code& ec) {
                                 on_ready(weak, ec, CURL_CSELECT_OUT);
                               });
    }
  }

  void on_ready(const std::weak_ptr<Watch>& weak, const std::error_code& ec, int event) {
    auto w = weak.lock();
    if (!w) return;  // curl is done with the socket
    (event == CURL_CSELECT_IN ? w->reading : w->writing) = false;
    // A cancelled wait ends here; the flag is already cleared, so the direction can be armed
    // again.
    if (ec) return;
    const int wanted_bit = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    // curl may have changed its mind while the wait was pending, for example from writing to
    // reading.
    if (!(w->wanted & wanted_bit)) return;
    // This can make curl drop the socket, or reuse its number for a new one. That is why the map
    // is searched again afterwards and the watch itself is compared.
    socket_action(w->fd, event);
    // Still watched and still wanted: wait again.
    auto it = watches.find(w->fd);
    if (it != watches.end() && it->second == w) arm(w);
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->multi_timer.cancel();
    // A negative time means that curl needs no timer; cancelling the old one was enough.
    if (timeout_ms < 0) return 0;
    self->multi_timer.expires_after(std::chrono::milliseconds(timeout_ms));
    // Even a time of 0 goes through the loop, because curl must not be called again from inside
    // its own callback.
    self->multi_timer.async_wait([self](const std::error_code& ec) {
      if (!ec) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
};

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // curl has to be initialised before the thread starts, since that thread creates the multi
  // handle at once.
  curl_global_once();
  Impl* raw = impl_.get();
  impl_->thread = Thread(impl_->options.thread_name, 0, [raw] { raw->run(); });
}

Client::~Client() { close(); }

// Later calls return at once. It must not be called from a sink or a redirect hook: those run on
// the network thread, which would then wait for itself.
void Client::close() {
  {
    std::lock_guard lock(impl_->close_mu);
    if (impl_->shut) return;
    impl_->shut = true;
    asio::post(impl_->io, [raw = impl_.get()] { raw->close_all(); });
  }
  // Joined outside the lock, so a concurrent start can still take it and be answered as closed.
  impl_->thread.join();
}

namespace {
// Starts a request when the awaiting coroutine suspends. Holds the request by
// value: send() is a plain function, so no coroutine frame of ours ever takes a
// prvalue Request as a parameter.
struct SendInitiation {
  std::shared_ptr<Client::Impl> impl;
  Request request;
  BodySink* sink;

  template <class Handler>
  void operator()(Handler handler) {
    // Ids count up from 1 and may be drawn on several threads, hence the atomic counter.
    const std::uint64_t id = ++impl->next_id;
    // The slot is set up before the transfer can complete: completing clears it.
    Client::Impl::CancelFlag cancelled;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      cancelled = std::make_shared<std::atomic<bool>>(false);
      slot.assign(
          [weak = std::weak_ptr<Client::Impl>(impl), id, cancelled](asio::cancellation_type) {
            if (auto owner = weak.lock()) owner->cancel(id, cancelled);
          });
    }
    impl->start(id, std::move(request), sink,
                std::make_unique<HandlerCompletion<Handler>>(std::move(handler)),
                std::move(cancelled));
  }
};
}  // namespace

// The request starts when the returned task is awaited. The sink pointer must stay valid until the
// outcome arrives.
Task<Outcome> Client::send(Request request, BodySink* sink) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      SendInitiation{impl_, std::move(request), sink}, asio::use_awaitable);
}

Outcome Client::send_blocking(Request request, BodySink* sink) {
  auto completion = std::make_unique<PromiseCompletion>();
  // The future is taken before the completion moves away, as its promise can no longer be reached
  // from here afterwards.
  auto future = completion->promise.get_future();
  // Without a cancel flag the wait ends only with the outcome. Calling this on the network thread
  // would block the loop that has to produce it.
  impl_->start(++impl_->next_id, std::move(request), sink, std::move(completion), nullptr);
  return future.get();
}

std::size_t Client::active() const { return impl_->in_flight.load(); }

}  // namespace kv::http
