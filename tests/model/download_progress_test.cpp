/*
 * Checks the parts of a model download that can be tested without a network: how progress is
 * counted, stored and sent, and how the sources of a file are built, ranked and listed. A
 * repository's record is added to the model's running record, and the sum goes into a slot and out
 * as an event. On the source side, measured speeds become an order of indexes, which then arranges
 * the URLs and drops repeated ones. The log level outlives a test, so the one that changes it sets
 * it to Info again at its end.
 */
#include "model/download_progress.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "events/event_channel.h"
#include "model/download_sources.h"

namespace kv::model {
namespace {

TEST(DownloadProgress, SnapshotKeysInOrder) {
  DownloadProgress p{"sensevoice-small", DownloadPhase::Downloading, "model.onnx", 5, 10, 1, 9, 50};
  // These keys are not in alphabetical order, which plain nlohmann::json would give, so the
  // returned type has to keep insertion order.
  EXPECT_EQ(download_progress_json(p).dump(),
            "{\"model_id\":\"sensevoice-small\",\"phase\":\"downloading\",\"file_path\":"
            "\"model.onnx\",\"downloaded_bytes\":5,\"total_bytes\":10,\"completed_files\":1,"
            "\"total_files\":9,\"progress\":50}");
  p.file_path.reset();
  // A missing path is sent as null; the key itself stays.
  EXPECT_NE(download_progress_json(p).dump().find("\"file_path\":null"), std::string::npos);
  const char* phases[] = {"starting", "downloading", "verifying", "completed", "failed"};
  // The cast ties the enumerators to the values 0 to 4 in this order.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(download_phase_text(static_cast<DownloadPhase>(i)), phases[i]);
}

TEST(DownloadProgress, PercentRule) {
  struct Case {
    std::uint64_t done, total;
    int expected;
  };
  // The percentage is rounded down and stops at 99: 2 of 3 gives 66, and 100 of 100 gives 99, so
  // byte counts alone never show a finished download. With an unknown total of 0, no bytes give 0
  // and any bytes give 99.
  const Case cases[] = {{0, 0, 0},  {5, 0, 99},    {0, 10, 0},     {1, 3, 33},
                        {2, 3, 66}, {99, 100, 99}, {100, 100, 99}, {7, 7, 99}};
  for (const auto& c : cases)
    EXPECT_EQ(progress_percent(c.done, c.total), c.expected) << c.done << "/" << c.total;
}

TEST(DownloadProgress, ReportCombinesTheRecordsAndCompletedGoesOutAsVerifying) {
  ipc::AppHandle app;
  auto sink = std::make_shared<events::CapturingSink>();
  app.events().add_sink(sink);
  DownloadProgressSlot slot;
  EXPECT_FALSE(slot.get());
  DownloadReporter r{&slot, app, {}};
  r.model.model_id = "m";
  r.model.total_bytes = 100;
  r.model.total_files = 4;
  r.model.downloaded_bytes = 60;
  r.model.completed_files = 2;
  DownloadProgress repo;
  repo.phase = DownloadPhase::Completed;
  repo.file_path = "f";
  repo.downloaded_bytes = 40;
  repo.completed_files = 2;
  report_download_progress(r, repo);
  auto got = slot.get();
  ASSERT_TRUE(got);
  // Bytes are 60 + 40 = 100 and files 2 + 2 = 4, while the id and both totals come from the
  // model's record. The repository's Completed becomes Verifying, and the percentage stays at 99.
  EXPECT_EQ(*got, (DownloadProgress{"m", DownloadPhase::Verifying, "f", 100, 100, 4, 4, 99}));
  auto events = sink->named("model://download-event");
  ASSERT_EQ(events.size(), 1u);
  // Converting to nlohmann::json sorts the keys, so this compares the content and not the key
  // order.
  EXPECT_EQ(events[0].payload.dump(), nlohmann::json(download_progress_json(*got)).dump());
}

TEST(DownloadProgress, AFailedSendStillStoresTheSnapshot) {
  log::set_max_level(log::Level::Debug);
  ipc::AppHandle app;
  DownloadProgressSlot slot;
  DownloadProgress p;
  // The byte 0xff cannot occur in UTF-8, so the JSON cannot be written as text and the send fails.
  p.model_id = "bad \xff utf-8";
  log::ScopedCapture capture;
  publish_download_progress(slot, app, p);
  // The slot is filled even though no event went out, so a reader of the slot still sees the
  // latest state.
  EXPECT_EQ(slot.get()->model_id, p.model_id);
  EXPECT_EQ(capture->matching("[model][event] download_emit_failed detail=").size(), 1u);
  log::set_max_level(log::Level::Info);
}

TEST(DownloadSources, RankingRule) {
  struct Case {
    std::vector<double> speeds;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {{1000, 1400}, {0, 1}},  // 1.4 times stays
      {{1000, 1500}, {1, 0}},  // 1.5 times moves
      {{0, 1}, {1, 0}},        // the mirror measured nothing
      {{500, 500}, {0, 1}},    // a tie picks 1, but 1.0 < 1.5
      {{0, 0}, {0, 1}},       {{7}, {0}},
  };
  // An order lists source indexes, best first: {1, 0} means that source 1 is tried before source
  // 0.
  for (const auto& c : cases) EXPECT_EQ(rank_by_speed(c.speeds), c.order);
  // Speeds go in as bytes per second and are printed as whole KiB, rounded down: 2047 / 1024 gives
  // 1 and 1536000 / 1024 gives 1500. They stay in source order, not in ranked order.
  EXPECT_EQ(sources_log_line("repo", {1, 0}, {2047.0, 1536000.0}),
            "[model][download] sources model=repo order=[1, 0] kib_per_sec=[1, 1500]");
}

TEST(DownloadSources, CandidatesAndReferenceFile) {
  RepositorySpec r;
  r.name = "repo";
  r.hub_base = "https://hub/o/repo/resolve/rev";
  r.files = {{"a", "https://m/a", std::nullopt, 10, std::nullopt},
             {"b", "https://m/b", std::nullopt, 30, std::nullopt},
             {"c", "https://m/c", std::nullopt, 30, std::string("c-at-source")}};
  EXPECT_EQ(ranking_reference_file(r)->file_name, "c");  // the last of the largest
  // The mirror comes first, then the hub base joined with the source name "c-at-source" instead of
  // "c".
  EXPECT_EQ(
      download_candidates(r, r.files[2]),
      (std::vector<std::string>{"https://m/c", "https://hub/o/repo/resolve/rev/c-at-source"}));
  // A probe reads at most 1 MiB, or the whole file if it is smaller: 10 stays 10, while 5 MiB is
  // cut to 1048576.
  EXPECT_EQ(probe_limit(r.files[0]), 10u);
  RepoFile big{"x", "u", std::nullopt, 5u << 20, std::nullopt};
  EXPECT_EQ(probe_limit(big), 1048576u);
  r.hub_base.reset();
  EXPECT_EQ(download_candidates(r, r.files[0]), std::vector<std::string>{"https://m/a"});
  EXPECT_EQ(ordered_sources({"m", "h"}, {1, 0}), (std::vector<std::string>{"h", "m"}));
  // Both entries stay where the data gives one URL for both sources.
  const auto& compiled = compiled_catalogue();
  auto speaker = compiled.find_repository(repos::kSpeaker);
  ASSERT_TRUE(speaker);
  auto both = download_candidates(*speaker, speaker->files[0]);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], both[1]);
  EXPECT_NE(both[0].find("3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx"), std::string::npos);
  // ... and the download tries that URL once.
  EXPECT_EQ(ordered_sources(both, {0, 1}), std::vector<std::string>{both[0]});
}

TEST(DownloadSources, AnAddressNamedTwiceIsOneSource) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Letter case of scheme and host, a default port and a "./" step do not make a new address. Path
  // case, scheme, query and any other port do.
  const Case cases[] = {
      {"https://hub/o/r/resolve/main/f.gguf", "https://hub/o/r/resolve/main/f.gguf", true},
      {"HTTPS://Hub/o/r/resolve/main/f.gguf", "https://hub:443/o/r/resolve/main/./f.gguf", true},
      {"http://127.0.0.1:80/f", "http://127.0.0.1/f", true},
      // One host, two addresses: each is a source of its own.
      {"https://m/api/v1/models/o/r/repo?Revision=1&FilePath=f", "https://m/models/o/r/resolve/1/f",
       false},
      {"https://hub/o/r/resolve/main/f", "https://hub/o/r/resolve/main/F", false},
      {"https://hub/f", "http://hub/f", false},
      {"https://hub:8443/f", "https://hub/f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(same_address(c.a, c.b), c.same);
    EXPECT_EQ(distinct_address_count({c.a, c.b}), c.same ? 1u : 2u);
    // The order {1, 0} puts b first, so when both name one address it is b's spelling that is
    // kept.
    const auto listed = ordered_sources({c.a, c.b}, {1, 0});
    const std::vector<std::string> expected =
        c.same ? std::vector<std::string>{c.b} : std::vector<std::string>{c.b, c.a};
    EXPECT_EQ(listed, expected);
  }
}

}  // namespace
}  // namespace kv::model
