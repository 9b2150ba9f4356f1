// The history on 10,000 stored results of 50 segments each, in a real file:
// search_history and list_history through the dispatcher against the same
// SELECT stepped directly with the sqlite3 C API on the same file, and
// save_result of 5,000 segments against the same inserts in one bare
// transaction. The ratios follow the table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app_core.h"
#include "base/log.h"
#include "bench_ratio.h"
#include "history/repository.h"

namespace {

namespace fs = std::filesystem;

constexpr int kResults = 10000;
constexpr int kSegments = 50;

// The bind calls below number their values from 1 in the order of this column list, so the two
// must change together.
constexpr const char* kInsertResult =
    "INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, "
    "created_at_ms, completed_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertSegment =
    "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, speaker, "
    "text, speaker_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// ?1 appears twice but is bound once. Lowering both sides lets "Budget" find "budget", and EXISTS
// yields a result once however many of its segments match.
constexpr const char* kSearch =
    "SELECT r.task_id FROM transcription_results r WHERE instr(lower(r.file_name), lower(?1)) > 0 "
    "OR EXISTS (SELECT 1 FROM transcription_segments s WHERE s.task_id = r.task_id AND "
    "instr(lower(s.text), lower(?1)) > 0)";
// The innermost query picks the first ten segments in order before group_concat joins them, and
// the text is then cut to 120 characters. A result without segments gets '' through coalesce
// instead of NULL.
constexpr const char* kList =
    "SELECT task_id, file_path, file_name, file_kind, file_size, created_at_ms, completed_at_ms, "
    "coalesce((SELECT substr(group_concat(text, ' '), 1, 120) FROM (SELECT text FROM "
    "transcription_segments s WHERE s.task_id = r.task_id ORDER BY segment_index LIMIT 10)), '') "
    "AS preview FROM transcription_results r ORDER BY completed_at_ms DESC";

// The hits are results 7, 107, ... 9907, so 100 of the 10,000 match a search for the word. Segment
// 31 lies beyond the ten that make up a preview.
std::string segment_text(int r, int i) {
  // One result in a hundred says "budget" somewhere.
  if (r % 100 == 7 && i == 31) return "and then the budget was discussed at length";
  return "line " + std::to_string(i) + " of recording " + std::to_string(r) + " 你好世界";
}

struct History {
  // The order matters: the core is started first because fill() inserts into tables it does not
  // create itself, and the bare connection is opened last, on the filled file. Opening it without
  // the CREATE flag means a wrong path fails instead of producing an empty database.
  History() {
    char templ[] = "/tmp/kv-bench-history.XXXXXX";
    root = mkdtemp(templ);
    kv::AppCoreOptions o;
    o.paths.data_dir = root / "data";
    o.paths.log_dir = root / "logs";
    o.paths.config_dir = root / "config";
    o.paths.documents_dir = root / "Documents";
    o.paths.resource_dir = root / "resources";
    core = std::make_unique<kv::AppCore>(std::move(o));
    if (!core->start()) std::abort();
    fill();
    sqlite3_open_v2((root / "data" / "kestrovale.db").c_str(), &bare, SQLITE_OPEN_READWRITE,
                    nullptr);
  }
  // Both users of the database are closed before its folder goes. sqlite3_close refuses while a
  // statement is still open, so the benchmarks finalize theirs.
  ~History() {
    sqlite3_close(bare);
    core.reset();
    fs::remove_all(root);
  }

  // The stored results, written once in one transaction.
  void fill() {
    sqlite3* db = nullptr;
    sqlite3_open((root / "data" / "kestrovale.db").c_str(), &db);
    // One transaction for 510,000 rows; without it every insert would be committed on its own.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* rs = nullptr;
    sqlite3_stmt* ss = nullptr;
    sqlite3_prepare_v2(db, kInsertResult, -1, &rs, nullptr);
    sqlite3_prepare_v2(db, kInsertSegment, -1, &ss, nullptr);
    for (int r = 0; r < kResults; ++r) {
      const std::string id = "result-" + std::to_string(r);
      const std::string name = "meeting " + std::to_string(r) + ".m4a";
      sqlite3_bind_text(rs, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      // The joined path is a temporary that is gone before sqlite3_step runs, so SQLite has to
      // take its own copy (SQLITE_TRANSIENT). The literal "audio" outlives the statement and needs
      // none.
      sqlite3_bind_text(rs, 2, ("/media/" + name).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(rs, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(rs, 4, "audio", -1, SQLITE_STATIC);
      sqlite3_bind_int64(rs, 5, 1000000 + r);
      sqlite3_bind_int64(rs, 6, 1700000000000 + r * 1000);
      // Completion times rise by one second per result, which gives the list's descending sort a
      // definite order with result-9999 first.
      sqlite3_bind_int64(rs, 7, 1700000000500 + r * 1000);
      sqlite3_bind_int64(rs, 8, 1700000000500 + r * 1000);
      sqlite3_step(rs);
      // A stepped statement must be reset before it takes new values; the next round then
      // overwrites all eight bindings.
      sqlite3_reset(rs);
      for (int i = 0; i < kSegments; ++i) {
        const std::string sid = id + "-" + std::to_string(i);
        const std::string text = segment_text(r, i);
        sqlite3_bind_text(ss, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ss, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ss, 3, i);
        // Segments last 1.8 s with a gap of 0.2 s: number 31 runs from 62,000 to 63,800 ms.
        // Speakers cycle through 1, 2 and 3.
        sqlite3_bind_int64(ss, 4, i * 2000);
        sqlite3_bind_int64(ss, 5, i * 2000 + 1800);
        sqlite3_bind_int64(ss, 6, 1 + i % 3);
        sqlite3_bind_text(ss, 7, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_null(ss, 8);
        sqlite3_step(ss);
        sqlite3_reset(ss);
      }
    }
    sqlite3_finalize(rs);
    sqlite3_finalize(ss);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  fs::path root;
  std::unique_ptr<kv::AppCore> core;
  sqlite3* bare = nullptr;
};

// Built on the first call, which each benchmark makes ahead of its timed loop, so filling the
// database is not measured.
History& history() {
  static History h;
  return h;
}

void BM_SearchHistoryDispatched(benchmark::State& state) {
  auto& h = history();
  std::size_t found = 0;
  for (auto _ : state) {
    auto out = h.core->invoke("search_history", {{"query", "Budget"}});
    if (!out.resolved) state.SkipWithError("search failed");
    found = out.value.size();
  }
  // Reported on both sides of the pair, so a difference in the number of hits shows up next to the
  // times.
  state.counters["ids"] = static_cast<double>(found);
}

void BM_SearchBareSelect(benchmark::State& state) {
  auto& h = history();
  sqlite3_stmt* st = nullptr;
  std::size_t found = 0;
  for (auto _ : state) {
    // Prepared inside the loop, so parsing and planning the SQL count towards the reference time.
    sqlite3_prepare_v2(h.bare, kSearch, -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "Budget", -1, SQLITE_STATIC);
    std::vector<std::string> ids;
    // The text pointer is valid only until the next step, so each id is copied into a string.
    while (sqlite3_step(st) == SQLITE_ROW)
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    found = ids.size();
  }
  state.counters["ids"] = static_cast<double>(found);
}

void BM_ListHistoryDispatched(benchmark::State& state) {
  auto& h = history();
  std::size_t count = 0;
  for (auto _ : state) {
    auto out = h.core->invoke("list_history");
    if (!out.resolved) state.SkipWithError("list failed");
    count = out.value.size();
  }
  state.counters["records"] = static_cast<double>(count);
}

void BM_ListBareSelect(benchmark::State& state) {
  auto& h = history();
  std::size_t count = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h.bare, kList, -1, &st, nullptr);
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Reads all eight columns of kList as text, and DoNotOptimize keeps the compiler from
      // dropping the reads.
      for (int c = 0; c < 8; ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      ++n;
    }
    sqlite3_finalize(st);
    count = n;
  }
  state.counters["records"] = static_cast<double>(count);
}

// Every segment gets a speaker, which BM_BareInsert5000 relies on when it dereferences the
// optional. The texts use result number 0, which never yields the "budget" line, so saved results
// add no search hits.
kv::history::TranscriptionResult long_result(const std::string& id) {
  kv::history::TranscriptionResult r;
  r.task_id = id;
  r.file_path = "/media/" + id + ".wav";
  r.file_name = id + ".wav";
  r.created_at_ms = 1;
  r.completed_at_ms = 2;
  for (int i = 0; i < 5000; ++i)
    r.segments.push_back({id + "-" + std::to_string(i), static_cast<std::uint64_t>(i) * 2000,
                          static_cast<std::uint64_t>(i) * 2000 + 1800,
                          static_cast<std::uint8_t>(1 + i % 3), std::nullopt, segment_text(0, i)});
  return r;
}

void BM_SaveResult5000(benchmark::State& state) {
  auto& h = history();
  auto repo = h.core->history();
  int n = 0;
  for (auto _ : state) {
    // Building 5,000 segments is kept off the clock in both saving benchmarks; only the write is
    // compared.
    state.PauseTiming();
    auto r = long_result("save-" + std::to_string(n++));
    state.ResumeTiming();
    // block_on returns once the save has finished, so the whole operation falls inside the timed
    // part.
    auto s = h.core->runtime().block_on(repo->save_result(std::move(r)));
    if (!s) state.SkipWithError("save failed");
  }
}

void BM_BareInsert5000(benchmark::State& state) {
  auto& h = history();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto r = long_result("bare-" + std::to_string(n++));
    state.ResumeTiming();
    sqlite3_exec(h.bare, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* rs = nullptr;
    sqlite3_prepare_v2(h.bare, kInsertResult, -1, &rs, nullptr);
    // SQLITE_STATIC avoids copies here: r outlives both statements, which are finalized before the
    // iteration ends.
    sqlite3_bind_text(rs, 1, r.task_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(rs, 2, r.file_path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(rs, 3, r.file_name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(rs, 4, "audio", -1, SQLITE_STATIC);
    sqlite3_bind_null(rs, 5);
    sqlite3_bind_int64(rs, 6, 1);
    sqlite3_bind_int64(rs, 7, 2);
    sqlite3_bind_int64(rs, 8, 3);
    sqlite3_step(rs);
    sqlite3_finalize(rs);
    sqlite3_stmt* ss = nullptr;
    sqlite3_prepare_v2(h.bare, kInsertSegment, -1, &ss, nullptr);
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
      const auto& s = r.segments[i];
      sqlite3_bind_text(ss, 1, s.id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ss, 2, r.task_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(ss, 3, static_cast<sqlite3_int64>(i));
      sqlite3_bind_int64(ss, 4, static_cast<sqlite3_int64>(s.start_ms));
      sqlite3_bind_int64(ss, 5, static_cast<sqlite3_int64>(s.end_ms));
      sqlite3_bind_int64(ss, 6, *s.speaker);
      sqlite3_bind_text(ss, 7, s.text.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_null(ss, 8);
      sqlite3_step(ss);
      sqlite3_reset(ss);
    }
    sqlite3_finalize(ss);
    sqlite3_exec(h.bare, "COMMIT", nullptr, nullptr, nullptr);
  }
}

// Benchmarks run in the order of registration, so the reading ones see just the filled results
// before the saving ones add more rows.
BENCHMARK(BM_SearchHistoryDispatched)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchBareSelect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListHistoryDispatched)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListBareSelect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SaveResult5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareInsert5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// The log level is set before history() first builds the core. The pairs name a benchmark and its
// reference exactly as registered, so a different MinTime changes the "min_time:2.000" suffix
// needed here.
int main(int argc, char** argv) {
  kv::log::set_max_level(kv::log::Level::Warn);  // the repository's info lines stay out
  return kv::bench::run_with_ratios(
      argc, argv,
      {{"BM_SearchHistoryDispatched/min_time:2.000", "BM_SearchBareSelect/min_time:2.000"},
       {"BM_ListHistoryDispatched/min_time:2.000", "BM_ListBareSelect/min_time:2.000"},
       {"BM_SaveResult5000/min_time:2.000", "BM_BareInsert5000/min_time:2.000"}});
}
