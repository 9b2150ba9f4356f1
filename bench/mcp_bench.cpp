// The MCP tools on one stored transcript of 10,000 segments, end to end over
// HTTP on 127.0.0.1 (libcurl client, JSON-RPC, the history, the rendering):
// tools/call get_transcript and save_transcript (.txt) against reading the
// same rows from the same SQLite file with one prepared statement in-process,
// and the save also against writing the same bytes to a new file. The
// ratios follow the table (goal: at most 2); the history's own read of the
// result shows how much of that is the repository's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app_core.h"
#include "bench_ratio.h"
#include "history/repository.h"
#include "http/http_client.h"
#include "mcp/manager.h"

namespace {

namespace fs = std::filesystem;
constexpr int kSegments = 10000;
constexpr const char* kTaskId = "long-meeting";
// The six columns here match the six that BM_ReadRowsPrepared reads by number, so a change to this
// list has to be made in that loop too.
constexpr const char* kRows =
    "SELECT id, start_ms, end_ms, speaker, text, speaker_name FROM transcription_segments "
    "WHERE task_id = ? ORDER BY segment_index";

// Construction runs in a fixed order: start the core on an empty folder tree, store the
// transcript, start the server, ask for its address, then open the second database connection. A
// failed start or save aborts the program, since no benchmark could measure anything without the
// stored rows.
struct Fixture {
  Fixture() {
    // libcurl reads this variable, and "*" turns proxies off for every host, so a proxy set in the
    // environment can't sit between the client and the loopback server.
    setenv("no_proxy", "*", 1);
    // mkdtemp writes the chosen name over the X characters, which is why this is a local array and
    // not a pointer to a literal.
    char templ[] = "/tmp/kv-bench-mcp.XXXXXX";
    root = mkdtemp(templ);
    kv::AppCoreOptions o;
    o.paths.data_dir = root / "data";
    o.paths.log_dir = root / "logs";
    o.paths.config_dir = root / "config";
    o.paths.documents_dir = root / "Documents";
    o.paths.resource_dir = root / "resources";
    core = std::make_unique<kv::AppCore>(std::move(o));
    if (!core->start()) std::abort();
    kv::history::TranscriptionResult r;
    r.task_id = kTaskId;
    r.file_path = "/media/long.wav";
    r.file_name = "long.wav";
    r.completed_at_ms = 1;
    // Segments start every 2 s and last 1.8 s, and the speaker changes every four segments,
    // cycling through 1, 2 and 3. Segment 5, for example, runs from 10000 to 11800 ms with speaker
    // 1 + (5 / 4) % 3 = 2.
    for (int i = 0; i < kSegments; ++i) {
      kv::history::TranscriptSegment s;
      // GCC 12 at -O3 reports a bogus overlap inside "x" + std::string (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      s.id = "s" + std::to_string(i);
#pragma GCC diagnostic pop
      s.start_ms = static_cast<std::uint64_t>(i) * 2000;
      s.end_ms = s.start_ms + 1800;
      s.speaker = static_cast<std::uint8_t>(1 + (i / 4) % 3);
      s.text = "segment " + std::to_string(i) + " of the long meeting 你好世界";
      r.segments.push_back(std::move(s));
    }
    if (!core->runtime().block_on(core->history()->save_result(std::move(r)))) std::abort();
    if (!core->runtime().block_on(core->mcp_manager().start_mcp_server())) std::abort();
    url = *core->runtime().block_on(core->mcp_manager().mcp_server_info()).url;
    // Opened after the save because a read-only open doesn't create a missing file.
    sqlite3_open_v2((root / "data" / "kestrovale.db").c_str(), &bare, SQLITE_OPEN_READONLY,
                    nullptr);
  }
  // The core is reset by hand because members are destroyed only after this body, and its data and
  // log folders must no longer be in use when the tree is removed.
  ~Fixture() {
    sqlite3_close(bare);
    core.reset();
    fs::remove_all(root);
  }

  // Returns an empty string on a transport error or a status other than 200. Callers search the
  // body for a success marker, so an empty one counts as a failure without a separate check.
  std::string call(const nlohmann::json& arguments, const char* tool) {
    kv::http::Request req(url, "POST");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = nlohmann::json{{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}}
                   .dump();
    auto r = client.send_blocking(std::move(req));
    if (!r || r->status != 200) return {};
    return r->body;
  }

  fs::path root;
  std::unique_ptr<kv::AppCore> core;
  kv::http::Client client;
  std::string url;
  sqlite3* bare = nullptr;
  // Shared by both writing benchmarks and kept across calls, because the library may run a
  // benchmark function several times while it settles on an iteration count. A counter local to
  // the function would repeat names, and O_EXCL would then refuse the file.
  int files = 0;
};

// Built on first use. Each benchmark calls this before its timed loop, so the setup never enters a
// measurement.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GetTranscriptOverHttp(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = f.call({{"task_id", kTaskId}, {"wait_seconds", 0}}, "get_transcript");
    // A tool can fail inside a reply with status 200, so the flag in the body is checked as well.
    // The search expects compact JSON with no space after the colon.
    if (body.find("\"isError\":false") == std::string::npos) state.SkipWithError("no transcript");
    bytes = body.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_SaveTranscriptOverHttp(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto out = f.root / ("out-" + std::to_string(f.files++) + ".txt");
    auto body = f.call({{"task_id", kTaskId}, {"output_path", out.string()}}, "save_transcript");
    if (body.find("Saved ") == std::string::npos) state.SkipWithError("not saved");
  }
}

void BM_ReadRowsPrepared(benchmark::State& state) {
  auto& f = fixture();
  sqlite3_stmt* st = nullptr;
  // Prepared once outside the loop, so the timing covers binding, stepping and reading columns but
  // not parsing the SQL.
  sqlite3_prepare_v2(f.bare, kRows, -1, &st, nullptr);
  std::size_t rows = 0;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, kTaskId, -1, SQLITE_STATIC);
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Reading the integer columns as text makes SQLite convert them, and DoNotOptimize keeps the
      // compiler from dropping the unused results.
      for (int c = 0; c < 6; ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      ++n;
    }
    // A statement that has been stepped must be reset before the bind at the top of the next
    // iteration is accepted.
    sqlite3_reset(st);
    rows = n;
  }
  sqlite3_finalize(st);
  state.counters["rows"] = static_cast<double>(rows);
}

// The history's own read of the same result, in-process: how much of the
// tool's time is the repository's.
void BM_HistoryGetResult(benchmark::State& state) {
  auto& f = fixture();
  auto repo = f.core->history();
  for (auto _ : state) {
    auto r = f.core->runtime().block_on(repo->get_result(kTaskId));
    // The outer check catches a failed read, the inner one a task that has no stored result.
    if (!r || !*r) state.SkipWithError("no result");
  }
}

void BM_WriteSameBytes(benchmark::State& state) {
  auto& f = fixture();
  const auto sample = f.root / "sample.txt";
  // One untimed save supplies the bytes, so the loop below writes exactly what the tool produced.
  f.call({{"task_id", kTaskId}, {"output_path", sample.string()}}, "save_transcript");
  std::string bytes;
  {
    FILE* in = std::fopen(sample.c_str(), "rb");
    char buf[65536];
    std::size_t n;
    while (in && (n = std::fread(buf, 1, sizeof buf, in)) > 0) bytes.append(buf, n);
    if (in) std::fclose(in);
  }
  for (auto _ : state) {
    const auto out = f.root / ("raw-" + std::to_string(f.files++) + ".txt");
    // Creating and closing the file are timed along with the write, as the tool also makes a new
    // file per call. A short write counts as a failure.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      state.SkipWithError("write failed");
    ::close(fd);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_GetTranscriptOverHttp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTranscriptOverHttp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRowsPrepared)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryGetResult)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The names must match the functions registered above. The last two pairs split the first: if
  // the rows take 10 ms, the history 15 ms and the tool 18 ms, then 1.5 times 1.2 gives the
  // overall 1.8.
  return kv::bench::run_with_ratios(argc, argv,
                                    {{"BM_GetTranscriptOverHttp", "BM_ReadRowsPrepared"},
                                     {"BM_SaveTranscriptOverHttp", "BM_ReadRowsPrepared"},
                                     {"BM_SaveTranscriptOverHttp", "BM_WriteSameBytes"},
                                     {"BM_HistoryGetResult", "BM_ReadRowsPrepared"},
                                     {"BM_GetTranscriptOverHttp", "BM_HistoryGetResult"}});
}
