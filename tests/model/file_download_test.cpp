/*
 * Exercises file downloads, their finishing step and the ranking of sources against a fake hub on
 * loopback. The Transfer fixture owns the hub, one partial-file path, one progress slot and the
 * HTTP client, and its fetch() runs a single download to the end on the fixture's runtime. A test
 * scripts the hub's answers first, starts a log capture, then fetches, and finally compares the
 * result with the requests the hub recorded, the bytes left in the partial file and the captured
 * log lines. The partial file outlives a call to fetch(), so a second fetch in the same test
 * resumes from what the first one left.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "http/http_client.h"
#include "model/downloader.h"
#include "model/file_install.h"
#include "model/validation.h"
#include "runtime/runtime.h"
#include "support/fake_model_hub.h"
#include "support/temp_dir.h"

namespace kv::model {
namespace {
namespace fs = std::filesystem;
using testing::FakeModelHub;
using testing::HubBehaviour;
using testing::HubForm;
using testing::random_bytes;
using testing::read_file;
using testing::write_file;

// Proxies would send loopback requests elsewhere.
struct NoProxy {
  // The work is done in the constructor so that having a NoProxy member is enough. The variables
  // are changed for the whole process and are not put back afterwards.
  NoProxy() {
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    ::setenv("no_proxy", "127.0.0.1", 1);
  }
};

struct Transfer : ::testing::Test {
  // Members are initialised in the order they are declared, so the environment is changed before
  // build_downloader_client() runs for the last member. Moving this below client would build the
  // client while the proxy variables are still set.
  NoProxy no_proxy;
  Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 2}};
  std::unique_ptr<FakeModelHub> hub_ = std::make_unique<FakeModelHub>();
  // Bound to the object that hub_ owns, so hub_ has to stay declared above it and must not be
  // reset while a test runs.
  FakeModelHub& hub = *hub_;
  testing::TempDir tmp{"kv-download"};
  // Built from tmp and therefore declared after it. The fetches made through fetch() share this
  // one path, whichever repository they name.
  fs::path partial = tmp.path() / "file.bin.download";
  std::string bytes = random_bytes(3000, 1);
  DownloadProgressSlot slot;
  ipc::AppHandle app;
  std::shared_ptr<http::Client> client = build_downloader_client();

  // The body runs after the members are initialised, so hub and bytes are ready. The added file
  // becomes files[0] of "repo", which is the entry fetch() picks.
  Transfer() { hub.add_file("repo", "file.bin", bytes); }
  // Shortens the waits: with the default pause unit one failure costs 2 s, and a case with four
  // retries would take many seconds. Options not set here keep their defaults.
  static DownloaderOptions fast() {
    DownloaderOptions o;
    o.pause_unit = std::chrono::milliseconds(5);
    o.probe_measure = std::chrono::milliseconds(500);
    o.probe_deadline = std::chrono::milliseconds(5000);
    return o;
  }
  // Blocks until the download has ended and returns its result. The repository must already hold
  // "file.bin" as its first file, because the expected size and hash come from files[0] while the
  // URL names "file.bin". Only the mirror's URL is used, so scripts for the other source have no
  // effect here. Progress goes to the fixture's slot, which can be read after the call.
  Result<std::string> fetch(DownloaderOptions o = fast(), const std::string& repo = "repo") {
    Downloader d(client, o);
    RepoFile file = hub.repository(repo).files[0];
    DownloadReporter reporter{&slot, app, {}};
    reporter.model.model_id = "m";
    reporter.model.total_bytes = file.size;
    reporter.model.total_files = 1;
    const std::string url = hub.mirror_url(repo, "file.bin");
    return rt.block_on(d.download_file(partial, url, file, DownloadProgress{}, reporter));
  }
  // The hub records requests across repositories, so this keeps those of one repository in the
  // order the hub lists them.
  std::vector<testing::HubRequest> requests_of(const std::string& repo) const {
    std::vector<testing::HubRequest> out;
    for (const auto& r : hub.requests())
      if (r.repository == repo) out.push_back(r);
    return out;
  }
};

// One row of the table in EdgeCases: the state before the download, the answers of the mirror, and
// what must be seen afterwards.
struct EdgeCase {
  const char* name;
  // Runs after the old partial file is removed and just before the fetch, so what it writes is
  // what the downloader finds on disk.
  std::function<void(Transfer&)> arrange;
  // One behaviour per request, in order. The expected values count on the last one being repeated
  // when the list runs out: a single 503 entry answers all five requests of its row.
  std::vector<HubBehaviour> mirror;
  const char* code;                          // "" for success
  const char* detail;                        // the log line's detail, "" when not checked
  // An empty string stands for a request without a Range. The length of the list also fixes the
  // number of requests.
  std::vector<std::string> ranges;           // the Range of each request
  std::optional<std::size_t> partial_after;  // size of the partial file afterwards; none: absent
  // In the rows that give up there is one entry fewer than there are failures in the final run,
  // since the fifth failure in a row ends the download without a retry line.
  std::vector<std::string> retries;          // the failures=N of each retry line
};

TEST_F(Transfer, EdgeCases) {
  const std::string b = bytes;
  // In the 600-byte row, the whole answer replaces the 1000 bytes on disk with 600. That is less
  // than before, so it counts as failure 1, and the next four requests ask for bytes=600- and gain
  // nothing. In the last row, three 503 answers count 1, 2, 3. The fourth request brings 500 bytes
  // and then breaks, so its failure counts as 1 again. Four more 503 answers count 2, 3, 4 and the
  // final 5, which makes eight requests and seven retry lines.
  const EdgeCase cases[] = {
      {"no partial file", [](Transfer&) {}, {{}}, "", "", {""}, 3000, {}},
      {"an empty partial file",
       [](Transfer& t) { write_file(t.partial, ""); },
       {{}},
       "",
       "",
       {""},
       3000,
       {}},
      {"a partial file of the pinned size is fetched again",
       [b](Transfer& t) { write_file(t.partial, b); },
       {{}},
       "",
       "",
       {""},
       3000,
       {}},
      {"100 bytes resumed with 206",
       [b](Transfer& t) { write_file(t.partial, b.substr(0, 100)); },
       {{}},
       "",
       "",
       {"bytes=100-"},
       3000,
       {}},
      {"100 bytes and a source that ignores the range",
       [b](Transfer& t) { write_file(t.partial, b.substr(0, 100)); },
       {{.honour_range = false}},
       "",
       "",
       {"bytes=100-"},
       3000,
       {}},
      {"206 without a range is accepted",
       [](Transfer&) {},
       {{.partial_without_range = true}},
       "",
       "",
       {""},
       3000,
       {}},
      {"1000 bytes, a whole answer cut after 600: no progress",
       [b](Transfer& t) { write_file(t.partial, b.substr(0, 1000)); },
       {{.honour_range = false, .cut_after = 600}},
       "411008",
       "",
       {"bytes=1000-", "bytes=600-", "bytes=600-", "bytes=600-", "bytes=600-"},
       600,
       {"1", "2", "3", "4"}},
      {"416",
       [b](Transfer& t) { write_file(t.partial, b.substr(0, 100)); },
       {{.status = 416}},
       "411005",
       "status=416 Range Not Satisfiable",
       {"bytes=100-"},
       100,
       {}},
      {"one byte over the pinned size",
       [](Transfer&) {},
       {{.size_delta = 1}},
       "411005",
       "file exceeds pinned size",
       {""},
       std::nullopt,
       {}},
      {"one byte short",
       [](Transfer&) {},
       {{.size_delta = -1}},
       "411005",
       "size/hash mismatch file=file.bin",
       {""},
       std::nullopt,
       {}},
      {"wrong bytes",
       [](Transfer&) {},
       {{.wrong_bytes = true}},
       "411005",
       "size/hash mismatch file=file.bin",
       {""},
       std::nullopt,
       {}},
      {"a Content-Range that does not start at the offset",
       [b](Transfer& t) { write_file(t.partial, b.substr(0, 100)); },
       {{.content_range = "bytes 0-2999/3000"}},
       "411005",
       "",
       {"bytes=100-"},
       100,
       {}},
      {"five failures without a byte",
       [](Transfer&) {},
       {{.status = 503}},
       "411008",
       "status=503 Service Unavailable",
       {"", "", "", "", ""},
       std::nullopt,
       {"1", "2", "3", "4"}},
      {"progress sets the counter back to 1",
       [](Transfer&) {},
       {{.status = 503}, {.status = 503}, {.status = 503}, {.cut_after = 500}, {.status = 503}},
       "411008",
       "",
       {"", "", "", "", "bytes=500-", "bytes=500-", "bytes=500-", "bytes=500-"},
       500,
       {"1", "2", "3", "1", "2", "3", "4"}},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The path is shared by the cases, so a file left by the previous one would turn the first
    // request of the next into a resume.
    fs::remove(partial, ec);
    // Each case its own repository on the one hub.
    const std::string repo = "case" + std::to_string(++number);
    hub.add_file(repo, "file.bin", bytes);
    hub.script_sequence(repo, "file.bin", HubForm::Mirror, c.mirror);
    c.arrange(*this);
    // Opened anew for each case, so that retry lines of earlier cases are not counted.
    log::ScopedCapture capture;
    auto got = fetch(fast(), repo);
    if (*c.code) {
      // An ASSERT ends the whole test, not just this round of the loop. The trace set above tells
      // which case it was.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), c.code);
      if (*c.detail) {
        // The detail has to follow "error=" directly, so a row gives the start of the error text
        // and not just any part of it.
        EXPECT_FALSE(capture->matching(std::string("error=") + c.detail).empty());
      }
    } else {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(read_file(partial), bytes);
    }
    std::vector<std::string> ranges;
    for (const auto& r : requests_of(repo)) {
      ranges.push_back(r.range);
      EXPECT_EQ(r.user_agent, "Kestrovale model-downloader");
    }
    // Comparing whole lists checks the number of requests, their order and each resume offset at
    // once.
    EXPECT_EQ(ranges, c.ranges);
    if (c.partial_after) {
      ASSERT_TRUE(fs::exists(partial));
      EXPECT_EQ(fs::file_size(partial), *c.partial_after);
    } else if (*c.code) {
      // For a row that fails without naming a size, the file must be gone if no retry was
      // expected. With retries expected, either state of the file is accepted.
      EXPECT_TRUE(!fs::exists(partial) || c.retries.size() > 0);
    }
    std::vector<std::string> retries;
    for (const auto& r : capture->matching("[model][download] retry file=file.bin failures=")) {
      // 9 is the length of "failures=", so at points to the first digit. From "failures=3
      // detail=..." the text up to the next space is "3".
      auto at = r.message.find("failures=") + 9;
      retries.push_back(r.message.substr(at, r.message.find(' ', at) - at));
    }
    EXPECT_EQ(retries, c.retries);
  }
}

TEST_F(Transfer, TheRealPauseUnit) {
  hub.script_sequence("repo", "file.bin", HubForm::Mirror, {{.status = 503}, {}});
  log::ScopedCapture capture;
  auto got = fetch(DownloaderOptions{});  // the pause after one failure: 2 s
  ASSERT_TRUE(got);
  EXPECT_EQ(capture->matching("failures=1 detail=status=503 Service Unavailable").size(), 1u);
  // Two entries surely exist, because the first answer was a 503 and the download still succeeded.
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(hub.requests()[1].at - hub.requests()[0].at, std::chrono::seconds(2));
}

// A source that drips a few bytes now and then never trips the read timeout;
// below the throughput floor each attempt is cut, counts as one without
// progress, and the download ends with the network error, the bytes that came
// kept for a later resume.
TEST_F(Transfer, ASourceBelowTheThroughputFloorIsGivenUpAndResumedLater) {
  hub.script("repo", "file.bin", HubForm::Mirror, {.bytes_per_second = 20});  // a byte per 50 ms
  DownloaderOptions o = fast();
  // At 20 bytes a second about 4 bytes arrive in a window of 200 ms, far below a floor of 100000,
  // so each attempt is cut soon after it starts.
  o.slow_window = std::chrono::milliseconds(200);
  o.slow_floor = 100000;
  log::ScopedCapture capture;
  auto got = fetch(o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "411008");
  // One line for five failed attempts: it is written when the download is given up, while the
  // attempts before that leave retry lines.
  EXPECT_EQ(
      capture->matching("[model][download] network_unavailable error=transfer too slow: ").size(),
      1u);
  std::vector<std::string> retries;
  for (const auto& r : capture->matching("[model][download] retry file=file.bin failures=")) {
    auto at = r.message.find("failures=") + 9;
    retries.push_back(r.message.substr(at, r.message.find(' ', at) - at));
  }
  // The count climbs although bytes keep arriving. In EdgeCases a connection that broke after 500
  // new bytes set the count back to 1; a cut for slowness does not.
  EXPECT_EQ(retries, (std::vector<std::string>{"1", "2", "3", "4"}));
  const auto reqs = requests_of("repo");
  ASSERT_EQ(reqs.size(), 5u);
  ASSERT_TRUE(fs::exists(partial));
  const std::size_t kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, bytes.size());
  // A prefix of the source means that the resumed pieces were joined without a gap or an overlap.
  // The size alone would not show that.
  EXPECT_EQ(read_file(partial), bytes.substr(0, kept)) << "what came is kept";
  // Starts at 1 because the first request finds no partial file and has no offset to resume from.
  for (std::size_t i = 1; i < reqs.size(); ++i)
    EXPECT_EQ(reqs[i].range.rfind("bytes=", 0), 0u) << "attempt " << i << " resumes";

  // The source recovers: the next download resumes after the kept bytes.
  hub.script("repo", "file.bin", HubForm::Mirror, {});
  auto again = fetch(o);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(read_file(partial), bytes);
  // The last recorded request belongs to the second fetch. If 20 bytes were kept, it must ask for
  // "bytes=20-".
  EXPECT_EQ(requests_of("repo").back().range, "bytes=" + std::to_string(kept) + "-");
}

// 3000 bytes at 6000 a second take about half a second. After success the slot still shows the
// Downloading phase and at most 99, so a finished transfer of one file does not by itself report
// the model as complete.
TEST_F(Transfer, ProgressAtTheStartOfTheBodyNever100) {
  hub.script("repo", "file.bin", HubForm::Mirror, {.bytes_per_second = 6000});
  auto got = fetch();
  ASSERT_TRUE(got);
  auto last = slot.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->phase, DownloadPhase::Downloading);
  EXPECT_LE(last->progress, 99);
}

TEST_F(Transfer, AnUnpinnedFileIsCheckedOnSizeAndRecordedWithItsDigest) {
  hub.add_file("repo", "free.bin", random_bytes(700 * 1000, 2), /*pinned=*/false);
  // Index 1, since the fixture's constructor has already added file.bin as the first file of
  // "repo".
  RepoFile file = hub.repository("repo").files[1];
  ASSERT_FALSE(file.sha256);
  Downloader d(client, fast());
  DownloadReporter reporter{&slot, app, {}};
  const fs::path dir = tmp.path() / "repo";
  // The partial file is placed inside this directory, so it is created before the download starts.
  fs::create_directories(dir);
  const fs::path part = dir / "free.bin.download";
  // With no pinned hash to compare against, the digest returned here is the only one there is. It
  // is handed to finalize_download below, which records it.
  auto digest =
      rt.block_on(d.download_file(part, hub.mirror_url("repo", "free.bin"), file, {}, reporter));
  ASSERT_TRUE(digest);
  // Starts after the transfer, so the unpinned_digest line counted below comes from the finishing
  // step.
  log::ScopedCapture capture;
  AsyncMutex lock;
  auto done = rt.block_on(
      finalize_download(dir, part, dir / "free.bin", file, *digest, lock.lock_blocking()));
  ASSERT_TRUE(done);
  // The cache is read back from the directory under the plain file name, without the ".download"
  // suffix.
  EXPECT_EQ(load_verification_cache(dir).files.at("free.bin").sha256, *digest);
  EXPECT_EQ(capture
                ->matching("[model][validation] unpinned_digest repository=repo file=free.bin "
                           "sha256=" +
                           *digest)
                .size(),
            1u);
}

TEST_F(Transfer, RankingOverPacedSources) {
  // The threshold itself (1.4 stays, 1.5 moves) is exact in rank_by_speed;
  // over real paced sources the cases keep clear margins.
  const std::string big = random_bytes(600 * 1000, 3);
  struct Case {
    const char* name;
    HubBehaviour mirror, hubside;
    // Source indices, best first: 0 is the mirror and 1 the hub.
    std::vector<std::size_t> order;
  };
  // 400000 against 100000 is a ratio of 4, well above 1.5, so the hub moves to the front. A slower
  // hub leaves the order alone, a failed mirror loses to a working hub, and two failures keep the
  // order [0, 1].
  const Case cases[] = {
      {"the hub four times faster",
       {.bytes_per_second = 100000},
       {.bytes_per_second = 400000},
       {1, 0}},
      {"the hub slower", {.bytes_per_second = 200000}, {.bytes_per_second = 100000}, {0, 1}},
      {"the mirror answers 503", {.status = 503}, {.bytes_per_second = 200000}, {1, 0}},
      {"both sources fail", {.status = 404}, {.status = 503}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.add_file("fast", "model.bin", big);
    hub.add_file("fast", "small.txt", "x");
    // Only model.bin is scripted, not small.txt, so the expected orders come out only if the
    // larger file is the one probed.
    hub.script("fast", "model.bin", HubForm::Mirror, c.mirror);
    hub.script("fast", "model.bin", HubForm::Hub, c.hubside);
    Downloader d(client, fast());
    log::ScopedCapture capture;
    auto order = rt.block_on(d.rank_download_sources(hub.repository("fast")));
    auto line = capture->matching("[model][download] sources model=fast order=");
    // Must hold before line[0] is read below.
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(order, c.order) << line[0].message;
    if (std::string(c.name) == "both sources fail") {
      // A source that fails its probe is listed with a speed of 0.
      EXPECT_EQ(line[0].message,
                "[model][download] sources model=fast order=[0, 1] kib_per_sec=[0, 0]");
    }
  }
  // A single source is not probed and not logged; a small file is asked for whole.
  hub.add_file("single", "vad.onnx", random_bytes(506744, 4));
  hub.without_hub_base("single");
  Downloader d(client, fast());
  log::ScopedCapture capture;
  // The count includes the requests of the cases above, so only the difference tells whether a
  // probe was sent.
  const auto before = hub.request_count();
  EXPECT_EQ(rt.block_on(d.rank_download_sources(hub.repository("single"))),
            std::vector<std::size_t>{0});
  EXPECT_EQ(hub.request_count(), before);
  EXPECT_TRUE(capture->matching("sources model=single").empty());
  hub.add_file("small", "vad.onnx", random_bytes(506744, 5));
  (void)rt.block_on(d.rank_download_sources(hub.repository("small")));
  // Both ends of a byte range are included, so a file of 506744 bytes ends at 506743. The loop
  // covers the requests to either source.
  for (const auto& r : hub.requests()) {
    if (r.repository == "small") {
      EXPECT_EQ(r.range, "bytes=0-506743");
    }
  }
}

}  // namespace
}  // namespace kv::model
