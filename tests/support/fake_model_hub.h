// A fake of both model hubs on one loopback server, for the download tests:
// the mirror's query form (/api/v1/models/<owner>/<repo>/repo?Revision=..&FilePath=..)
// and the hub's resolve form (/<owner>/<repo>/resolve/<revision>/<file>), the
// owner account being the server's random token. Each file's answers are
// scripted per form; every request is recorded (method, path, Range, user agent).
//
//   FakeModelHub hub;
//   hub.add_file("repo", "model.onnx", bytes);
//   hub.script("repo", "model.onnx", HubForm::Mirror, {.cut_after = 4096});
//   RepositorySpec repo = hub.repository("repo");    // URLs that point at the hub
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "transcription_models/catalogue.h"

namespace kv::testing {

// `n` bytes from a generator seeded with `seed`: the same bytes on every run.
std::string random_bytes(std::size_t n, unsigned seed);

enum class HubForm { Mirror, Hub };

struct HubBehaviour {
  bool honour_range = true;                  // false: a Range request gets the whole file (200)
  bool partial_without_range = false;        // 206 with Content-Range even without Range
  int status = 0;                            // answer this status (no body) ...
  int status_times = 0;                      // ... the first `status_times` requests (0: always)
  std::optional<std::size_t> cut_after{};    // close the connection after this many body bytes
  bool stall = false;                        // send the head, then hold the body
  std::size_t bytes_per_second = 0;          // pace the body (0: at once)
  int size_delta = 0;                        // +1: one byte more than the file, -1: one less
  bool wrong_bytes = false;                  // the first byte changed
  std::string content_range{};               // a Content-Range of its own on 206 (empty: none)
};

struct HubRequest {
  HubForm form = HubForm::Mirror;
  std::string repository;
  std::string file;
  std::string range;  // "" when none
  std::string user_agent;
  std::chrono::steady_clock::time_point at;
};

class FakeModelHub {
 public:
  FakeModelHub();
  ~FakeModelHub();

  const std::string& owner() const;
  void add_file(const std::string& repository, const std::string& file, std::string bytes,
                bool pinned = true);
  void script(const std::string& repository, const std::string& file, HubForm form,
              HubBehaviour behaviour);
  // The k-th request of that form from now on gets the k-th behaviour; the last repeats.
  void script_sequence(const std::string& repository, const std::string& file, HubForm form,
                       std::vector<HubBehaviour> behaviours);
  // The bytes served for the file (as added).
  std::string bytes(const std::string& repository, const std::string& file) const;
  // Only the mirror form (as the hidden contextual repository has).
  void without_hub_base(const std::string& repository);

  std::string mirror_url(const std::string& repository, const std::string& file) const;
  std::string hub_base(const std::string& repository) const;
  // The files added so far, pinned to their digests, with URLs on this hub.
  model::RepositorySpec repository(const std::string& repository) const;

  std::vector<HubRequest> requests() const;
  std::size_t request_count() const;
  void release_holds();
  // A URL on a port where nothing listens.
  static std::string dead_url();

 private:
  struct FileEntry {
    std::string bytes;
    bool pinned = true;
    std::vector<HubBehaviour> mirror{HubBehaviour{}}, hub{HubBehaviour{}};
    std::size_t mirror_seen = 0, hub_seen = 0;
  };
  Reply reply(HubForm form, const std::string& repository, const std::string& file,
              const FakeRequest& request);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> order_;  // repository -> files in order
  std::map<std::pair<std::string, std::string>, FileEntry> files_;
  std::map<std::string, bool> no_hub_;
  std::vector<HubRequest> requests_;
  FakeHttpServer server_;
};

}  // namespace kv::testing
