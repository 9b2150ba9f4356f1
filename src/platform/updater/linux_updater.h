// The shell's updater on Linux: the release manifest over HTTPS, the release
// file streamed to a private temporary file and verified against the
// configured public key before anything is unpacked, then installed into the
// running program's tree (install_tree.h). Before the download the offered
// version must be the one the signature's trusted comment names, and above
// the running one, so a server cannot offer an older signed release under a
// new number; and the product, platform and architecture it names must be
// the running program's own, so it cannot offer another platform's or
// product's signed build either. The formats are in the README ("Software
// updates").
//
//   LinuxUpdater updater(LinuxUpdaterOptions::from_settings(plugins["updater"], "0.5.1", tree));
//   services.bind(ports with .updater = &updater);
//
// Transport: HTTPS only, certificates and host names verified, redirects
// followed only to https addresses, the manifest at most 1 MiB. The calls of
// the Updater interface run on the runtime's blocking pool (one at a time per
// kind is what the page does; nothing here relies on it); the *_now forms
// block the calling thread. Destroying the updater stops a download at its
// next chunk and waits for the calls in flight.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/updater/install_tree.h"
#include "platform/updater/release_signature.h"
#include "platform/updater/release_target.h"
#include "platform/updater/updater.h"

namespace kv::http {
class Client;
}

namespace kv::updater {

struct LinuxUpdaterOptions {
  std::string endpoint;         // the manifest's https address
  std::string pubkey;           // base64 of the public-key file
  std::string current_version;  // the running version, a semantic version
  ReleaseTarget target = this_build_target();  // what the running program is
  InstallTree tree;
  std::filesystem::path temp_dir;  // downloads; empty: the system's temporary folder
  std::string ca_file;             // trusted roots instead of the system's (tests)
  std::size_t manifest_limit = 1u << 20;
  std::uint64_t release_limit = 2ull << 30;
  InstallOptions install;

  // The compiled-in "updater" settings ({"endpoints": [url], "pubkey": text}).
  static LinuxUpdaterOptions from_settings(const nlohmann::ordered_json& settings,
                                           std::string current_version, InstallTree tree);
};

class LinuxUpdater final : public Updater {
 public:
  explicit LinuxUpdater(LinuxUpdaterOptions options);
  ~LinuxUpdater() override;

  void check(CheckDone done) override;
  void download(const UpdateOffer& offer, EventFn on_event, DownloadDone done) override;
  void install(const std::string& file, InstallDone done) override;
  void discard(const std::string& file) override;

  Result<std::optional<UpdateOffer>> check_now();
  Result<std::string> download_now(const UpdateOffer& offer, const EventFn& on_event);
  Status install_now(const std::string& file);

  // Ends a download at its next chunk and waits for the calls in flight.
  void stop();

  const InstallTree& tree() const { return options_.tree; }

 private:
  template <class Fn>
  void run_blocking(Fn fn);
  // The version the signature names is the offered one, and above the running
  // one; the product, platform and architecture it names are the running ones.
  Status check_signed_fields(const PublicKey& key, const ReleaseSignature& sig,
                             const std::string& offered) const;

  LinuxUpdaterOptions options_;
  std::unique_ptr<http::Client> client_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int in_flight_ = 0;
};

}  // namespace kv::updater
