// The harness's updater, answering as the test scripted it (POST /harness/updater):
//   {"check": record | null | {"fail": text}}       the answer of every check from now on
//                                                   (record: version, currentVersion, date, body)
//   {"download": {"contentLength": n | null,        the events of every download: "Started"
//                 "chunks": [sizes], "paceMs": n,   with the length, one "Progress" per chunk
//                 "holdAfter": k,                   (paceMs apart; after k chunks it waits for
//                 "fail": text}}                    {"release": true}), "Finished", then
//                                                   installing returns, or fails with `fail`
//   {"release": true}                               a held download goes on
// Starts with no update offered; a download of 1000 bytes in two chunks that succeeds.
#pragma once

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/services/service_ports.h"

namespace kv::bridge_harness {

class ScriptedUpdater final : public platform::services::Updater {
 public:
  ScriptedUpdater() = default;
  ~ScriptedUpdater() override;

  // Holds and paces end at once; waits for the downloads in flight.
  void stop();

  // False when the request is not a script of the form above.
  bool apply(const nlohmann::json& request);

  void check(CheckDone done) override;
  void download(const platform::services::UpdateOffer& offer, EventFn on_event,
                DownloadDone done) override;
  void install(const std::string& file, InstallDone done) override;
  void discard(const std::string&) override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  nlohmann::json check_ = nullptr;
  nlohmann::json download_ = nlohmann::json::object();
  std::uint64_t releases_ = 0;  // {"release": true} seen so far
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kv::bridge_harness
