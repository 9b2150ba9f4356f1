// Opening and migrating a new database (the pool's first connection on its own
// thread, the bookkeeping table, five migrations each in its transaction with
// its checksum row) against the sqlite3 command running the same SQL in one
// process start, and against the same SQL through sqlite3_exec in-process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "bench_ratio.h"
#include "db/database.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch() {
  static fs::path root = [] {
    char templ[] = "/tmp/kv-bench-db.XXXXXX";
    return fs::path(mkdtemp(templ));
  }();
  return root;
}

// The same work as a script: the bookkeeping table, then each migration and
// its row in a transaction.
std::string migration_script() {
  std::string s =
      "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, description TEXT "
      "NOT NULL, installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT "
      "NULL, checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);\n";
  for (const auto& m : kv::db::embedded_migrations()) {
    s += "BEGIN;\n" + m.sql +
         "\nINSERT INTO schema_migrations (version, description, success, "
         "checksum, execution_time) VALUES (" +
         std::to_string(m.version) + ", '" + m.description + "', TRUE, X'" +
         kv::db::to_hex(m.checksum) + "', -1);\nCOMMIT;\n";
  }
  return "PRAGMA foreign_keys = ON;\n" + s;
}

void BM_InitDatabase(benchmark::State& state) {
  kv::Runtime rt({.workers = 2, .blocking_threads = 2});
  int i = 0;
  for (auto _ : state) {
    auto dir = scratch() / ("init" + std::to_string(i++));
    auto pool = rt.block_on(kv::db::init_database(dir));
    if (!pool) state.SkipWithError(pool.error().c_str());
    state.PauseTiming();
    { auto drop = std::move(*pool); }
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}

void BM_Sqlite3Command(benchmark::State& state) {
  auto script = scratch() / "migrate.sql";
  std::ofstream(script) << migration_script();
  int i = 0;
  for (auto _ : state) {
    auto file = scratch() / ("cli" + std::to_string(i++) + ".db");
    std::string cmd = "sqlite3 '" + file.string() + "' < '" + script.string() + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
}

void BM_SqliteExecInProcess(benchmark::State& state) {
  std::string script = migration_script();
  int i = 0;
  for (auto _ : state) {
    auto file = scratch() / ("exec" + std::to_string(i++) + ".db");
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
    }
    sqlite3_close(db);
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_InitDatabase)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_Sqlite3Command)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SqliteExecInProcess)->Unit(benchmark::kMillisecond)->Iterations(30);

int main(int argc, char** argv) {
  kv::log::set_max_level(kv::log::Level::Error);
  int rc = kv::bench::run_with_ratios(
      argc, argv,
      {{"BM_InitDatabase/iterations:30", "BM_Sqlite3Command/iterations:30"},
       {"BM_InitDatabase/iterations:30", "BM_SqliteExecInProcess/iterations:30"}});
  fs::remove_all(scratch());
  return rc;
}
