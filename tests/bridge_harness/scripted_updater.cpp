/*
 * Plays an update from JSON scripts the test stores with apply(): check() answers from one script
 * on the caller's thread, download() copies the other and plays its events on a worker thread.
 * Holds and pauses wait on one condition variable, which a release or stop() notifies. The
 * destructor runs stop() too, which joins the workers, so download callbacks must stay callable
 * until it returns.
 */
#include "scripted_updater.h"

#include <chrono>

namespace kv::bridge_harness {
using nlohmann::json;
namespace ps = platform::services;

ScriptedUpdater::~ScriptedUpdater() { stop(); }

void ScriptedUpdater::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
    // Taken out here and joined without the lock, because a waiting worker needs mu_ to wake up.
    // closing_ only cuts waits short: the remaining events and done still run before join returns.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

bool ScriptedUpdater::apply(const json& request) {
  if (!request.is_object()) return false;
  std::lock_guard lock(mu_);
  if (auto it = request.find("check"); it != request.end()) {
    if (!it->is_null() && !it->is_object()) return false;
    // Insists on a string version so that check() can read it without a test; "fail" needs none,
    // as it wins there.
    if (it->is_object() && !it->contains("fail") && !(it->contains("version") && (*it)["version"].is_string()))
      return false;
    check_ = *it;
  }
  if (auto it = request.find("download"); it != request.end()) {
    if (!it->is_object()) return false;
    download_ = *it;
  }
  if (request.value("release", false)) {
    ++releases_;
    cv_.notify_all();
  }
  return true;
}

void ScriptedUpdater::check(CheckDone done) {
  json c;
  {
    std::lock_guard lock(mu_);
    c = check_;
  }
  if (c.is_null()) return done(std::optional<ps::UpdateOffer>{});
  if (c.contains("fail")) return done(plain_error(c["fail"].is_string() ? c["fail"].get<std::string>() : ""));
  ps::UpdateOffer offer;
  offer.current_version = c.value("currentVersion", "0.5.1");
  offer.version = c["version"].get<std::string>();
  if (c.contains("date") && c["date"].is_string()) offer.date = c["date"].get<std::string>();
  if (c.contains("body") && c["body"].is_string()) offer.body = c["body"].get<std::string>();
  offer.raw_json = json{{"version", offer.version}}.dump();
  offer.url = "https://updates.invalid/release.tar.zst";
  done(std::optional<ps::UpdateOffer>(std::move(offer)));
}

void ScriptedUpdater::download(const ps::UpdateOffer&, EventFn on_event, DownloadDone done) {
  std::lock_guard lock(mu_);
  const json script = download_;
  // Only a later release ends the hold: started at count 2, the worker waits for 3. One release
  // frees every download already started.
  const std::uint64_t released = releases_;
  workers_.emplace_back([this, script, released, on_event = std::move(on_event),
                         done = std::move(done)] {
    std::vector<std::uint64_t> chunks = {500, 500};
    if (auto it = script.find("chunks"); it != script.end() && it->is_array()) {
      chunks.clear();
      for (const json& c : *it)
        if (c.is_number_unsigned()) chunks.push_back(c.get<std::uint64_t>());
    }
    ps::DownloadEvent started;
    started.kind = ps::DownloadEvent::Kind::Started;
    // Left out, the length is 1000, the sum of the two default chunks.
    if (!script.contains("contentLength")) {
      started.content_length = 1000;
    } else if (script["contentLength"].is_number_unsigned()) {
      started.content_length = script["contentLength"].get<std::uint64_t>();
    }
    const auto pace = std::chrono::milliseconds(script.value("paceMs", 0));
    const long hold_after = script.value("holdAfter", -1L);
    on_event(started);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // With the two default chunks, holdAfter 0 holds before the first, 1 between them, and -1 or
      // 2 matches no index.
      if (static_cast<long>(i) == hold_after) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closing_ || releases_ > released; });
      }
      if (pace.count() > 0) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, pace, [&] { return closing_; });
      }
      ps::DownloadEvent progress;
      progress.kind = ps::DownloadEvent::Kind::Progress;
      progress.chunk_length = chunks[i];
      on_event(progress);
    }
    ps::DownloadEvent finished;
    finished.kind = ps::DownloadEvent::Kind::Finished;
    on_event(finished);
    // A scripted failure arrives through done, after all chunks and the Finished event.
    if (script.contains("fail"))
      return done(plain_error(script["fail"].is_string() ? script["fail"].get<std::string>() : ""));
    done(std::string("scripted-release"));
  });
}

void ScriptedUpdater::install(const std::string&, InstallDone done) { done(Status{}); }

}  // namespace kv::bridge_harness
