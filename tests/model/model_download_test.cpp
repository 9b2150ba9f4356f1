/*
 * Runs the download_model command of a complete application core against a fake hub and checks
 * what a user of the command sees: the answer, the progress events, the analytics records and the
 * files on disk. DownloadCore fills the hub, swaps the hub's repositories into the compiled
 * catalogue and builds a core with that catalogue and short waits. A test scripts or damages
 * something, calls download(), and reads the outcome from the core's events, the hub's request
 * list and the log. Events and requests pile up over the life of a DownloadCore, so tests that
 * download twice clear the events or remember a count in between.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <future>

#include "analytics/analytics.h"
#include "base/log.h"
#include "model/model_service.h"
#include "model/validation.h"
#include "support/fake_model_hub.h"
#include "support/model_layout.h"
#include "support/temp_dir.h"
#include "support/test_core.h"

namespace kv::model {
namespace {
namespace fs = std::filesystem;
using testing::FakeModelHub;
using testing::HubForm;
using testing::random_bytes;
using testing::read_file;
using testing::write_file;

// Names both the repository on the hub and its folder below the model root.
constexpr const char* kOwn = "SenseVoiceSmall-onnx";

// SenseVoice and its support repositories served by the fake hub: random files
// of 0 B, 700 KB and 3 MiB, one repository without a hub base, one unpinned file.
struct DownloadCore {
  // `offline`: every source is a port where nothing listens.
  explicit DownloadCore(bool shipped = false,
                        std::vector<std::pair<std::string, std::string>> shipped_files = {},
                        bool offline = false) {
    // Done before the core is built further down, so that whatever the core creates already sees
    // the changed environment.
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    ::setenv("no_proxy", "127.0.0.1", 1);
    // The order of these calls matters: the phases expected from a second download list the files
    // of each repository in this order.
    hub.add_file(kOwn, "empty.txt", "");
    hub.add_file(kOwn, "tokens.json", random_bytes(700 * 1000, 1));
    // 3145728 bytes. It has to stay above 1 MiB, because one test breaks the transfer after 1 MiB
    // and another uses a disk of that size.
    hub.add_file(kOwn, "model.onnx", random_bytes(3 << 20, 2));
    hub.add_file(repos::kVad, "config.yaml", random_bytes(1215, 3));
    hub.add_file(repos::kVad, "model.onnx", random_bytes(506744, 4));
    hub.without_hub_base(repos::kVad);
    hub.add_file(repos::kSpeaker, "campplus_cn.onnx", random_bytes(200 * 1000, 5),
                 /*pinned=*/false);
    std::vector<RepositorySpec> repos = compiled_catalogue().repositories();
    // Only the three repositories filled above are replaced. The others keep their compiled
    // entries, so the catalogue still has a repository for each of its other models.
    for (auto& r : repos)
      if (r.name == kOwn || r.name == repos::kVad || r.name == repos::kSpeaker) {
        r = hub.repository(r.name);
        if (offline) {
          const std::string dead = FakeModelHub::dead_url();
          // The mirror address is stored per file and the hub address per repository, so both have
          // to be redirected for no source to answer. The repository without a hub base must stay
          // without one, or it would gain a second source.
          for (auto& f : r.files) f.mirror_url = dead + "/" + f.file_name;
          if (r.hub_base) r.hub_base = dead;
        }
      }
    Catalogue catalogue(compiled_catalogue().models(), std::move(repos));
    // The callback changes the options before the core is created from them; the catalogue, the
    // downloader and the analytics sink are set this way.
    core = std::make_unique<testing::TestCore>([&](AppCoreOptions& o) {
      o.model_catalogue = catalogue;
      DownloaderOptions d;
      d.pause_unit = std::chrono::milliseconds(5);
      d.probe_measure = std::chrono::milliseconds(300);
      d.probe_deadline = std::chrono::milliseconds(3000);
      o.model_downloader = d;
      o.analytics = analytics;
      o.capture_events = true;
      // The "models" folder shipped beside the program, as setup finds it.
      if (shipped) {
        for (const auto& [repo, file] : shipped_files)
          write_file(o.paths.resource_dir / "models" / repo / file, hub.bytes(repo, file));
      }
    });
    // Points the core at the temporary model root and selects the model that the tests download.
    testing::set_model_settings(*core->core, root, "sensevoice-small");
  }
  // Waits up to five minutes for the command's answer. A failed download comes back as a rejected
  // outcome with a code, so tests check resolved or rejected().
  InvokeOutcome download(const std::string& id, bool repair = false) {
    return core->core->invoke("download_model", {{"modelId", id}, {"repair", repair}},
                              std::chrono::minutes(5));
  }
  // The payloads of the progress events in the order they were sent, from the start of the core or
  // from the last events().clear().
  std::vector<nlohmann::json> snapshots() {
    std::vector<nlohmann::json> out;
    for (const auto& e : core->core->events().named("model://download-event"))
      out.push_back(e.payload);
    return out;
  }
  std::size_t state_events() { return core->core->events().named("model://state-changed").size(); }

  FakeModelHub hub;
  testing::TempDir tmp{"kv-model-download"};
  fs::path root = tmp.path() / "models";
  std::shared_ptr<analytics::RecordingAnalytics> analytics =
      std::make_shared<analytics::RecordingAnalytics>();
  // Declared last and so destroyed first: the core goes away while the hub, the temporary folder
  // and the analytics sink still exist.
  std::unique_ptr<testing::TestCore> core;
};

// Flattens the snapshots into one string so that a whole sequence can be compared at once. A
// verifying snapshot for tokens.json becomes "verifying:tokens.json ", and one with a null
// file_path becomes just "starting ". Each entry ends with a space, the last one too.
std::string phases(const std::vector<nlohmann::json>& snaps) {
  std::string s;
  for (const auto& j : snaps) {
    s += j["phase"].get<std::string>();
    if (!j["file_path"].is_null()) s += ":" + j["file_path"].get<std::string>();
    s += " ";
  }
  return s;
}

TEST(ModelDownload, FetchesEveryFileThenAllValidMakesNoRequest) {
  DownloadCore m;
  auto first = m.download("sensevoice-small");
  ASSERT_TRUE(first.resolved) << first.value.dump();
  EXPECT_TRUE(first.value.is_null());
  auto state = m.core->core->invoke("get_model_state");
  EXPECT_TRUE(state.value["models"][2]["ready"].get<bool>()) << state.value.dump();

  // Leaves only the second download's snapshots for the comparison below.
  m.core->core->events().clear();
  const auto requests = m.hub.request_count();
  auto again = m.download("sensevoice-small");
  ASSERT_TRUE(again.resolved);
  // Even the probes that rank the sources are left out when there is nothing to fetch.
  EXPECT_EQ(m.hub.request_count(), requests);
  const auto snaps = m.snapshots();
  // The first "starting" belongs to the download as a whole. Each of the three repositories then
  // adds its own, followed by its files in catalogue order. A file is listed once for each
  // snapshot sent while it was checked.
  EXPECT_EQ(phases(snaps),
            "starting "
            "starting verifying:empty.txt verifying:empty.txt verifying:tokens.json "
            "verifying:tokens.json verifying:model.onnx verifying:model.onnx verifying:model.onnx "
            "starting verifying:config.yaml verifying:config.yaml verifying:model.onnx "
            "verifying:model.onnx verifying:model.onnx "
            "starting verifying:campplus_cn.onnx verifying:campplus_cn.onnx "
            "verifying:campplus_cn.onnx "
            "completed ");
  // Only the last snapshot may show 100. Writing the bound as i + 1 < size() also avoids an
  // unsigned wrap if the list is empty.
  for (std::size_t i = 0; i + 1 < snaps.size(); ++i)
    EXPECT_LT(snaps[i]["progress"].get<int>(), 100);
  EXPECT_EQ(snaps.back()["progress"], 100);
  EXPECT_EQ(snaps.back()["downloaded_bytes"], snaps.back()["total_bytes"]);
  auto polled = m.core->core->invoke("get_model_download_progress");
  // Polling and events must agree: the command returns the same object that the last event
  // carried.
  EXPECT_EQ(nlohmann::json(polled.value), snaps.back());
}

TEST(ModelDownload, RepairHashesEverythingAndFetchesOnlyTheCorruptFile) {
  DownloadCore m;
  ASSERT_TRUE(m.download("sensevoice-small").resolved);
  // The counter is not tied to this core and has already counted earlier hashing, so the test
  // looks at the difference.
  const auto before = files_hashed();
  const auto requests = m.hub.request_count();
  ASSERT_TRUE(m.download("sensevoice-small", true).resolved);
  // Three files of the model's own repository, two of the second and one of the third make 6.
  EXPECT_EQ(files_hashed() - before, 6u);
  EXPECT_EQ(m.hub.request_count(), requests);

  const fs::path tokens = m.root / kOwn / "tokens.json";
  std::string bytes = read_file(tokens);
  // Flips one bit and keeps the length, so a check of the size would pass and only hashing finds
  // the damage.
  bytes[10] ^= 1;
  write_file(tokens, bytes);
  ASSERT_TRUE(m.download("sensevoice-small", true).resolved);
  // The requests from this index on were made by the last repair. None may go to the two
  // repositories whose files are intact.
  for (std::size_t i = requests; i < m.hub.requests().size(); ++i)
    EXPECT_EQ(m.hub.requests()[i].repository, kOwn);
  std::size_t fetched_tokens = 0;
  // Goes through the whole list: one full fetch from the first download and one from the repair.
  // Probes are left out because they carry a range.
  for (const auto& r : m.hub.requests())
    if (r.file == "tokens.json" && r.range.empty()) ++fetched_tokens;
  EXPECT_EQ(fetched_tokens, 2u);
}

// Transfers of a file, without the probes (which ask for bytes=0-...).
std::vector<testing::HubRequest> transfers(const FakeModelHub& hub, const std::string& file) {
  // The repository is compared as well, since model.onnx exists in two of them. A resumed transfer
  // such as bytes=1048576- is kept, because only ranges that begin with "bytes=0-" are dropped.
  std::vector<testing::HubRequest> out;
  for (const auto& r : hub.requests())
    if (r.repository == kOwn && r.file == file && r.range.rfind("bytes=0-", 0) != 0)
      out.push_back(r);
  return out;
}

TEST(ModelDownload, TheMirrorDyingMidFileHandsOverToTheHub) {
  DownloadCore m;
  // The mirror: the probe, then 1 MiB and a broken connection, then nothing
  // but 503. The hub fails its probe (so the mirror is tried first), then works.
  m.hub.script_sequence(kOwn, "model.onnx", HubForm::Mirror,
                        {{}, {.cut_after = 1 << 20}, {.status = 503}});
  // The scripts count requests, so they fit only while each source is probed exactly once and on
  // this file. Another probe of the hub would use up the good answer meant for the transfer.
  m.hub.script_sequence(kOwn, "model.onnx", HubForm::Hub, {{.status = 503}, {}});
  log::ScopedCapture capture;
  auto out = m.download("sensevoice-small");
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_EQ(capture->matching("[model][download] source_failed file=model.onnx").size(), 1u);
  EXPECT_EQ(capture->matching("[model][download] network_unavailable error=status=503").size(), 1u);
  std::vector<std::string> hub_ranges;
  for (const auto& r : transfers(m.hub, "model.onnx"))
    if (r.form == HubForm::Hub) hub_ranges.push_back(r.range);
  // 1 << 20 is 1048576. The hub is asked to go on at exactly the byte where the mirror stopped, so
  // the partial file is shared between sources and nothing is fetched twice.
  EXPECT_EQ(hub_ranges, std::vector<std::string>{"bytes=1048576-"});
  EXPECT_EQ(read_file(m.root / kOwn / "model.onnx"), m.hub.bytes(kOwn, "model.onnx"));
}

TEST(ModelDownload, OfflineTheLastSourcesOwnErrorIsAnsweredAndNothingElseIsLogged) {
  DownloadCore m(false, {}, /*offline=*/true);
  // Opened once the core is running, so lines from its start are not counted.
  log::ScopedCapture capture;
  auto out = m.download("sensevoice-small");
  ASSERT_TRUE(out.rejected()) << out.value.dump();
  EXPECT_EQ(out.code(), "411008");
  EXPECT_EQ(out.value["message"], "无法连接模型服务器，请检查网络或代理后重试");
  // More than two lines would mean that the download went on to further files after the first had
  // failed on both sources.
  EXPECT_EQ(capture->matching("[model][download] network_unavailable error=").size(), 2u)
      << "one per source of the first file";
  EXPECT_TRUE(capture->matching("[model][download] failed error=").empty())
      << "no failure that is not answered is made or logged";
  EXPECT_EQ(m.snapshots().back()["phase"], "failed");
}

TEST(ModelDownload, ShippedFilesInstallWithoutNetwork) {
  // These six pairs are the complete contents of the three repositories, so no file is left for
  // the network, the unpinned one included.
  DownloadCore m(true, {{kOwn, "empty.txt"},
                        {kOwn, "tokens.json"},
                        {kOwn, "model.onnx"},
                        {repos::kVad, "config.yaml"},
                        {repos::kVad, "model.onnx"},
                        {repos::kSpeaker, "campplus_cn.onnx"}});
  auto out = m.download("sensevoice-small");
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_EQ(m.hub.request_count(), 0u);
  EXPECT_EQ(read_file(m.root / kOwn / "tokens.json"), m.hub.bytes(kOwn, "tokens.json"));

  // One wrong byte in a shipped copy: refused, and no network source is tried.
  DownloadCore bad(true, {{kOwn, "empty.txt"}, {kOwn, "tokens.json"}});
  const fs::path shipped = bad.core->paths.resource_dir / "models" / kOwn / "tokens.json";
  std::string bytes = read_file(shipped);
  // Changes a bit but not the size, so the refusal must come from the hash.
  bytes[5] ^= 1;
  write_file(shipped, bytes);
  log::ScopedCapture capture;
  auto refused = bad.download("sensevoice-small");
  ASSERT_TRUE(refused.rejected());
  EXPECT_EQ(refused.code(), "411005");
  EXPECT_EQ(capture->matching("error=bundled size/hash mismatch file=tokens.json").size(), 1u);
  EXPECT_FALSE(fs::exists(bad.root / kOwn / "tokens.json.download"));
  // model.onnx is not shipped here and would need the network, but the run already ends at
  // tokens.json, which comes before it.
  EXPECT_EQ(bad.hub.request_count(), 0u);
  EXPECT_EQ(bad.snapshots().back()["phase"], "failed");
}

TEST(ModelDownload, AnUnknownIdTellsTheListAndRecordsTheFailure) {
  DownloadCore m;
  // Remembered so that the check below can ask for exactly one further state event.
  const auto events = m.state_events();
  auto out = m.download("nope");
  ASSERT_TRUE(out.rejected());
  EXPECT_EQ(out.code(), "411001");
  EXPECT_EQ(m.state_events(), events + 1);
  // No progress snapshot is made for an id that is rejected, so polling still answers null.
  EXPECT_TRUE(m.core->core->invoke("get_model_download_progress").value.is_null());
  auto recorded = m.analytics->events();
  std::erase_if(recorded, [](const auto& e) { return e.name == "app_open"; });  // the start's
  // Must hold before the two records are read by index. A rejected id is still recorded as a start
  // followed by a fail.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].name, "model_download_start");
  EXPECT_EQ(recorded[1].name, "model_download_fail");
  EXPECT_EQ(recorded[1].props.dump(), "{\"error_code\":\"411001\"}");
  // This id is refused with a code and message of its own, different from those for an unknown id.
  auto hidden = m.download(kHiddenContextualModel);
  EXPECT_EQ(hidden.code(), "411006");
  EXPECT_EQ(hidden.value["message"], "该模型暂不可用");
  EXPECT_EQ(m.analytics->events().back().props.dump(), "{\"error_code\":\"411006\"}");
  EXPECT_EQ(m.hub.request_count(), 0u);
}

TEST(ModelDownload, TwoDownloadsRunOneAfterTheOther) {
  DownloadCore m;
  // std::launch::async gives each call its own thread, so the two commands really overlap. Which
  // one goes first is left open, and the checks below hold either way.
  auto a = std::async(std::launch::async, [&] { return m.download("sensevoice-small"); });
  auto b = std::async(std::launch::async, [&] { return m.download("sensevoice-small"); });
  ASSERT_TRUE(a.get().resolved);
  ASSERT_TRUE(b.get().resolved);
  std::size_t full_fetches = 0;
  // Without the repository check, the file of the same name in the second repository would be
  // counted too. Requests with a range are probes or resumes, not full fetches.
  for (const auto& r : m.hub.requests())
    if (r.file == "model.onnx" && r.repository == kOwn && r.range.empty()) ++full_fetches;
  EXPECT_EQ(full_fetches, 1u);  // the second found everything valid
  auto recorded = m.analytics->events();
  EXPECT_EQ(recorded.back().name, "model_download_done");
}

TEST(ModelDownload, DiskFullEndsAtOnce) {
  DownloadCore m;
  const fs::path small = m.tmp.path() / "small-disk";
  fs::create_directories(small);
  // A 1 MiB tmpfs as the model root: the 3 MiB file cannot fit.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "disk full not produced: mounting a tmpfs was refused";
  std::printf("disk full produced by a 1 MiB tmpfs as the model root\n");
  // Moves the model root after the core was built, which replaces the root set by DownloadCore.
  testing::set_model_settings(*m.core->core, small);
  auto out = m.download("sensevoice-small");
  // Taken before the unmount and before any ASSERT: a failing ASSERT leaves the function and would
  // leave the tmpfs mounted. MNT_DETACH lets the unmount succeed even if something still has a
  // file open there.
  auto snaps = m.snapshots();
  ::umount2(small.c_str(), MNT_DETACH);
  ASSERT_TRUE(out.rejected());
  EXPECT_EQ(out.code(), "411007");
  ASSERT_FALSE(snaps.empty());
  EXPECT_EQ(snaps.back()["phase"], "failed");
  // The empty file and the 700000 bytes of tokens.json fit into 1048576 bytes. The third file,
  // with 3145728, is the first that cannot.
  EXPECT_EQ(snaps.back()["file_path"], "model.onnx");
  auto sent = transfers(m.hub, "model.onnx");
  ASSERT_EQ(sent.size(), 1u);  // no second source, no retry
}

}  // namespace
}  // namespace kv::model
