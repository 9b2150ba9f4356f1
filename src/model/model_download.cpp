/*
 * Brings the files of one model into place and reports progress on the way. download_model takes
 * the operation lock and calls run_download, which resolves the required repositories, totals
 * their files and hands them one by one to download_model_files. That function checks each file,
 * and for a bad or absent one fills a partial file from the shipped models or a network source
 * before finalizing it under the repository lock. Progress has two layers: the reporter carries
 * the model's totals and finished repositories, while a second record counts within the current
 * repository. The first error ends the run.
 */
#include "model/model_download.h"

#include <sys/stat.h>

#include "analytics/events.h"
#include "base/log.h"
#include "base/os_error.h"
#include "model/download_sources.h"
#include "model/downloader.h"
#include "model/file_install.h"
#include "model/model_commands.h"
#include "model/model_error.h"
#include "model/model_events.h"
#include "model/validation.h"
#include "runtime/runtime.h"

namespace kv::model {
namespace fs = std::filesystem;
namespace {

// Creates the folder and its parents on the blocking pool.
Task<Status> create_folders(fs::path dir) {
  // The job owns a copy of the path, since it runs on another thread. Existing folders are no
  // error to create_directories.
  auto job = [dir]() -> Status {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return model_error_from_io(ec, "create " + dir.string());
    return {};
  };
  try {
    co_return co_await spawn_blocking(std::move(job));
  } catch (...) {
  }
  // Reached only when the pool or the job threw; EIO has no case of its own in the error mapping,
  // so it becomes OperationFailed.
  co_return model_error_from_io(EIO, "background task failed");
}

// stat follows links, so a link to a regular file counts. Any failure, a missing file included,
// gives false and sends the caller to the network sources.
bool names_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Task<Status> run_download(const std::string& model_id, bool repair, const ipc::AppHandle& app,
                          ModelService& state) {
  auto model = state.catalogue().find_model_spec(model_id);
  if (!model) co_return model.error();
  if (model_id == kHiddenContextualModel) co_return model_unavailable();
  const ModelSettings settings = co_await state.settings()->read_model_settings();
  // All repositories are resolved before the first snapshot, so a name missing from the catalogue
  // fails without publishing any progress.
  std::vector<RepositorySpec> repos;
  for (const auto& name : Catalogue::required_repositories(*model)) {
    auto repo = state.catalogue().find_repository(name);
    if (!repo) co_return repo.error();
    repos.push_back(std::move(*repo));
  }
  DownloadReporter reporter{&state.download_progress(), app, {}};
  // A reference into the reporter: each change to record is carried by the copy of the reporter
  // that the next download_model_files call receives.
  DownloadProgress& record = reporter.model;
  record.model_id = model_id;
  record.phase = DownloadPhase::Starting;
  for (const auto& r : repos) {
    for (const auto& f : r.files) {
      ++record.total_files;
      record.total_bytes += f.size;
    }
  }
  publish_download_progress(*reporter.slot, app, record);

  for (const auto& repo : repos) {
    Status done = co_await download_model_files(reporter, settings.model_root, repo.name,
                                                state.shipped_models_dir(), repair, state);
    if (!done) {
      // Starts from the last published snapshot, not from record, which knows nothing of the
      // progress inside the failed repository; record serves only if the slot is empty.
      DownloadProgress failed = reporter.slot->get().value_or(record);
      failed.phase = DownloadPhase::Failed;
      publish_download_progress(*reporter.slot, app, failed);
      co_return done;
    }
    // Counts the finished repository before the next one starts. With repositories of 3 and 2
    // files, total_files is 5 and completed_files goes 0, 3, 5.
    for (const auto& f : repo.files) {
      ++record.completed_files;
      record.downloaded_bytes += f.size;
    }
  }
  record.phase = DownloadPhase::Completed;
  record.file_path.reset();
  record.progress = 100;
  publish_download_progress(*reporter.slot, app, record);
  co_return Status{};
}

}  // namespace

Task<Status> download_model_files(DownloadReporter reporter, fs::path model_root,
                                  std::string repository, std::optional<fs::path> shipped_models,
                                  bool repair, ModelService& state) {
  auto repo = state.catalogue().find_repository(repository);
  if (!repo) co_return repo.error();
  const fs::path dir = model_root / repo->name;
  std::optional<fs::path> shipped_dir;
  if (shipped_models) shipped_dir = *shipped_models / repo->name;
  if (Status made = co_await create_folders(dir); !made) co_return made;

  // Starts at zero for each repository and counts this one alone; the reporter holds what earlier
  // repositories added.
  DownloadProgress rec;
  rec.phase = DownloadPhase::Starting;
  report_download_progress(reporter, rec);

  // Ranked at most once per repository, and only when a file is neither valid nor shipped, so a
  // repository that is complete on disk ranks no sources.
  std::optional<std::vector<std::size_t>> order;
  for (const auto& file : repo->files) {
    rec.file_path = file.file_name;
    rec.phase = DownloadPhase::Verifying;
    report_download_progress(reporter, rec);

    // The permit moves into the check, so this loop does not keep the repository lock through a
    // long download; it is taken afresh for finalizing.
    auto permit = co_await state.repository_lock()->lock();
    auto valid = co_await verify_file_task(dir, file, repair, std::move(permit));
    if (!valid) co_return valid.error();
    const fs::path final_path = dir / file.file_name;
    const fs::path partial = partial_path_of(final_path);
    if (*valid) {
      co_await cleanup_partials(partial);
    } else {
      // A file name may hold a subfolder: "a/b.bin" needs dir/a, which the creation of dir above
      // did not make.
      if (Status made = co_await create_folders(final_path.parent_path()); !made) co_return made;
      std::string digest;
      if (shipped_dir && names_regular_file(*shipped_dir / file.file_name)) {
        auto install = [source = *shipped_dir / file.file_name, partial, file]() {
          return install_bundled_file(source, partial, file);
        };
        auto installed = co_await spawn_blocking(std::move(install));
        // A shipped file that fails to install ends the run with its error; the network sources
        // are for files that are not shipped.
        if (!installed) co_return installed.error();
        digest = std::move(*installed);
      } else {
        if (!order) order = co_await state.downloader().rank_download_sources(*repo);
        const auto sources = ordered_sources(download_candidates(*repo, file), *order);
        // Remains empty only when there was no source to try, which is what selects between the
        // two errors after the loop.
        std::optional<CodedError> last;
        bool fetched = false;
        for (const auto& url : sources) {
          auto got = co_await state.downloader().download_file(partial, url, file, rec, reporter);
          if (got) {
            digest = std::move(*got);
            fetched = true;
            break;
          }
          // Only these two codes move on to the next source. Others, such as a full disk or a
          // denied folder, would meet the next source as well, so they end the run at once.
          if (!got.error().is(codes::kDownloadFailed) &&
              !got.error().is(codes::kNetworkUnavailable))
            co_return got.error();
          KV_WARN(kDownloadTarget, "[model][download] source_failed file={}", file.file_name);
          last = got.error();
        }
        if (!fetched) {
          // The last source's own error; the fallback is made (and logged) only without one.
          if (last) co_return std::move(*last);
          co_return model_download_failed("no source for " + file.file_name);
        }
      }
      auto finalize_permit = co_await state.repository_lock()->lock();
      Status finished = co_await finalize_download(dir, partial, final_path, file, digest,
                                                   std::move(finalize_permit));
      if (!finished) co_return finished;
    }
    // Files found valid count too, so the sums reach the repository's totals without a transfer. A
    // valid file of 100 bytes and a fetched one of 300 give 100, then 400.
    ++rec.completed_files;
    rec.downloaded_bytes += file.size;
    report_download_progress(reporter, rec);
  }
  rec.phase = DownloadPhase::Completed;
  rec.progress = 100;
  report_download_progress(reporter, rec);
  co_return Status{};
}

namespace {
// Through the analytics service of the application handle (nothing when none).
void track(const ipc::AppHandle& app, const analytics::AnalyticsEvent& event) {
  if (auto* a = app.services().get<analytics::Analytics>())
    analytics::track_analytics_event(*a, event);
}
}  // namespace

Task<Status> download_model(std::string model_id, bool repair, ipc::AppHandle app,
                            ModelService& state) {
  KV_INFO(kCommandTarget, "[model][command] download_model id={}", log::cut(model_id));
  track(app, analytics::ModelDownloadStart{});
  // Kept outside the block so that the events below are sent after the lock is released. The state
  // event also follows a failure, since some files may have been put in place before it.
  Status outcome;
  {
    auto operation = co_await state.operation_lock().lock();
    outcome = co_await run_download(model_id, repair, app, state);
  }
  emit_model_state_changed(app);
  if (outcome) {
    track(app, analytics::ModelDownloadDone{});
  } else {
    track(app, analytics::ModelDownloadFail{outcome.error().code()});
  }
  co_return outcome;
}

// Nothing here clears the slot, so after a run its Completed or Failed snapshot is still returned
// until another is published.
nlohmann::ordered_json get_model_download_progress(ModelService& state) {
  auto last = state.download_progress().get();
  if (!last) return nullptr;
  return download_progress_json(*last);
}

}  // namespace kv::model
