// Fetching model files: the downloader's HTTP client, the speed probe and the
// ranking of a repository's sources, and the transfer of one file from one
// source into its partial file with resume, retries and the pinned checks.
//
//   Downloader d(client, {});                              // the service's one client
//   auto order = co_await d.rank_download_sources(repo);   // probes both sources at once
//   auto digest = co_await d.download_file(partial, url, file, repo_progress, reporter);
//
// Transfers run on the HTTP client's own network thread (its curl multi
// handle); the body is written and hashed there as it arrives, never on an
// executor thread. The partial-file reads before a resume run on the blocking
// pool, the pauses between attempts are asynchronous sleeps.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/download_progress.h"
#include "runtime/task.h"
#include "transcription_models/catalogue.h"

namespace kv::http {
class Client;
}

namespace kv::model {

inline constexpr const char* kDownloadTarget = "kestrovale_lib::model::downloader";
inline constexpr const char* kDownloaderUserAgent = "Kestrovale model-downloader";

struct DownloaderOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds read_timeout{30000};  // the longest wait for the next byte
  std::chrono::milliseconds pause_unit{2000};     // the pause after the n-th failure: n units
  std::chrono::milliseconds probe_measure{
      3000};  // a probe measures this long after its first piece
  std::chrono::milliseconds probe_deadline{10000};
  std::chrono::milliseconds progress_interval{200};
  std::uint32_t give_up_after = 5;  // failures in a row without progress
  // A body that brings fewer than `slow_floor` bytes per second over a whole
  // `slow_window` is cut like a broken one, and its slow window counts as no
  // progress: a source that drips a byte now and then (which the read timeout
  // never catches) is given up on like one that sends nothing, and the
  // partial file keeps what came for the next attempt. 1 KiB/s over a minute
  // is far below any link a model download can finish on.
  std::chrono::milliseconds slow_window{60000};
  std::uint64_t slow_floor = 1024;
};

// The client every model download shares: the user agent above, TLS verified,
// proxies from the environment, one connection cache.
std::shared_ptr<http::Client> build_downloader_client();

class Downloader {
 public:
  Downloader(std::shared_ptr<http::Client> client, DownloaderOptions options);

  const DownloaderOptions& options() const { return options_; }

  // Bytes per second of one source; 0 when nothing (or one piece) arrived. Never fails.
  Task<double> probe_source_speed(std::string url, std::uint64_t limit);
  // The source order of the repository (see rank_by_speed), logged; a single
  // source is neither probed nor logged.
  Task<std::vector<std::size_t>> rank_download_sources(RepositorySpec repo);

  // Fetches `file` from `url` into `partial` (resuming what is there) and
  // returns the digest of its bytes: NetworkUnavailable when the source keeps
  // failing without progress, DownloadFailed for a wrong answer or wrong bytes,
  // a converted I/O error otherwise. `repo` is the repository-level record
  // (its downloaded_bytes counts the files finished before this one).
  Task<Result<std::string>> download_file(std::filesystem::path partial, std::string url,
                                          RepoFile file, DownloadProgress repo,
                                          DownloadReporter reporter);

 private:
  std::shared_ptr<http::Client> client_;
  DownloaderOptions options_;
};

// "status=503 Service Unavailable".
std::string status_text(int status);

}  // namespace kv::model
