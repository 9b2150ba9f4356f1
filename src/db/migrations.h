// The versioned schema migrations and the rules that apply them. Every applied
// migration is recorded with the SHA-384 digest of its SQL text in the
// bookkeeping table; a start applies only what the file lacks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/connection.h"

namespace kv::db {

inline constexpr const char* kMigrationsTable = "schema_migrations";

using Checksum = std::array<unsigned char, 48>;

struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;
  Checksum checksum{};
  bool in_transaction = true;
};

Checksum sha384(std::string_view bytes);
std::string to_hex(const Checksum& digest);

// Builds a migration and its checksum.
Migration make_migration(std::int64_t version, std::string description, std::string sql);

// The compiled-in list, in ascending version order.
const std::vector<Migration>& embedded_migrations();

// Applies `migrations` (ascending versions) on `conn`. The error text names the
// version concerned. A failing migration rolls its own transaction back; those
// before it stay applied.
Result<void, std::string> run_migrations(Connection& conn,
                                         const std::vector<Migration>& migrations);

}  // namespace kv::db
