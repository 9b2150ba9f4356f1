/*
 * Finds, downloads and installs a newer release, with the blocking work of each step posted to the
 * runtime's blocking pool and its result handed to the caller's callback there. check_now turns
 * the manifest into an offer that is still unverified. download_now takes the offer, checks what
 * its signature says before any transfer, then streams the body through FileSink, which writes and
 * hashes in one pass, and returns the file's path once the hash verifies. install_now consumes
 * that file. The calls share the in-flight count under mu_, which stop() waits on, and the
 * stopping_ flag, which FileSink reads at each chunk.
 */
#include "platform/updater/linux_updater.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "http/http_client.h"
#include "base/log.h"
#include "platform/updater/release_signature.h"
#include "platform/updater/semantic_version.h"
#include "platform/updater/update_manifest.h"
#include "runtime/runtime.h"

namespace kv::updater {
namespace {
using namespace std::chrono_literals;

constexpr const char* kTarget = "kestrovale_lib::updater";

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string head(url.substr(0, 8));
  // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
  // non-ASCII byte in the address can be.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "https://";
}

// Follows redirects to https addresses only; remembers a refused target.
http::RedirectPolicy https_redirects(std::string* refused) {
  // The policy keeps the pointer, so the string must outlive the request. Both callers pass a
  // local and send with send_blocking. A non-empty string afterwards tells them a redirect was
  // refused.
  return http::follow_redirects(5, [refused](http::Hop& hop) {
    if (is_https(hop.to)) return http::HopDecision::Follow;
    *refused = hop.to;
    return http::HopDecision::Refuse;
  });
}

CodedError transport_error(const char* what, const http::Error& e) {
  return plain_error(fmt::format("{}: {}", what, e.text));
}

// The whole value has to be one decimal number that fits 64 bits: "1048576" gives 1048576, while
// "12, 12", "12x" or an overflowing number gives none. The result only feeds the Started event;
// the size limit comes from the request's response_limit.
std::optional<std::uint64_t> content_length(const http::Headers& headers) {
  auto v = http::find_header(headers, "Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

// Streams the body to a file and the hasher, reporting each chunk.
class FileSink final : public http::BodySink {
 public:
  // The hasher, the callback and the stop flag are held by reference and the descriptor is not
  // owned, so all four must outlive the sink. download_now keeps the first and closes the
  // descriptor itself.
  FileSink(int fd, ReleaseHasher& hasher, const Updater::EventFn& on_event,
           const std::atomic<bool>& stopping)
      : fd_(fd), hasher_(hasher), on_event_(on_event), stopping_(stopping) {}

  bool on_head(const http::ResponseHead& head) override {
    // The status is stored before the refusal so that download_now can report it. Only a 200 goes
    // on to the body, so the text of an error page never reaches the file or the hash.
    status_ = head.status;
    if (status_ != 200) return false;
    DownloadEvent started;
    started.kind = DownloadEvent::Kind::Started;
    started.content_length = content_length(head.headers);
    on_event_(started);
    return true;
  }

  bool on_body(std::string_view chunk) override {
    if (stopping_) return false;
    std::size_t done = 0;
    // write() may take only part of a chunk: with 16384 bytes given and 4096 taken, the next round
    // starts at offset 4096. An interrupted call is repeated with nothing lost.
    while (done < chunk.size()) {
      const ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno_ = errno;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    // Hashed only after the whole chunk is written, and once per chunk, so the hash covers the
    // same bytes in the same order as the file and the file need not be read again to verify it.
    hasher_.update(chunk);
    DownloadEvent progress;
    progress.kind = DownloadEvent::Kind::Progress;
    progress.chunk_length = chunk.size();
    on_event_(progress);
    return true;
  }

  int status() const { return status_; }
  int write_errno() const { return write_errno_; }

 private:
  int fd_;
  ReleaseHasher& hasher_;
  const Updater::EventFn& on_event_;
  const std::atomic<bool>& stopping_;
  // 0 means that no response head has arrived, which download_now tells apart from a refused
  // status.
  int status_ = 0;
  int write_errno_ = 0;
};

}  // namespace

// A missing or wrongly typed setting is passed over without an error and the field keeps its
// default. Of several endpoints only the first is used. A missing endpoint shows up later, when
// check_now refuses it as not https.
LinuxUpdaterOptions LinuxUpdaterOptions::from_settings(const nlohmann::ordered_json& settings,
                                                       std::string current_version,
                                                       InstallTree tree) {
  LinuxUpdaterOptions o;
  if (auto it = settings.find("endpoints");
      it != settings.end() && it->is_array() && !it->empty() && (*it)[0].is_string())
    o.endpoint = (*it)[0].get<std::string>();
  if (auto it = settings.find("pubkey"); it != settings.end() && it->is_string())
    o.pubkey = it->get<std::string>();
  o.current_version = std::move(current_version);
  o.tree = std::move(tree);
  return o;
}

// options_ is declared before client_ and so is initialised first; ca_file has to be read from
// options_, because the parameter has been moved from by then.
LinuxUpdater::LinuxUpdater(LinuxUpdaterOptions options)
    : options_(std::move(options)),
      client_(std::make_unique<http::Client>(http::ClientOptions{
          .user_agent = "Kestrovale updater", .ca_file = options_.ca_file, .thread_name = "updater-http"})) {}

LinuxUpdater::~LinuxUpdater() { stop(); }

// Only a download reacts to stopping_; a check or an install in flight is waited for until it ends
// by itself. The flag is not reset, so later downloads end at their first chunk. It must not be
// called from a done or event callback: that call still counts as in flight, and the wait would
// never end.
void LinuxUpdater::stop() {
  stopping_ = true;
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return in_flight_ == 0; });
}

template <class Fn>
void LinuxUpdater::run_blocking(Fn fn) {
  {
    // Counted before posting, so stop() also waits for work that is queued but has not begun.
    std::lock_guard lock(mu_);
    ++in_flight_;
  }
  asio::post(Runtime::current().blocking_executor(), [this, fn = std::move(fn)]() mutable {
    fn();
    // The notification is sent with the lock held: stop() cannot return, and the destructor cannot
    // free mu_ and idle_, until this thread has finished with the condition variable.
    std::lock_guard lock(mu_);
    if (--in_flight_ == 0) idle_.notify_all();
  });
}

void LinuxUpdater::check(CheckDone done) {
  run_blocking([this, done = std::move(done)] { done(check_now()); });
}

void LinuxUpdater::download(const UpdateOffer& offer, EventFn on_event, DownloadDone done) {
  // The offer is captured by copy, since the caller's reference may be gone when the task runs.
  run_blocking([this, offer, on_event = std::move(on_event), done = std::move(done)] {
    done(download_now(offer, on_event));
  });
}

void LinuxUpdater::install(const std::string& file, InstallDone done) {
  run_blocking([this, file, done = std::move(done)] { done(install_now(file)); });
}

void LinuxUpdater::discard(const std::string& file) {
  if (!file.empty()) ::unlink(file.c_str());
}

Result<std::optional<UpdateOffer>> LinuxUpdater::check_now() {
  if (!is_https(options_.endpoint))
    return plain_error("the update endpoint must be an https address");
  auto running = parse_semantic_version(options_.current_version);
  if (!running)
    return plain_error(
        fmt::format("the running version \"{}\" is not a semantic version", options_.current_version));
  http::Request req(options_.endpoint);
  req.headers.push_back({"Accept", "application/json"});
  req.connect_timeout = 15s;
  req.idle_timeout = 30s;
  req.total_timeout = 60s;
  req.response_limit = options_.manifest_limit;
  std::string refused;
  req.redirects = https_redirects(&refused);
  auto r = client_->send_blocking(std::move(req));
  if (!r) {
    if (r.error().kind == http::ErrorKind::TooLarge)
      return plain_error("the update manifest is larger than allowed");
    return transport_error("failed to check for updates", r.error());
  }
  if (!refused.empty())
    return plain_error(fmt::format(
        "the update endpoint redirected to {}, which is not an https address", refused));
  // A 204 is the server's way to say there is no update, so it is a success without an offer and
  // has no body to parse.
  if (r->status == 204) return std::optional<UpdateOffer>{};
  if (r->status != 200)
    return plain_error(fmt::format("the update endpoint answered with status {}", r->status));
  auto manifest = parse_update_manifest(r->body);
  if (!manifest) return manifest.error();
  auto offered = parse_semantic_version(manifest->version);
  if (!offered)
    return plain_error(fmt::format("the update manifest's version \"{}\" is not a semantic version",
                                   manifest->version));
  const std::string platform_key = manifest_platform_key(options_.target);
  auto entry = manifest->platforms.find(platform_key);
  if (entry == manifest->platforms.end()) {
    KV_INFO(kTarget, "[app][updater] no_release_for_platform platform={} version={}", platform_key,
            log::cut(manifest->version));
    return std::optional<UpdateOffer>{};
  }
  // An equal or lower version is no offer: running 0.5.1, a manifest with 0.5.1 or 0.5.0 gives
  // none and 0.6.0 gives one. download_now checks this again against the signed version.
  if (compare_versions(*offered, *running) <= 0) return std::optional<UpdateOffer>{};
  UpdateOffer offer;
  offer.current_version = options_.current_version;
  offer.version = manifest->version;
  offer.date = manifest->pub_date;
  offer.body = manifest->notes;
  offer.raw_json = manifest->raw_json;
  offer.url = entry->second.url;
  offer.signature = entry->second.signature;
  return std::optional<UpdateOffer>(std::move(offer));
}

// The order matters: the trusted comment is verified first, because the version and target read
// below come from it and mean nothing until the key vouches for them.
Status LinuxUpdater::check_signed_fields(const PublicKey& key, const ReleaseSignature& sig,
                                         const std::string& offered) const {
  if (Status v = verify_trusted_comment(key, sig); !v) {
    KV_WARN(kTarget, "[app][updater] signature_refused version={}", offered);
    return v;
  }
  auto named = signed_version(sig);
  if (!named) return named.error();
  // Compared as text, not by precedence, so the two must be spelled alike.
  if (*named != offered) {
    KV_WARN(kTarget, "[app][updater] version_refused offered={} signed={}", offered, *named);
    return plain_error(fmt::format(
        "the update's signature is for version {}, not for the offered {}", *named, offered));
  }
  // Repeated here because the offer comes in from the caller and need not be the one check_now
  // returned.
  const auto running = parse_semantic_version(options_.current_version);
  const auto version = parse_semantic_version(offered);
  if (!running || !version || compare_versions(*version, *running) <= 0) {
    KV_WARN(kTarget, "[app][updater] version_refused offered={} running={}", offered,
            options_.current_version);
    return plain_error(fmt::format("the update's version {} is not above the running version {}",
                                   offered, options_.current_version));
  }
  if (Status t = check_signed_target(sig, options_.target); !t) {
    KV_WARN(kTarget, "[app][updater] target_refused version={} error={}", log::cut(offered),
            log::cut(t.error().message()));
    return t;
  }
  return {};
}

Result<std::string> LinuxUpdater::download_now(const UpdateOffer& offer, const EventFn& on_event) {
  // Refusals that need no download come first.
  KV_TRY_STATUS(check_install_tree(options_.tree));
  if (!is_https(offer.url))
    return plain_error("the update file's address must be an https address");
  auto key = parse_public_key(options_.pubkey);
  if (!key) return key.error();
  auto sig = parse_release_signature(offer.signature);
  if (!sig) return sig.error();
  KV_TRY_STATUS(check_signed_fields(*key, *sig, offer.version));

  const std::filesystem::path dir =
      options_.temp_dir.empty() ? std::filesystem::temp_directory_path() : options_.temp_dir;
  std::string path = (dir / "kestrovale-update-XXXXXX").string();
  // mkostemp replaces the six X characters in place, so from here on path holds the real file
  // name.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // 0600: private to this user
  if (fd < 0)
    return plain_error(fmt::format("cannot create a file for the download in {}: {}", dir.string(),
                                   std::strerror(errno)));
  // For use only while fd is open; the steps after the close below remove the file by themselves.
  // The error is built before the call, so close and unlink cannot disturb an errno it reports.
  auto fail = [&](CodedError e) -> Result<std::string> {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };

  ReleaseHasher hasher;
  FileSink sink(fd, hasher, on_event, stopping_);
  http::Request req(offer.url);
  req.connect_timeout = 15s;
  req.idle_timeout = 60s;
  req.response_limit = options_.release_limit;
  std::string refused;
  req.redirects = https_redirects(&refused);
  auto r = client_->send_blocking(std::move(req), &sink);
  // The causes noted by the redirect policy and the sink are looked at before r, so that a refused
  // redirect, a 404 or a full disk is named as such and not as a general transfer failure.
  if (!refused.empty())
    return fail(plain_error(fmt::format(
        "the update download redirected to {}, which is not an https address", refused)));
  if (sink.status() != 0 && sink.status() != 200)
    return fail(plain_error(
        fmt::format("the update download answered with status {}", sink.status())));
  if (sink.write_errno() != 0)
    return fail(plain_error(
        fmt::format("cannot write the downloaded update: {}", std::strerror(sink.write_errno()))));
  if (!r) {
    if (r.error().kind == http::ErrorKind::TooLarge)
      return fail(plain_error("the update file is larger than allowed"));
    if (r.error().kind == http::ErrorKind::Stopped && stopping_)
      return fail(plain_error("the update download was stopped"));
    return fail(transport_error("failed to download the update", r.error()));
  }
  DownloadEvent finished;
  finished.kind = DownloadEvent::Kind::Finished;
  // Finished means that the bytes have arrived, not that the update is good: writing out and
  // verification follow and can still fail. Only the returned result tells.
  on_event(finished);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    // Saved at once, because unlink may overwrite errno.
    const int e = errno;
    ::unlink(path.c_str());
    return plain_error(fmt::format("cannot write the downloaded update: {}", std::strerror(e)));
  }
  if (Status v = verify_release(*key, *sig, hasher.finish()); !v) {
    ::unlink(path.c_str());
    KV_WARN(kTarget, "[app][updater] signature_refused version={}", log::cut(offer.version));
    return v.error();
  }
  KV_INFO(kTarget, "[app][updater] downloaded version={}", log::cut(offer.version));
  return path;
}

// The downloaded file is removed whether or not the install succeeds, so another attempt needs a
// new download.
Status LinuxUpdater::install_now(const std::string& file) {
  Status s = install_release(options_.tree, file, options_.install);
  ::unlink(file.c_str());
  if (s)
    KV_INFO(kTarget, "[app][updater] installed dir={}", log::cut(options_.tree.dir.string()));
  else
    KV_WARN(kTarget, "[app][updater] install_failed error={}", log::cut(s.error().message()));
  return s;
}

}  // namespace kv::updater
