/*
 * Measures how fast a repository's sources are and transfers one model file into a partial file
 * that outlives broken connections. Both jobs hand the HTTP client a body sink, which gets the
 * response head and then the pieces, and which ends the transfer by returning false. download_file
 * loops over attempts: it rereads the partial file to rebuild offset and digest, lets TransferSink
 * append to it, then uses the sink's verdict to finish, give up, or pause and retry. Between
 * attempts only the file on disk and the failure count carry over, so bytes on disk, offset and
 * running digest must agree.
 */
#include "model/downloader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/log.h"
#include "http/http_client.h"
#include "model/download_sources.h"
#include "model/file_install.h"
#include "model/model_error.h"
#include "model/sha256.h"
#include "runtime/runtime.h"
#include "runtime/strand_race.h"

namespace kv::model {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kResumeBufferBytes = 1024 * 1024;

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Timeouts, rate limits and server errors may pass by themselves and earn another attempt. In a
// transfer, a status that is neither one of these nor 2xx, such as 404, fails at once.
bool retryable_status(int s) { return s == 408 || s == 429 || (s >= 500 && s <= 599); }

// The first byte position of "bytes A-B/T"; none when it does not read.
std::optional<std::uint64_t> content_range_start(std::string_view v) {
  if (v.rfind("bytes ", 0) != 0) return std::nullopt;
  v.remove_prefix(6);
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + (v[i] - '0');
  if (i == 0 || i >= v.size() || v[i] != '-') return std::nullopt;
  return n;
}

// Stops at whichever comes first: `measure` of time after the first piece, or `limit` bytes in
// total. `total` includes the first piece and guards the limit; `measured` leaves it out and is
// what the speed is computed from.
struct ProbeSink final : http::BodySink {
  std::uint64_t limit = 0;
  std::chrono::milliseconds measure{};
  std::uint64_t total = 0;
  std::uint64_t measured = 0;
  std::optional<Clock::time_point> clock;
  std::optional<Clock::time_point> stopped;

  bool on_head(const http::ResponseHead& head) override {
    // The body of an error page must not count as the source's speed. Refused here, the clock
    // stays unset and the probe yields 0.
    return !(head.status >= 400 && head.status <= 599);
  }
  bool on_body(std::string_view chunk) override {
    total += chunk.size();
    const auto now = Clock::now();
    if (!clock) {
      clock = now;  // the first piece starts the clock and is not counted
    } else {
      measured += chunk.size();
      if (now - *clock >= measure) {
        stopped = now;
        return false;
      }
    }
    if (total >= limit) {
      stopped = now;
      return false;
    }
    return true;
  }
};

// The state of one attempt, filled on the client's network thread.
struct TransferSink final : http::BodySink {
  // Go leaves the result to the client's outcome, Retry comes with retry_detail, and Fatal means
  // that `fatal` is set.
  enum class Verdict { Go, Retry, Fatal };

  fs::path partial;
  // These three are borrowed from download_file's own arguments, which live in its coroutine frame
  // until the send is over.
  const RepoFile* file = nullptr;
  const DownloadProgress* repo = nullptr;
  const DownloadReporter* reporter = nullptr;
  std::chrono::milliseconds interval{};
  bool sent_range = false;
  // Both the length of the partial file and the number of bytes hashed into `sha`. The two start
  // from the same resumed state and move together in on_body.
  std::uint64_t offset = 0;
  Sha256 sha;
  int fd = -1;
  Clock::time_point last_report{};
  // The throughput floor: the window under way, its bytes, and the offset at
  // the end of the last window that met the floor.
  std::chrono::milliseconds slow_window{};
  std::uint64_t slow_floor = 0;
  Clock::time_point window_start{};
  std::uint64_t window_bytes = 0;
  std::uint64_t steady_offset = 0;
  bool too_slow = false;
  Verdict verdict = Verdict::Go;
  std::string retry_detail;
  std::optional<CodedError> fatal;

  ~TransferSink() override { close_fd(); }
  void close_fd() {
    // Resetting to -1 makes a repeated call do nothing, as happens when the destructor runs after
    // an explicit close.
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void report() {
    DownloadProgress p = *repo;
    p.phase = DownloadPhase::Downloading;
    // Files finished earlier plus this file's offset, resumed bytes included: 500 before and an
    // offset of 20 report 520. The figure drops back if the source ignores the range and the file
    // starts over.
    p.downloaded_bytes = repo->downloaded_bytes + offset;
    report_download_progress(*reporter, p);
    last_report = Clock::now();
  }

  bool fail(CodedError e) {
    verdict = Verdict::Fatal;
    fatal = std::move(e);
    return false;
  }

  bool on_head(const http::ResponseHead& head) override {
    const int s = head.status;
    if (retryable_status(s)) {
      verdict = Verdict::Retry;
      retry_detail = status_text(s);
      return false;
    }
    if (s < 200 || s > 299) return fail(model_download_failed(status_text(s)));
    if (s == 206 && sent_range) {
      // Bytes placed anywhere but at the offset would go unnoticed for a file
      // without a pinned digest: such an answer is refused.
      auto range = http::find_header(head.headers, "Content-Range");
      auto start = range ? content_range_start(*range) : std::nullopt;
      if (!start || *start != offset)
        return fail(
            model_download_failed("content range does not start at " + std::to_string(offset) +
                                  (range ? ": " + std::string(*range) : std::string(": none"))));
    }
    // There is no O_TRUNC because a resumed file keeps its bytes. O_APPEND puts each write at the
    // current end, which is also right after the truncation below.
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(model_error_from_io(errno, "open " + partial.string()));
    if (sent_range && s != 206) {
      // The source ignored the range and sends the whole file.
      if (::ftruncate(fd, 0) != 0)
        return fail(model_error_from_io(errno, "truncate " + partial.string()));
      // Digest and offset start over with the emptied file; a leftover of either would fail the
      // size or hash check at the end.
      sha.reset();
      offset = 0;
    }
    report();
    window_start = Clock::now();
    window_bytes = 0;
    // Starting at the offset makes a slow first window count as no progress: begun at 1000 and cut
    // at 1050, the attempt still reports 1000.
    steady_offset = offset;
    return true;
  }

  // False when the window just ended below the floor: the transfer is cut.
  bool fast_enough(std::size_t arrived) {
    window_bytes += arrived;
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start);
    // A window is judged only when a piece arrives, so it may have run longer than slow_window;
    // the floor is therefore scaled by the time that really passed. A slow_window of 0 turns the
    // check off.
    if (slow_window.count() <= 0 || elapsed < slow_window) return true;
    // Multiplied out to stay in whole numbers. With 1024 bytes/s over 60000 ms the floor is 61,440
    // bytes: 61,439 gives 61,439,000 < 61,440,000 and the transfer is cut.
    if (window_bytes * 1000 < slow_floor * static_cast<std::uint64_t>(elapsed.count())) {
      too_slow = true;
      verdict = Verdict::Retry;
      retry_detail = fmt::format("transfer too slow: {} bytes in {} ms, below {} bytes/s",
                                 window_bytes, elapsed.count(), slow_floor);
      return false;
    }
    steady_offset = offset;
    window_start = now;
    window_bytes = 0;
    return true;
  }

  bool on_body(std::string_view chunk) override {
    // Checked before writing: with a size of 100 and an offset of 90, ten bytes pass and eleven do
    // not. The partial file is removed so that a later call does not resume from the wrong
    // content.
    if (offset + chunk.size() > file->size) {
      close_fd();
      ::unlink(partial.c_str());
      return fail(model_download_failed("file exceeds pinned size"));
    }
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so it is reported as EIO; going round again might never
      // end.
      if (n <= 0)
        return fail(model_error_from_io(n < 0 ? errno : EIO, "write " + partial.string()));
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    sha.update(chunk.data(), chunk.size());
    offset += chunk.size();
    if (Clock::now() - last_report >= interval) report();
    return fast_enough(chunk.size());
  }
};

struct ResumeState {
  std::uint64_t offset = 0;
  Sha256 sha;
  bool remove = false;
};

// Reads what an earlier attempt left, rebuilding its digest (blocking).
Result<ResumeState> read_partial(const fs::path& partial, std::uint64_t pinned_size) {
  ResumeState r;
  const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No partial file is the normal first attempt: offset 0 and an empty digest.
    if (errno == ENOENT) return r;
    return model_error_from_io(errno, "open " + partial.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return model_error_from_io(err, "stat " + partial.string());
  }
  if (static_cast<std::uint64_t>(st.st_size) >= pinned_size) {
    // A complete-looking partial file is never trusted: it is fetched again.
    ::close(fd);
    // The caller does the removal. Resuming only below the pinned size also means that a range
    // request has at least one byte left to ask for.
    r.remove = true;
    return r;
  }
  std::vector<char> buf(kResumeBufferBytes);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return model_error_from_io(err, "read " + partial.string());
    }
    if (n == 0) break;
    r.sha.update(buf.data(), static_cast<std::size_t>(n));
    // Counts the bytes that were hashed rather than taking st_size, so offset and digest describe
    // the same data.
    r.offset += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return r;
}

}  // namespace

// A code that reason_phrase does not list gets no phrase and no trailing space: 418 gives
// "status=418".
std::string status_text(int status) {
  const char* reason = reason_phrase(status);
  return *reason ? "status=" + std::to_string(status) + " " + reason
                 : "status=" + std::to_string(status);
}

std::shared_ptr<http::Client> build_downloader_client() {
  http::ClientOptions o;
  o.user_agent = kDownloaderUserAgent;
  o.thread_name = "model-download";
  return std::make_shared<http::Client>(std::move(o));
}

Downloader::Downloader(std::shared_ptr<http::Client> client, DownloaderOptions options)
    : client_(std::move(client)), options_(options) {}

Task<double> Downloader::probe_source_speed(std::string url, std::uint64_t limit) {
  // With a limit of 0, `limit - 1` in the range header would wrap around to a huge number.
  if (limit == 0) co_return 0.0;
  ProbeSink sink;
  sink.limit = limit;
  sink.measure = options_.probe_measure;
  http::Request req;
  req.url = std::move(url);
  req.headers.push_back({"Range", "bytes=0-" + std::to_string(limit - 1)});
  req.connect_timeout = options_.connect_timeout;
  req.idle_timeout = options_.read_timeout;
  req.total_timeout = options_.probe_deadline;
  req.redirects = http::follow_redirects(20, http::secure_hops_only());
  (void)co_await client_->send(std::move(req), &sink);
  if (!sink.clock) co_return 0.0;
  // `stopped` is unset when the body ended or broke off by itself, and then the present moment is
  // the end. The minimum of 1 ms keeps the division away from zero; 3,000,000 counted bytes in 3 s
  // give 1,000,000 bytes/s.
  const auto end = sink.stopped.value_or(Clock::now());
  const double secs = std::max(0.001, std::chrono::duration<double>(end - *sink.clock).count());
  co_return static_cast<double>(sink.measured) / secs;
}

Task<std::vector<std::size_t>> Downloader::rank_download_sources(RepositorySpec repo) {
  const RepoFile* reference = ranking_reference_file(repo);
  // An empty order means that the repository offers no file to measure with.
  if (!reference) co_return std::vector<std::size_t>{};
  const auto candidates = download_candidates(repo, *reference);
  std::vector<std::size_t> identity(candidates.size());
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = i;
  // One address named twice is one source: there is nothing to choose between.
  if (distinct_address_count(candidates) < 2) co_return identity;
  const std::uint64_t limit = probe_limit(*reference);
  std::vector<double> speeds;
  if (candidates.size() == 2) {
    using namespace asio::experimental::awaitable_operators;
    auto mirror = probe_source_speed(candidates[0], limit);
    auto hub = probe_source_speed(candidates[1], limit);
    // Nothing runs until the co_await; then both probes run at the same time and the coroutine
    // resumes once both are done. The results come in operand order, so index 0 stays the first
    // candidate.
    auto race = std::move(mirror) && std::move(hub);
    auto both = co_await on_own_strand(std::move(race));
    speeds = {std::get<0>(both), std::get<1>(both)};
  } else {
    // Any other number of candidates is probed one after another, and speeds[i] belongs to
    // candidates[i].
    for (const auto& url : candidates) speeds.push_back(co_await probe_source_speed(url, limit));
  }
  auto order = rank_by_speed(speeds);
  KV_INFO(kDownloadTarget, "{}", sources_log_line(repo.name, order, speeds));
  co_return order;
}

Task<Result<std::string>> Downloader::download_file(fs::path partial, std::string url,
                                                    RepoFile file, DownloadProgress repo,
                                                    DownloadReporter reporter) {
  std::uint32_t failures = 0;
  for (;;) {
    // Read afresh for each attempt, so offset and digest come from what is on disk and not from
    // the previous sink.
    auto read = [partial, size = file.size]() { return read_partial(partial, size); };
    auto resumed = co_await spawn_blocking(std::move(read));
    if (!resumed) co_return resumed.error();
    if (resumed->remove) {
      co_await cleanup_partials(partial);
      resumed->offset = 0;
      resumed->sha.reset();
    }

    TransferSink sink;
    sink.partial = partial;
    sink.file = &file;
    sink.repo = &repo;
    sink.reporter = &reporter;
    sink.interval = options_.progress_interval;
    sink.offset = resumed->offset;
    sink.sha = std::move(resumed->sha);
    // At offset 0 no Range header goes out, and a 200 is then the expected answer rather than a
    // sign of an ignored range.
    sink.sent_range = sink.offset > 0;
    sink.slow_window = options_.slow_window;
    sink.slow_floor = options_.slow_floor;
    const std::uint64_t attempt_start = sink.offset;

    http::Request req;
    req.url = url;
    if (sink.sent_range)
      req.headers.push_back({"Range", "bytes=" + std::to_string(sink.offset) + "-"});
    req.connect_timeout = options_.connect_timeout;
    req.idle_timeout = options_.read_timeout;
    req.redirects = http::follow_redirects(20, http::secure_hops_only());
    auto outcome = co_await client_->send(std::move(req), &sink);

    // The verdict is read before the outcome: a sink that returned false ended the transfer
    // itself, and its reason is the one to report.
    if (sink.verdict == TransferSink::Verdict::Fatal) co_return *sink.fatal;
    std::string detail;
    if (sink.verdict == TransferSink::Verdict::Retry) {
      detail = sink.retry_detail;
    } else if (!outcome) {
      detail = outcome.error().text;
    } else {
      // The body ended: flush it to disk, then check it whole.
      if (sink.fd >= 0 && ::fsync(sink.fd) != 0) {
        const int err = errno;
        co_return model_error_from_io(err, "sync " + partial.string());
      }
      if (sink.fd >= 0 && ::close(sink.fd) != 0) {
        // The descriptor is given up even when close fails; otherwise the destructor would close a
        // number that may already belong to another file.
        sink.fd = -1;
        co_return model_error_from_io(errno, "close " + partial.string());
      }
      sink.fd = -1;
      const std::string digest = sink.sha.hex_digest();
      if (sink.offset == file.size && (!file.sha256 || digest == *file.sha256)) co_return digest;
      // Reached also when the body ended cleanly but short. The file is removed because a resume
      // would build on bytes that may be wrong. An unpinned file is held to its size alone.
      co_await cleanup_partials(partial);
      co_return model_download_failed("size/hash mismatch file=" + file.file_name);
    }
    sink.close_fd();

    // Retryable: a failure after new bytes starts the count again; the bytes
    // of a window below the floor are no progress.
    const std::uint64_t progressed_to = sink.too_slow ? sink.steady_offset : sink.offset;
    if (progressed_to > attempt_start) {
      // One and not zero, as this attempt failed too. With the defaults, failures without progress
      // pause 2, 4, 6 and 8 s, and the fifth in a row gives up with the latest detail.
      failures = 1;
    } else if (++failures >= options_.give_up_after) {
      co_return model_network_unavailable(detail);
    }
    KV_WARN(kDownloadTarget, "[model][download] retry file={} failures={} detail={}",
            file.file_name, failures, log::cut(detail));
    co_await sleep_for(failures * options_.pause_unit);
  }
}

}  // namespace kv::model
