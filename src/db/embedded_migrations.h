// The migration files compiled into the program (generated at build time from
// src/db/migrations, in version order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv::db {

struct EmbeddedMigration {
  std::int64_t version;
  const char* description;
  const unsigned char* sql;  // the file's bytes, NUL-terminated
  std::size_t size;          // without the terminator
};

std::span<const EmbeddedMigration> embedded_migration_files();

}  // namespace kv::db
