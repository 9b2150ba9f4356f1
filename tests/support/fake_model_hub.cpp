/*
 * Serves files held in memory through two URL forms on one loopback server and answers each
 * request as a test has scripted. add_file() registers the routes, and their handlers end in
 * reply(), which records the request, picks the behaviour due for that file and form, and turns it
 * into a Reply of status, headers and body steps. repository() describes the same files for the
 * client under test, with sizes and digests taken from the stored bytes and not from the scripted
 * answers. Handlers run on server threads, so the files, scripts, counters and records are guarded
 * by mu_.
 */
#include "support/fake_model_hub.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "model/sha256.h"

namespace kv::testing {
namespace {

constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// The first byte and the last (inclusive) of "bytes=A-" or "bytes=A-B".
std::optional<std::pair<std::size_t, std::optional<std::size_t>>> parse_range(
    const std::string& v) {
  // "bytes=100-199" has its dash at 9 and gives 100 and 199; "bytes=100-" gives 100 and no end. A
  // suffix form such as "bytes=-5" has its dash at 6 and yields nullopt, which reply() treats like
  // a request without Range.
  if (v.rfind("bytes=", 0) != 0) return std::nullopt;
  std::size_t dash = v.find('-', 6);
  if (dash == std::string::npos || dash == 6) return std::nullopt;
  std::size_t a = std::stoull(v.substr(6, dash - 6));
  std::optional<std::size_t> b;
  if (dash + 1 < v.size()) b = std::stoull(v.substr(dash + 1));
  return std::make_pair(a, b);
}

// Returns the raw text after the first "key=" up to the next '&' or the end, without
// percent-decoding, so file names have to be ones that need no escaping. For
// "/repo?Revision=01&FilePath=a.onnx" and "FilePath" it gives "a.onnx".
std::string query_value(const std::string& target, const std::string& key) {
  const std::string needle = key + "=";
  auto at = target.find(needle);
  if (at == std::string::npos) return {};
  auto end = target.find('&', at);
  return target.substr(at + needle.size(),
                       end == std::string::npos ? std::string::npos : end - at - needle.size());
}

}  // namespace

// The standard fixes the output sequence of mt19937 for a given seed; each byte keeps the low 8
// bits of one draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// With Token::None the server takes paths from the root, as both URL forms need; the random token
// then serves as the owner segment of each URL.
FakeModelHub::FakeModelHub()
    : server_(FakeServerOptions{.token = FakeServerOptions::Token::None}) {}
// Stopping joins the server's threads while the members are still alive, because the route
// handlers capture this and use mu_ and files_.
FakeModelHub::~FakeModelHub() { server_.stop(); }

const std::string& FakeModelHub::owner() const { return server_.token(); }

void FakeModelHub::add_file(const std::string& repository, const std::string& file,
                            std::string bytes, bool pinned) {
  {
    std::lock_guard lock(mu_);
    // Only bytes and pinned are overwritten, so behaviours scripted before add_file() and the
    // request counters survive adding the file again.
    auto& entry = files_[{repository, file}];
    entry.bytes = std::move(bytes);
    entry.pinned = pinned;
    auto& order = order_[repository];
    // Adding a file twice keeps its first position and lists it once in repository().
    if (std::find(order.begin(), order.end(), file) == order.end()) order.push_back(file);
  }
  // The mirror form names its file in the query, which is no part of a route, so one route serves
  // the whole repository. Each further file registers an equivalent handler over the last.
  server_.on("GET", "/api/v1/models/" + owner() + "/" + repository + "/repo",
             [this, repository](const FakeRequest& r) {
               return reply(HubForm::Mirror, repository, query_value(r.target, "FilePath"), r);
             });
  server_.on("GET", "/" + owner() + "/" + repository + "/resolve/" + kRevision + "/" + file,
             [this, repository, file](const FakeRequest& r) {
               return reply(HubForm::Hub, repository, file, r);
             });
}

void FakeModelHub::script(const std::string& repository, const std::string& file, HubForm form,
                          HubBehaviour behaviour) {
  script_sequence(repository, file, form, {behaviour});
}

// Setting the counter to 0 makes the next request of this form the first of the new list. The list
// needs at least one behaviour, because reply() indexes up to size() - 1.
void FakeModelHub::script_sequence(const std::string& repository, const std::string& file,
                                   HubForm form, std::vector<HubBehaviour> behaviours) {
  std::lock_guard lock(mu_);
  auto& entry = files_[{repository, file}];
  (form == HubForm::Mirror ? entry.mirror : entry.hub) = std::move(behaviours);
  (form == HubForm::Mirror ? entry.mirror_seen : entry.hub_seen) = 0;
}

std::string FakeModelHub::bytes(const std::string& repository, const std::string& file) const {
  std::lock_guard lock(mu_);
  auto it = files_.find({repository, file});
  return it == files_.end() ? std::string() : it->second.bytes;
}

void FakeModelHub::without_hub_base(const std::string& repository) {
  std::lock_guard lock(mu_);
  no_hub_[repository] = true;
}

std::string FakeModelHub::mirror_url(const std::string& repository, const std::string& file) const {
  return server_.origin() + "/api/v1/models/" + owner() + "/" + repository +
         "/repo?Revision=" + kRevision + "&FilePath=" + file;
}

std::string FakeModelHub::hub_base(const std::string& repository) const {
  return server_.origin() + "/" + owner() + "/" + repository + "/resolve/" + kRevision;
}

model::RepositorySpec FakeModelHub::repository(const std::string& repository) const {
  // mu_ is not recursive and stays locked throughout, so hub_base() and mirror_url(), called
  // below, must not lock it.
  std::lock_guard lock(mu_);
  model::RepositorySpec result;
  result.name = repository;
  if (!no_hub_.count(repository)) result.hub_base = hub_base(repository);
  auto it = order_.find(repository);
  if (it == order_.end()) return result;
  for (const auto& name : it->second) {
    // at() finds each name because add_file() fills files_ and order_ under the same lock.
    const auto& entry = files_.at({repository, name});
    model::RepoFile f;
    f.file_name = name;
    f.mirror_url = mirror_url(repository, name);
    // The true size, whatever size_delta is scripted: this is how a test gives the client an
    // answer that disagrees with the catalogue.
    f.size = entry.bytes.size();
    if (entry.pinned) {
      model::Sha256 h;
      h.update(entry.bytes.data(), entry.bytes.size());
      f.sha256 = h.hex_digest();
    }
    result.files.push_back(std::move(f));
  }
  return result;
}

Reply FakeModelHub::reply(HubForm form, const std::string& repository, const std::string& file,
                          const FakeRequest& request) {
  std::lock_guard lock(mu_);
  // Recorded before the lookup, so a request answered with 404 counts too.
  requests_.push_back(
      {form, repository, file, request.header("Range"), request.header("User-Agent"), request.at});
  auto it = files_.find({repository, file});
  if (it == files_.end()) return Reply::status_only(404);
  FileEntry& entry = it->second;
  const auto& list = form == HubForm::Mirror ? entry.mirror : entry.hub;
  std::size_t& seen = form == HubForm::Mirror ? entry.mirror_seen : entry.hub_seen;
  // Past the end of the list the last behaviour repeats: with two behaviours, requests 1, 2 and 3
  // get entries 0, 1 and 1.
  const HubBehaviour b = list[std::min(seen, list.size() - 1)];
  ++seen;
  // seen already includes this request. With status 503 and status_times 2, requests 1 and 2 get
  // 503 and the third gets the file. The count runs over all requests of this form since the
  // script was set, not over those of one behaviour.
  if (b.status != 0 && (b.status_times == 0 || seen <= static_cast<std::size_t>(b.status_times)))
    return Reply::status_only(b.status);

  std::string bytes = entry.bytes;
  // The XOR with a nonzero value always changes the byte. It happens before the range is cut out,
  // so a range starting past byte 0 carries unchanged bytes.
  if (b.wrong_bytes && !bytes.empty()) bytes[0] = static_cast<char>(bytes[0] ^ 0x5a);
  if (b.size_delta > 0) bytes += 'x';
  if (b.size_delta < 0 && !bytes.empty()) bytes.pop_back();

  Reply r;
  r.status = 200;
  std::size_t start = 0;
  const std::string range = request.header("Range");
  auto parsed = range.empty() ? std::nullopt : parse_range(range);
  if (parsed && b.honour_range) {
    start = parsed->first;
    if (start >= bytes.size()) return Reply::status_only(416);
    // The end is inclusive and clamped to the last byte. For 10 bytes, both "bytes=4-" and
    // "bytes=4-99" give last = 9, a body of 6 bytes and "bytes 4-9/10".
    std::size_t last = std::min(parsed->second.value_or(bytes.size() - 1), bytes.size() - 1);
    bytes = bytes.substr(start, last - start + 1);
    r.status = 206;
    r.header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" +
                                  std::to_string(entry.bytes.size()));
  } else if (b.partial_without_range) {
    r.status = 206;
    r.header("Content-Range",
             "bytes 0-" + std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()));
  }
  if (!b.content_range.empty() && r.status == 206) {
    // The computed header goes first, so the scripted one is the only Content-Range in the answer.
    r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                   [](const auto& h) { return h.first == "Content-Range"; }),
                    r.headers.end());
    r.header("Content-Range", b.content_range);
  }
  // The full length is announced even when cut_after sends less: of 10000 bytes with cut_after
  // 4096, the client is promised 10000, gets 4096 and then sees the connection close.
  r.content_length = bytes.size();
  const std::size_t limit = b.cut_after ? std::min(*b.cut_after, bytes.size()) : bytes.size();
  if (limit > 0 && b.bytes_per_second > 0)
    r.steps.push_back(paced(bytes.substr(0, limit), b.bytes_per_second));
  else if (limit > 0)
    r.steps.push_back(write(bytes.substr(0, limit)));
  // The hold follows the bytes already written and precedes the close, so with both set the
  // connection drops only once the hold has ended.
  if (b.stall) r.steps.push_back(hold());
  if (b.cut_after) r.steps.push_back(close());
  // Without a hold or a close, the steps are empty only when there are no bytes to send.
  if (r.steps.empty()) r.body = bytes;
  return r;
}

std::vector<HubRequest> FakeModelHub::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeModelHub::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeModelHub::release_holds() { server_.release_holds(); }

std::string FakeModelHub::dead_url() {
  // Bind a port, then close it: nothing listens there afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so the kernel picks a free port, which getsockname() reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + "/dead/file";
}

}  // namespace kv::testing
