/*
 * Carries the figures of a running download to its readers. A repository's record is added to the
 * model's, the percent is recomputed from the sums, and the combined snapshot is stored in the
 * slot and then sent as a JSON event. Slot and event carry the same snapshot, so a reader that
 * missed an event can still fetch the current state.
 */
#include "model/download_progress.h"

#include <algorithm>

#include "base/log.h"

namespace kv::model {

std::string_view download_phase_text(DownloadPhase p) {
  switch (p) {
    case DownloadPhase::Starting:
      return "starting";
    case DownloadPhase::Downloading:
      return "downloading";
    case DownloadPhase::Verifying:
      return "verifying";
    case DownloadPhase::Completed:
      return "completed";
    case DownloadPhase::Failed:
      return "failed";
  }
  return "failed";
}

nlohmann::ordered_json download_progress_json(const DownloadProgress& p) {
  nlohmann::ordered_json j;
  j["model_id"] = p.model_id;
  j["phase"] = std::string(download_phase_text(p.phase));
  j["file_path"] = p.file_path ? nlohmann::ordered_json(*p.file_path) : nlohmann::ordered_json();
  j["downloaded_bytes"] = p.downloaded_bytes;
  j["total_bytes"] = p.total_bytes;
  j["completed_files"] = p.completed_files;
  j["total_files"] = p.total_files;
  j["progress"] = p.progress;
  return j;
}

std::uint8_t progress_percent(std::uint64_t downloaded, std::uint64_t total) {
  const double t = total == 0 ? 1.0 : static_cast<double>(total);
  // 2 of 3 bytes give 66, and 199 of 200 give 99. The cap also keeps the cast within eight bits
  // when more bytes arrive than the total announced.
  const double pct = std::min(99.0, 100.0 * static_cast<double>(downloaded) / t);
  return static_cast<std::uint8_t>(pct);
}

std::optional<DownloadProgress> DownloadProgressSlot::get() const {
  std::lock_guard lock(mu_);
  return last_;
}

void DownloadProgressSlot::set(const DownloadProgress& p) {
  std::lock_guard lock(mu_);
  last_ = p;
}

void publish_download_progress(DownloadProgressSlot& slot, const ipc::AppHandle& app,
                               const DownloadProgress& snapshot) {
  // Stored before the event goes out, so a receiver that reads the slot in response finds this
  // snapshot or a later one. The slot's lock is already released by then.
  slot.set(snapshot);
  if (auto sent = app.emit(kDownloadEvent, download_progress_json(snapshot)); !sent)
    KV_DEBUG("kestrovale_lib::model::progress", "[model][event] download_emit_failed detail={}",
             sent.error());
}

void report_download_progress(const DownloadReporter& reporter, const DownloadProgress& repo) {
  DownloadProgress p;
  p.model_id = reporter.model.model_id;
  p.total_bytes = reporter.model.total_bytes;
  p.total_files = reporter.model.total_files;
  // The repository's counters are running counts, not increments, since the model's record is not
  // changed here: 300 bytes finished plus 50 now give 350.
  p.downloaded_bytes = reporter.model.downloaded_bytes + repo.downloaded_bytes;
  p.completed_files = reporter.model.completed_files + repo.completed_files;
  p.file_path = repo.file_path;
  p.phase = repo.phase == DownloadPhase::Completed ? DownloadPhase::Verifying : repo.phase;
  p.progress = progress_percent(p.downloaded_bytes, p.total_bytes);
  publish_download_progress(*reporter.slot, reporter.app, p);
}

}  // namespace kv::model
