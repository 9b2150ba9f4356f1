/*
 * Decides which source files may be deleted or played. Deleting a record's source and playback
 * both turn the stored path into a real one through resolve_source_path. Deletion then compares
 * canonical paths with the process-wide recordings folder, so nothing is removed until
 * set_recordings_dir has run. Its failures end in the log, whereas playback returns them to the
 * caller.
 */
#include "history/source_audio.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "app/shell_path_service.h"
#include "base/log.h"
#include "base/os_error.h"
#include "dispatcher/app_handle.h"
#include "history/history_error.h"

namespace kv::history {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kestrovale_lib::task::source_audio";

// Set once at start-up and only read afterwards; the value is never freed.
std::atomic<const fs::path*> g_recordings_dir{nullptr};

// Compares whole components, so /data/recordings2/a.wav is not inside /data/recordings, though a
// plain text prefix would match. Both paths must already be canonical, as links and ".." are not
// resolved here.
bool lies_inside(const fs::path& file, const fs::path& dir) {
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

}  // namespace

void set_recordings_dir(const fs::path& app_data_dir) {
  auto* dir = new fs::path(app_data_dir / "recordings");
  const fs::path* expected = nullptr;
  // Succeeds only while the pointer is null. A later caller frees its own copy, so a pointer that
  // readers already hold stays valid.
  if (!g_recordings_dir.compare_exchange_strong(expected, dir)) delete dir;
}

std::optional<fs::path> recordings_dir() {
  const fs::path* dir = g_recordings_dir.load();
  if (!dir) return std::nullopt;
  return *dir;
}

void remove_owned_source_audio(const fs::path& path) {
  const fs::path* owned = g_recordings_dir.load();
  if (!owned) return;
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return;  // gone or unreachable: nothing to delete
  const fs::path file = fs::canonical(path, ec);
  if (!ec) {
    // Links are resolved on both sides, so real locations are compared even when the data folder
    // is itself reached through a link. If either path fails to canonicalise, control falls
    // through to the unowned warning and the file is kept.
    const fs::path dir = fs::canonical(*owned, ec);
    if (!ec && lies_inside(file, dir)) {
      // The checked canonical path is removed, and only ever as one file.
      if (::unlink(file.c_str()) != 0)
        KV_WARN(kTarget, "[task][source] remove_failed error={}", os_error_text(errno));
      return;
    }
  }
  KV_WARN(kTarget, "[task][source] skip_remove_unowned");
  KV_DEBUG(kTarget, "[task][source] skip_remove_unowned path={}", log::cut(path_text(path)));
}

void forget_source_audio(const ipc::AppHandle& app, std::string_view stored_path) {
  auto resolved = resolve_source_path(app, stored_path);
  if (!resolved) {
    KV_WARN(kTarget, "[task][source] forget_failed code={}", resolved.error().code());
    return;
  }
  remove_owned_source_audio(*resolved);
}

std::string unique_file_path(const fs::path& dir, std::string_view stem,
                             std::string_view preferred) {
  fs::path candidate = dir / fs::path(std::string(preferred));
  std::error_code ec;
  (void)fs::status(candidate, ec);
  // An error from status, such as a missing file, counts as a free name. With stem "a" and
  // preferred "a b.wav", the answer is "a b.wav" if free, else "a.wav".
  if (ec) return path_text(candidate);
  return path_text(dir / fs::path(std::string(stem) + ".wav"));
}

Result<fs::path> resolve_source_path(const ipc::AppHandle& app, std::string_view stored_path) {
  auto* paths = app.services().get<app::ShellPathService>();
  if (!paths) return internal_error("unknown path");
  auto data_dir = paths->app_data_dir();
  if (!data_dir) return internal_error(data_dir.error().message());
  // With /data as the folder, "recordings/a.wav" becomes /data/recordings/a.wav, while
  // "/home/u/talk.mp3" stays as it is.
  return *data_dir / fs::path(std::string(stored_path));
}

Task<Result<std::string>> authorize_source_playback(ipc::AppHandle app, std::string task_id,
                                                    std::string stored_path) {
  auto resolved = resolve_source_path(app, stored_path);
  if (!resolved) co_return std::move(resolved).error();
  std::error_code ec;
  // With `ec` passed, nothing is thrown: a missing file, a folder and an unreadable path all give
  // false and end as SourceFileMissing.
  if (!fs::is_regular_file(*resolved, ec)) {
    KV_WARN(kTarget, "[task][source] source_missing task_id={}", log::cut(task_id));
    KV_DEBUG(kTarget, "[task][source] source_missing file_path={}", log::cut(stored_path));
    co_return history_errors::source_file_missing();
  }
  // Not tested for null because resolve_source_path has already returned an error when the service
  // is absent.
  auto* paths = app.services().get<app::ShellPathService>();
  auto admitted = paths->allow_file(*resolved);
  if (!admitted) co_return internal_error(admitted.error().message());
  co_return path_text(*admitted);
}

}  // namespace kv::history
