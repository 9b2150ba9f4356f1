// Opening the application's database: "kestrovale.db" in the data folder, a
// pool of 4 connections (foreign keys on, busy timeout 5 s, created when
// missing) and the compiled-in migrations applied in version order.
//
//   auto pool = co_await kv::db::init_database(data_dir);
//   if (!pool) return fail("failed to initialize database: " + pool.error());
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "runtime/runtime.h"

namespace kv::db {

inline constexpr const char* kDatabaseFileName = "kestrovale.db";

struct DatabaseOptions {
  std::filesystem::path data_dir;
  // The migrations to apply; the compiled-in list unless a caller replaces it.
  std::vector<Migration> migrations = embedded_migrations();
  PoolOptions pool;  // its connection path is set from data_dir
};

// Errors are texts that start with "failed to create db dir: ",
// "failed to open sqlite: " or "failed to run migrations: ".
Task<Result<Pool, std::string>> init_database(std::filesystem::path data_dir);
Task<Result<Pool, std::string>> init_database(DatabaseOptions options);

}  // namespace kv::db
