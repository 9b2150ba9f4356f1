/*
 * Tests the SQLite layer from the migration files up to single statements. open_db runs the
 * asynchronous init_database to its end and gives a pool; migration_rows, scalar and exec then
 * send work to one of its connections. An open applies the migrations that are still missing and
 * records each in schema_migrations, and a later open compares those records with what the program
 * knows. Tests that need no migrations, or must look at a file without starting them, use
 * Pool::open or Connection::open directly. Files live in a temporary folder for each test.
 */
#include "db/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace kv::db {
namespace {

using testing::TempDir;

// Makes the asynchronous open a plain call: block_on returns once the task is done, with either
// the pool or the error text.
Result<Pool, std::string> open_db(Runtime& rt, DatabaseOptions options) {
  return rt.block_on(init_database(std::move(options)));
}

// Sets only the folder, so the migrations and pool settings keep their defaults.
Result<Pool, std::string> open_db(Runtime& rt, const std::filesystem::path& dir) {
  DatabaseOptions o;
  o.data_dir = dir;
  return open_db(rt, std::move(o));
}

// One record of schema_migrations as read back. The checksum is kept as hex to compare with the
// embedded digests, and is empty if the stored blob has the wrong length.
struct MigrationRow {
  std::int64_t version;
  std::string description;
  bool success;
  std::string checksum_hex;
  std::int64_t execution_time;
  std::string installed_on;
};

// Reads all records in version order. A database error fails the test through EXPECT_TRUE but does
// not stop it, so the caller may get fewer rows than there are; callers check the size before they
// use an index.
std::vector<MigrationRow> migration_rows(Pool& pool) {
  std::vector<MigrationRow> rows;
  auto r = pool.run_blocking([&](Connection& c) -> DbResult<> {
    auto st = c.prepare(
        "SELECT version, description, success, checksum, execution_time, installed_on "
        "FROM schema_migrations ORDER BY version");
    if (!st) return std::move(st).error();
    while (true) {
      // step has three outcomes: an error, false after the last row, or true with a row to read.
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      auto blob = st->blob(3);
      Checksum sum{};
      std::string hex;
      // Only a blob of exactly the digest's length is copied. A longer one would run past the end
      // of sum, and a shorter one would pass for a digest padded with zeros.
      if (blob.size() == sum.size()) {
        std::copy(blob.begin(), blob.end(), sum.begin());
        hex = to_hex(sum);
      }
      // The column numbers follow the order of the SELECT above; changing one means changing the
      // other.
      rows.push_back(
          {st->int64(0), st->text(1), st->int64(2) != 0, hex, st->int64(4), st->text(5)});
    }
    return {};
  });
  EXPECT_TRUE(r.ok());
  return rows;
}

// Gives the single number a query yields. An empty result becomes -1, a value that no test here
// expects, so it cannot pass for a real count; a failed query gives -1 too and also fails the test
// with SQLite's text.
std::int64_t scalar(Pool& pool, const std::string& sql) {
  auto r = pool.run_blocking([&](Connection& c) -> DbResult<std::int64_t> {
    auto v = c.query_int64(sql);
    if (!v) return std::move(v).error();
    return v->value_or(-1);
  });
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text());
  return r ? *r : -1;
}

// Hands the error back instead of checking it, because the schema tests run statements that must
// fail.
DbResult<std::int64_t> exec(Pool& pool, const std::string& sql) {
  return pool.run_blocking([&](Connection& c) { return c.execute(sql); });
}

// The migration files are applied and recorded by their digests; once released
// they must never change, or every installed database stops opening.
TEST(DatabaseMigrations, FilesArePinnedByTheirDigests) {
  // SHA-384 gives 48 bytes, so each digest has 96 hex digits, here split over two literals. Even a
  // changed line end in a file gives another digest. A new migration needs a row here and one in
  // ids below.
  const std::vector<std::pair<std::string, std::string>> pinned = {
      {"0001_initial.sql",
       "b2be29873481ea44072ebf2845e5de1b0e48a67b019ccbda9ecd3a37992443d278b4fe1e368b743a6a792e942e2"
       "18b04"},
      {"0002_ai_results.sql",
       "d53e3e642f0b0f388cb1fb7277fdb02939a9317995f80fb119768254de85e0c77acbc5d23d1abb41d150a1bd0a4"
       "ccec0"},
      {"0003_speaker_names.sql",
       "2bdb763ba269d28ea5b96b25b24061d8714a2020d3701eb65cde0e992b33ac99f47e4b082e21094acacfe39a150"
       "6fcbc"},
      {"0004_usage_stats.sql",
       "e7ff780fc2d3107828eafdc7a1557fc1252d583130fcf0de094e4a0d881589a2920d5fb41481d19980e5b267763"
       "06008"},
      {"0006_ai_scenes.sql",
       "1b72b0160790b47b239b28f88586816e6bccd297d9136c93373852ee5ea19e8df7e81b5ba8a25f5245558db3c97"
       "3d1b6"},
  };
  const auto& embedded = embedded_migrations();
  ASSERT_EQ(embedded.size(), pinned.size());
  // The versions skip 5, so a position is not a version: index 4 holds version 6. The description
  // is the file name without its number and with blanks for underscores.
  const std::vector<std::pair<std::int64_t, std::string>> ids = {{1, "initial"},
                                                                 {2, "ai results"},
                                                                 {3, "speaker names"},
                                                                 {4, "usage stats"},
                                                                 {6, "ai scenes"}};
  for (std::size_t i = 0; i < pinned.size(); ++i) {
    auto bytes = testing::read_file(std::filesystem::path(KV_SOURCE_DIR) / "src/db/migrations" /
                                    pinned[i].first);
    ASSERT_FALSE(bytes.empty()) << pinned[i].first;
    EXPECT_EQ(to_hex(sha384(bytes)), pinned[i].second) << pinned[i].first;
    // The source file, the embedded text and the embedded checksum are checked one by one, so a
    // stale embedded copy shows up even when the file itself is right.
    EXPECT_EQ(embedded[i].sql, bytes) << "embedded copy of " << pinned[i].first;
    EXPECT_EQ(to_hex(embedded[i].checksum), pinned[i].second) << pinned[i].first;
    EXPECT_EQ(embedded[i].version, ids[i].first);
    EXPECT_EQ(embedded[i].description, ids[i].second);
    EXPECT_TRUE(embedded[i].in_transaction);
  }
}

TEST(DatabaseOpen, NewFileGetsEveryMigrationAndTheZeroedUsageRows) {
  Runtime rt;
  TempDir dir;
  log::ScopedCapture capture;
  // The line with the path is logged at Debug, so the level has to be raised before the open. It
  // is set back right after it, before a failed assertion can leave the test.
  log::set_max_level(log::Level::Debug);
  // Neither folder exists yet, so the open has to create both levels.
  auto data = dir / "nested" / "data";
  auto pool = open_db(rt, data);
  log::set_max_level(log::Level::Info);
  ASSERT_TRUE(pool.ok()) << pool.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "kestrovale.db"));

  auto rows = migration_rows(*pool);
  const auto& embedded = embedded_migrations();
  // Guards the loop below, which uses the same index for versions and embedded.
  ASSERT_EQ(rows.size(), 5u);
  const std::int64_t versions[] = {1, 2, 3, 4, 6};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].version, versions[i]);
    EXPECT_EQ(rows[i].description, embedded[i].description);
    EXPECT_TRUE(rows[i].success);
    EXPECT_EQ(rows[i].checksum_hex, to_hex(embedded[i].checksum));
    EXPECT_GE(rows[i].execution_time, 0) << "measured after the commit";
  }
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM usage_stats"), 2);
  // Together with the total above, this shows that the two zeroed rows are the only ones.
  EXPECT_EQ(scalar(*pool,
                   "SELECT count(*) FROM usage_stats WHERE source IN ('file', 'recording') "
                   "AND count = 0 AND duration_ms = 0"),
            2);
  for (const char* column : {"speaker_name"}) {
    EXPECT_EQ(scalar(*pool,
                     std::string("SELECT count(*) FROM pragma_table_info('transcription_segments') "
                                 "WHERE name = '") +
                         column + "'"),
              1);
  }
  EXPECT_EQ(scalar(*pool,
                   "SELECT count(*) FROM pragma_table_info('ai_results') "
                   "WHERE name IN ('scene', 'conversation')"),
            2);

  // The info line names only the file, while the full path appears in the debug line. Each must be
  // logged exactly once, and the size checks also protect the access to element 0.
  auto info = capture->matching("[db][core] initialized file=kestrovale.db");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].target, "kestrovale_lib::db");
  auto debug = capture->matching("[db][core] database_path path=");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, log::Level::Debug);
  EXPECT_EQ(debug[0].message, "[db][core] database_path path=" + (data / "kestrovale.db").string());
}

TEST(DatabaseOpen, ReopeningRunsNothing) {
  Runtime rt;
  TempDir dir;
  std::vector<MigrationRow> first;
  std::int64_t schema_before = 0;
  {
    auto pool = open_db(rt, dir.path());
    ASSERT_TRUE(pool.ok()) << pool.error();
    // The 7 serves as a mark: if the usage rows were written afresh, it would be gone.
    ASSERT_TRUE(exec(*pool, "UPDATE usage_stats SET count = 7 WHERE source = 'file'").ok());
    first = migration_rows(*pool);
    // SQLite raises this number whenever the schema changes, so an equal value after the second
    // open means that no table was created or altered.
    schema_before = scalar(*pool, "PRAGMA schema_version");
  }
  // The first pool went out of scope with its block, so this open starts anew from the file.
  auto pool = open_db(rt, dir.path());
  ASSERT_TRUE(pool.ok()) << pool.error();
  auto second = migration_rows(*pool);
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(second[i].execution_time, first[i].execution_time);
    EXPECT_EQ(second[i].installed_on, first[i].installed_on);
  }
  EXPECT_EQ(scalar(*pool, "PRAGMA schema_version"), schema_before) << "schema untouched";
  EXPECT_EQ(scalar(*pool, "SELECT count FROM usage_stats WHERE source = 'file'"), 7)
      << "usage rows are not inserted again";
}

TEST(DatabaseOpen, BookkeepingThatDoesNotMatchStopsTheOpen) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* expected;
  };
  // Each case spoils one record in a different way. Version 5 lies below the newest known version,
  // 6, so a check of the highest applied number alone would miss it; each record has to be looked
  // up.
  const Case cases[] = {
      {"tampered checksum", "UPDATE schema_migrations SET checksum = x'00' WHERE version = 3",
       "failed to run migrations: migration 3 was applied with a different checksum"},
      {"unknown applied version",
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (5, 'from a newer program', TRUE, x'00', 1)",
       "failed to run migrations: migration 5 was applied but this program does not know it"},
      {"unsuccessful row", "UPDATE schema_migrations SET success = FALSE WHERE version = 4",
       "failed to run migrations: migration 4 is partly applied (its record is not marked "
       "successful)"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      // This open writes correct records, so the spoiled one is the only thing wrong. The block
      // ends before the second open and drops the pool.
      auto pool = open_db(rt, dir.path());
      ASSERT_TRUE(pool.ok()) << pool.error();
      ASSERT_TRUE(exec(*pool, c.tamper).ok());
    }
    auto again = open_db(rt, dir.path());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), c.expected);
  }
}

TEST(DatabaseOpen, FailedMigrationKeepsTheEarlierOnesAndTheNextOpenResumes) {
  Runtime rt;
  TempDir dir;
  DatabaseOptions broken;
  broken.data_dir = dir.path();
  broken.migrations = embedded_migrations();
  // Makes sure that index 3 is still version 4 before it is replaced. If the list shifted, the
  // test would otherwise break a different migration.
  ASSERT_EQ(broken.migrations[3].version, 4);
  // The statement after the CREATE fails, so the CREATE must be rolled back too.
  broken.migrations[3] = make_migration(4, "usage stats",
                                        "CREATE TABLE usage_stats (source TEXT NOT NULL PRIMARY "
                                        "KEY);\nINSERT INTO no_such_table VALUES (1);");
  auto failed = open_db(rt, std::move(broken));
  ASSERT_FALSE(failed.ok());
  // The program's own prefix is checked at the start of the text, and SQLite's reason is searched
  // for separately below.
  EXPECT_EQ(failed.error().rfind("failed to run migrations: while running migration 4: ", 0), 0u)
      << failed.error();
  EXPECT_NE(failed.error().find("no such table: no_such_table"), std::string::npos);

  {
    // The file is opened directly because open_db would run the missing migrations and change the
    // state to be looked at.
    ConnectionOptions co;
    co.path = dir / "kestrovale.db";
    auto conn = Connection::open(co);
    ASSERT_TRUE(conn.ok());
    auto versions = (*conn)->query_int64("SELECT group_concat(version) FROM schema_migrations");
    ASSERT_TRUE(versions.ok());
    auto listed = (*conn)->prepare("SELECT group_concat(version) FROM schema_migrations");
    ASSERT_TRUE(listed.ok());
    ASSERT_TRUE(*listed->step());
    // Neither 4 nor 6 is recorded: the run stops at the first failure and does not go on to later
    // versions.
    EXPECT_EQ(listed->text(0), "1,2,3");
    auto tables = (*conn)->query_int64(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'usage_stats'");
    ASSERT_TRUE(tables.ok());
    EXPECT_EQ(**tables, 0) << "the failed migration rolled back its own statements";
  }

  log::ScopedCapture capture;
  // This time the program's own migration 4 runs. Its text differs from the one that failed, but
  // the failure left no record, so there is no checksum to disagree with.
  auto pool = open_db(rt, dir.path());
  ASSERT_TRUE(pool.ok()) << pool.error();
  auto rows = migration_rows(*pool);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3].version, 4);
  EXPECT_EQ(rows[4].version, 6);
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM usage_stats"), 2);
}

TEST(DatabaseOpen, DataFolderThatCannotBeCreated) {
  Runtime rt;
  TempDir dir;
  testing::write_file(dir / "file", "not a folder");
  // The parent is a regular file, so no folder can be made below it.
  auto pool = open_db(rt, dir / "file" / "data");
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().rfind("failed to create db dir: ", 0), 0u) << pool.error();
}

TEST(DatabaseOpen, FileThatIsNotADatabase) {
  Runtime rt;
  TempDir dir;
  // The file must have content: SQLite takes an empty file for a new database and would simply
  // fill it.
  testing::write_file(dir / "kestrovale.db", std::string(4096, 'x'));
  auto pool = open_db(rt, dir.path());
  ASSERT_FALSE(pool.ok());
  // SQLite reads the header lazily: the first statement reports it.
  EXPECT_NE(pool.error().find("file is not a database"), std::string::npos) << pool.error();
  EXPECT_EQ(testing::read_file(dir / "kestrovale.db"), std::string(4096, 'x')) << "left untouched";
}

// Each row breaks one rule of the schema and must be refused.
TEST(DatabaseSchema, ConstraintsRefuseBadRows) {
  Runtime rt;
  TempDir dir;
  auto pool = open_db(rt, dir.path());
  ASSERT_TRUE(pool.ok()) << pool.error();
  // These two good rows are what the cases lean on: t1 is the result they refer to, and s1 holds
  // place 0 in it. The blanks around ' Ann ' are allowed.
  ASSERT_TRUE(exec(*pool,
                   "INSERT INTO transcription_results VALUES "
                   "('t1', '/a.wav', 'a.wav', 'audio', 10, 1, 2, 3)")
                  .ok());
  ASSERT_TRUE(
      exec(*pool,
           "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, "
           "speaker, text, speaker_name) VALUES ('s1', 't1', 0, 0, 10, 1, 'hi', ' Ann ')")
          .ok());
  const std::string seg =
      "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, speaker, "
      "text, speaker_name) VALUES ";
  const std::string ai =
      "INSERT INTO ai_results (task_id, markdown, provider, model, generated_at_ms) VALUES ";
  const std::string scene =
      "INSERT INTO ai_scene_results (task_id, scene, markdown, provider, model, generated_at_ms, "
      "source_generated_at_ms) VALUES ";
  // error_part is the kind of constraint named in SQLite's message. Checking it makes sure that a
  // row is refused for the rule it is meant to break and not for some other mistake in the
  // statement.
  struct Case {
    const char* name;
    std::string sql;
    const char* error_part;
  };
  // One character more than the 32 that are allowed.
  const std::string name33(33, 'n');
  // Apart from its one fault, a row is meant to be valid: s2 is an unused id and place 1 is free,
  // and s2 can be used again because each insert fails. Speakers 0 and 16 lie just outside the
  // range; 1 and 15 are accepted by the good rows. The null task id needs its own case because
  // SQLite lets a text primary key be null unless the column is declared NOT NULL.
  const Case cases[] = {
      {"end before start", seg + "('s2', 't1', 1, 10, 9, NULL, 'x', NULL)", "CHECK"},
      {"speaker 0", seg + "('s2', 't1', 1, 0, 1, 0, 'x', NULL)", "CHECK"},
      {"speaker 16", seg + "('s2', 't1', 1, 0, 1, 16, 'x', NULL)", "CHECK"},
      {"speaker name of spaces", seg + "('s2', 't1', 1, 0, 1, 1, 'x', '   ')", "CHECK"},
      {"empty speaker name", seg + "('s2', 't1', 1, 0, 1, 1, 'x', '')", "CHECK"},
      {"speaker name of 33", seg + "('s2', 't1', 1, 0, 1, 1, 'x', '" + name33 + "')", "CHECK"},
      {"duplicate order", seg + "('s2', 't1', 0, 0, 1, NULL, 'x', NULL)", "UNIQUE"},
      {"segment of no result", seg + "('s2', 'nope', 0, 0, 1, NULL, 'x', NULL)", "FOREIGN KEY"},
      {"null text", seg + "('s2', 't1', 1, 0, 1, NULL, NULL, NULL)", "NOT NULL"},
      {"file kind",
       "INSERT INTO transcription_results VALUES ('t2', '/b', 'b', 'image', NULL, 1, 2, 3)",
       "CHECK"},
      {"null task id",
       "INSERT INTO transcription_results VALUES (NULL, '/b', 'b', 'audio', NULL, 1, 2, 3)",
       "NOT NULL"},
      {"ai provider", ai + "('t1', '#', 'cloud', 'm', 1)", "CHECK"},
      {"ai of no result", ai + "('nope', '#', 'byok', 'm', 1)", "FOREIGN KEY"},
      {"scene provider", scene + "('t1', 'meeting', '#', 'other', 'm', 1, 1)", "CHECK"},
      {"scene of no result", scene + "('nope', 'meeting', '#', 'official', 'm', 1, 1)",
       "FOREIGN KEY"},
      {"usage source", "INSERT INTO usage_stats (source) VALUES ('live')", "CHECK"},
      {"usage duplicate", "INSERT INTO usage_stats (source) VALUES ('file')", "UNIQUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exec(*pool, c.sql);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
  }
  // The good rows are still all there is.
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM transcription_segments"), 1);
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM transcription_results"), 1);
  // A name of exactly 32 characters after trimming is accepted.
  EXPECT_TRUE(
      exec(*pool, seg + "('s3', 't1', 2, 0, 1, 15, 'x', '  " + std::string(32, 'n') + "  ')").ok());
}

TEST(DatabaseSchema, DeletingAResultCascadesToItsRows) {
  Runtime rt;
  TempDir dir;
  auto pool = open_db(rt, dir.path());
  ASSERT_TRUE(pool.ok()) << pool.error();
  // Builds two results with the same set of rows below them, then deletes one, all in one piece of
  // work. An early return hands the first database error to the assertion after it.
  auto r = pool->run_blocking([](Connection& c) -> DbResult<> {
    for (const char* id : {"keep", "drop"}) {
      auto a = c.execute(
          "INSERT INTO transcription_results VALUES (?1, '/a', 'a', 'video', NULL, 1, 2, 3)", id);
      if (!a) return std::move(a).error();
      for (int i = 0; i < 3; ++i) {
        // The ids differ, keep0 to keep2 and drop0 to drop2, but the places 0 to 2 appear under
        // both results: a place has to be unique only within its result.
        auto s = c.execute(
            "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, "
            "text) "
            "VALUES (?1, ?2, ?3, 0, 1, 'x')",
            std::string(id) + std::to_string(i), id, i);
        if (!s) return std::move(s).error();
      }
      auto b = c.execute(
          "INSERT INTO ai_results (task_id, markdown, provider, model, generated_at_ms) VALUES "
          "(?1, '#', 'byok', 'm', 1)",
          id);
      if (!b) return std::move(b).error();
      auto d = c.execute(
          "INSERT INTO ai_scene_results (task_id, scene, markdown, provider, model, "
          "generated_at_ms, "
          "source_generated_at_ms) VALUES (?1, 'meeting', '#', 'official', 'm', 1, 1)",
          id);
      if (!d) return std::move(d).error();
    }
    // Names only the parent table; the rows in the other three must go through the foreign keys,
    // which SQLite enforces only on connections where they are switched on.
    auto del = c.execute("DELETE FROM transcription_results WHERE task_id = ?1", "drop");
    if (!del) return std::move(del).error();
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
  struct Count {
    const char* table;
    std::int64_t left;
  };
  // The numbers are what "keep" owns: 3 of 6 segments and 1 of 2 in the other tables. The second
  // check shows that none of the remaining rows belong to "drop".
  for (const auto& c : {Count{"transcription_segments", 3}, Count{"ai_results", 1},
                        Count{"ai_scene_results", 1}, Count{"transcription_results", 1}}) {
    EXPECT_EQ(scalar(*pool, std::string("SELECT count(*) FROM ") + c.table), c.left) << c.table;
    EXPECT_EQ(
        scalar(*pool, std::string("SELECT count(*) FROM ") + c.table + " WHERE task_id = 'drop'"),
        0)
        << c.table;
  }
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM usage_stats"), 2)
      << "usage is independent of history";
}

// In SQLite, foreign keys and the busy timeout are settings of a connection and not of the file,
// so each connection in the pool has to be asked.
TEST(DatabasePool, FourConnectionsHeldAtOnceEachEnforceForeignKeys) {
  Runtime rt;
  TempDir dir;
  DatabaseOptions o;
  o.data_dir = dir.path();
  // Kept short because two acquires below are meant to run into it.
  o.pool.acquire_timeout = std::chrono::milliseconds(100);
  auto pool = open_db(rt, std::move(o));
  ASSERT_TRUE(pool.ok()) << pool.error();
  std::vector<PooledConnection> held;
  std::set<std::string> threads;
  for (int i = 0; i < 4; ++i) {
    auto c = pool->acquire_blocking();
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto fk = c->run_blocking([&](Connection& conn) {
      // Runs on the connection's worker thread. The set needs no lock because run_blocking returns
      // only when the work is done, so two threads do not touch it at once.
      threads.insert(current_thread_name());
      return conn.query_int64("PRAGMA foreign_keys");
    });
    ASSERT_TRUE(fk.ok());
    EXPECT_EQ(fk->value_or(-1), 1) << "connection " << i;
    auto busy =
        c->run_blocking([](Connection& conn) { return conn.query_int64("PRAGMA busy_timeout"); });
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(busy->value_or(-1), 5000);
    // Holding on to the connection forces the next round to open another; if it were returned, the
    // pool could lend the same one four times.
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(threads.size(), 4u) << "one worker thread per connection";
  EXPECT_EQ(pool->open_connections(), 4u);
  // All four are lent out, so this call waits for the 100 ms and then gives the error. The
  // asynchronous acquire below is held to the same limit.
  auto fifth = pool->acquire_blocking();
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().text(), "pool timed out while waiting for an open connection");
  auto fifth_async = rt.block_on(pool->acquire());
  ASSERT_FALSE(fifth_async.ok());
  // Destroying a PooledConnection is what returns it to the pool.
  held.pop_back();
  auto again = rt.block_on(pool->acquire());
  EXPECT_TRUE(again.ok()) << "a returned connection is lent again";
}

// Notes its number while it still holds the connection, so with a pool of one the notes are made
// in the order of lending. The mutex and the list belong to the caller and must outlive the task.
Task<void> acquire_and_note(Pool pool, int i, std::mutex* mu, std::vector<int>* order) {
  auto c = co_await pool.acquire();
  EXPECT_TRUE(c.ok());
  std::lock_guard lock(*mu);
  order->push_back(i);
}

TEST(DatabasePool, WaitersAreServedInArrivalOrder) {
  Runtime rt;
  TempDir dir;
  PoolOptions o;
  o.connection.path = dir / "order.db";
  // With a single connection, held by the test, all five tasks have to queue.
  o.max_connections = 1;
  auto pool = Pool::open(o);
  ASSERT_TRUE(pool.ok());
  auto held = pool->acquire_blocking();
  ASSERT_TRUE(held.ok());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) {
    // Each task is started only when the one before it is counted as waiting, so the order of
    // arrival is fixed even though the tasks run on other threads.
    done.push_back(rt.spawn_future(acquire_and_note(*pool, i, &mu, &order)));
    // Waiter i is in the queue before i + 1 arrives.
    while (pool->waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  { auto release = std::move(*held); }
  // Releasing the held connection serves the first waiter, and each task passes the connection on
  // as it ends. Waiting for all of them here also keeps mu and order alive for as long as they are
  // used.
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(DatabasePool, AsyncWorkRunsOnTheConnectionThread) {
  Runtime rt;
  TempDir dir;
  auto pool = open_db(rt, dir.path());
  ASSERT_TRUE(pool.ok()) << pool.error();
  // The lambda captures by reference and is called on the spot. Its object lives until the whole
  // statement ends, and block_on does not return before the coroutine is done, so the captures
  // stay valid.
  auto where = rt.block_on([&]() -> Task<DbResult<std::string>> {
    co_return co_await pool->run(
        [](Connection&) -> DbResult<std::string> { return current_thread_name(); });
  }());
  ASSERT_TRUE(where.ok());
  // Only the prefix of the thread name is fixed; what follows it may differ.
  EXPECT_EQ(where->rfind("sqlite-worker-", 0), 0u) << *where;
}

TEST(DatabaseTransactions, SavepointsNestAndRollBackIndependently) {
  TempDir dir;
  ConnectionOptions co;
  co.path = dir / "tx.db";
  auto conn = Connection::open(co);
  ASSERT_TRUE(conn.ok());
  Connection& c = **conn;
  ASSERT_TRUE(c.execute_script("CREATE TABLE t (v INTEGER)").ok());
  // Counts on the connection that does the writing, so rows not yet committed are included.
  auto count = [&] { return c.query_int64("SELECT count(*) FROM t")->value_or(-1); };
  {
    auto outer = c.begin();
    ASSERT_TRUE(outer.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 1).ok());
    {
      auto inner = c.begin();
      ASSERT_TRUE(inner.ok());
      // Depth starts at 0 for the outermost transaction, so the first nested one is 1.
      // transaction_depth() below instead counts the open ones and gives 1 when only the outer is
      // left.
      EXPECT_EQ(inner->depth(), 1);
      ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 2).ok());
      {
        auto innermost = c.begin();
        ASSERT_TRUE(innermost.ok());
        ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 3).ok());
        // An inner commit only merges its work into the level above; row 3 now shares the fate of
        // the transaction around it.
        ASSERT_TRUE(innermost->commit().ok());
      }
      EXPECT_EQ(count(), 3);
      // Dropped uncommitted: rolls back to its savepoint, including the committed inner one.
    }
    // The count falls from 3 to 1: rows 2 and 3 are gone, and row 1 belongs to the outer
    // transaction, which is still open.
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(c.transaction_depth(), 1);
    ASSERT_TRUE(outer->commit().ok());
  }
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(c.in_transaction());
  {
    auto outer = c.begin();
    ASSERT_TRUE(outer.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 4).ok());
    auto inner = c.begin();
    ASSERT_TRUE(inner.ok());
    // Transactions must end from the inside out. The refused commit leaves the outer one open, so
    // it can still be rolled back below.
    EXPECT_FALSE(outer->commit().ok()) << "the inner transaction is still open";
    ASSERT_TRUE(inner->commit().ok());
    ASSERT_TRUE(outer->rollback().ok());
  }
  // Row 4 went with the rollback of the outer transaction, although the inner one had been
  // committed; row 1 is from the earlier block.
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(c.transaction_depth(), 0);
}

TEST(DatabaseStatements, ValuesAreBoundNeverSpliced) {
  TempDir dir;
  ConnectionOptions co;
  co.path = dir / "bind.db";
  auto conn = Connection::open(co);
  ASSERT_TRUE(conn.ok());
  Connection& c = **conn;
  ASSERT_TRUE(c.execute_script("CREATE TABLE t (s TEXT, n INTEGER, b BLOB)").ok());
  // Pasted into the SQL, this text would close the string and drop the table. Bound as a value, it
  // must come back unchanged.
  const std::string hostile = "x'); DROP TABLE t; --";
  // The empty optional is bound as NULL, and opt_int64 below reads it back as no value, which is
  // different from a stored 0.
  ASSERT_TRUE(
      c.execute("INSERT INTO t VALUES (?1, ?2, NULL)", hostile, std::optional<std::int64_t>{})
          .ok());
  auto st = c.prepare("SELECT s, n FROM t");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), hostile);
  EXPECT_FALSE(st->opt_int64(1).has_value());
  // A bad parameter index is reported by the statement, not ignored.
  auto bad = c.prepare("SELECT ?1");
  ASSERT_TRUE(bad.ok());
  bad->bind(2, std::int64_t{1});
  EXPECT_FALSE(bad->step().ok());
}

}  // namespace
}  // namespace kv::db
