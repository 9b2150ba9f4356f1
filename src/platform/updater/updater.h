// The updater as the page's updater service calls it: check the release
// manifest, download and verify a release file, install or discard it. The
// Linux form is linux_updater.h; tests drive the service with scripted ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace kv::updater {

// A release the update endpoint offers that is newer than the running version.
struct UpdateOffer {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // the manifest's pub_date
  std::optional<std::string> body;  // its notes
  std::string raw_json;             // the manifest as read, as JSON text
  std::string url;                  // this platform's release file
  std::string signature;
};

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: none when the server sends none
  std::uint64_t chunk_length = 0;               // Progress
};

// The shell's updater. Each call answers once through its `done`, from any
// thread; a download's events come in order, all before its `done`. Failure
// texts are shown to the user as they are.
class Updater {
 public:
  virtual ~Updater() = default;
  using CheckDone = std::function<void(Result<std::optional<UpdateOffer>>)>;
  using EventFn = std::function<void(const DownloadEvent&)>;
  using DownloadDone = std::function<void(Result<std::string>)>;
  using InstallDone = std::function<void(Status)>;

  // Reads the release manifest; none when nothing newer is offered for this platform.
  virtual void check(CheckDone done) = 0;
  // Downloads the offer's file and verifies its signature; answers the path of
  // the verified file, which the caller installs or discards.
  virtual void download(const UpdateOffer& offer, EventFn on_event, DownloadDone done) = 0;
  // Puts a verified file's version in place (not yet running); the file is used up.
  virtual void install(const std::string& file, InstallDone done) = 0;
  virtual void discard(const std::string& file) = 0;
};

}  // namespace kv::updater
