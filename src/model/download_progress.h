// The snapshots a model download publishes: each replaces the previous one in
// the model service's progress slot, where get_model_download_progress reads
// it, and goes out as "model://download-event".
//
//   DownloadReporter reporter{&slot, app, model_record};
//   repo.phase = DownloadPhase::Verifying; repo.file_path = "model.onnx";
//   report_download_progress(reporter, repo);     // combined with the model's figures
//
// The slot's mutex is held only to copy or replace a snapshot, so any thread
// may read it at any time, also while a download runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcher/app_handle.h"

namespace kv::model {

inline constexpr const char* kDownloadEvent = "model://download-event";

enum class DownloadPhase : std::uint8_t {
  Starting = 0,
  Downloading = 1,
  Verifying = 2,
  Completed = 3,
  Failed = 4,
};
std::string_view download_phase_text(DownloadPhase p);  // "starting", ...

struct DownloadProgress {
  std::string model_id;
  DownloadPhase phase = DownloadPhase::Starting;
  std::optional<std::string> file_path;  // a bare file name
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
  std::uint8_t progress = 0;
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// Keys in the order model_id, phase, file_path, downloaded_bytes, total_bytes,
// completed_files, total_files, progress.
nlohmann::ordered_json download_progress_json(const DownloadProgress& p);

// 100 × downloaded / total in floating point (a total of 0 counts as 1),
// capped at 99 and truncated: every snapshot but the final one.
std::uint8_t progress_percent(std::uint64_t downloaded, std::uint64_t total);

// The last published snapshot; empty until the first publication, never
// emptied again.
class DownloadProgressSlot {
 public:
  std::optional<DownloadProgress> get() const;
  void set(const DownloadProgress& p);

 private:
  mutable std::mutex mu_;
  std::optional<DownloadProgress> last_;
};

// Stores the snapshot, then sends the event; a failed send is logged at Debug
// ("[model][event] download_emit_failed detail=...").
void publish_download_progress(DownloadProgressSlot& slot, const ipc::AppHandle& app,
                               const DownloadProgress& snapshot);

// The figures of one download across its repositories: the model-level record
// holds the model's totals and the counters of the repositories finished.
struct DownloadReporter {
  DownloadProgressSlot* slot = nullptr;
  ipc::AppHandle app;
  DownloadProgress model;
};

// Publishes the repository-level record combined with the model's figures:
// totals from the model, counters added, its file and phase ("completed" goes
// out as "verifying"), the percent rule.
void report_download_progress(const DownloadReporter& reporter, const DownloadProgress& repo);

}  // namespace kv::model
