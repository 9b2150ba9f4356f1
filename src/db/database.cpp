#include "db/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/log.h"
#include "base/paths.h"

namespace kv::db {

Task<Result<Pool, std::string>> init_database(std::filesystem::path data_dir) {
  DatabaseOptions options;
  options.data_dir = std::move(data_dir);
  co_return co_await init_database(std::move(options));
}

Task<Result<Pool, std::string>> init_database(DatabaseOptions options) {
  // The history is the user's alone: a folder only they can enter, and a file
  // (with the journal and WAL files SQLite gives the same mode) only they can read.
  if (std::error_code ec = make_private_dir(options.data_dir))
    co_return Err("failed to create db dir: " + ec.message());

  const auto path = options.data_dir / kDatabaseFileName;
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      fd >= 0)
    ::close(fd);  // an empty file is a new database to SQLite
  options.pool.connection.path = path;
  options.pool.connection.create_if_missing = true;
  options.pool.connection.foreign_keys = true;

  // Opening touches the file system: keep it off the executor.
  auto pool = co_await spawn_blocking([&] { return Pool::open(options.pool); });
  if (!pool) co_return Err("failed to open sqlite: " + pool.error().text());

  auto lease = co_await pool->acquire();
  if (!lease) co_return Err("failed to run migrations: " + lease.error().text());
  auto migrated = co_await lease->run(
      [&](Connection& conn) { return run_migrations(conn, options.migrations); });
  if (!migrated) co_return Err("failed to run migrations: " + migrated.error());

  KV_INFO("kestrovale_lib::db", "[db][core] initialized file={}", kDatabaseFileName);
  KV_DEBUG("kestrovale_lib::db", "[db][core] database_path path={}", log::cut(path.string()));
  co_return std::move(*pool);
}

}  // namespace kv::db
