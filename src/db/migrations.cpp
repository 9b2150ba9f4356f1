/*
 * Brings a database's schema up to the list of migrations it is given and records what was done. A
 * run first makes sure the bookkeeping table exists, then stops if a record is marked unsuccessful
 * or a recorded version is absent from the list. It then walks the list in order: a recorded
 * version must have the same checksum, and one without a record is executed and recorded. The
 * first error ends the run. Checksums are taken when a migration is built, so editing SQL that was
 * already applied makes later starts fail.
 */
#include "db/migrations.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>

#include "db/embedded_migrations.h"

namespace kv::db {

Checksum sha384(std::string_view bytes) {
  Checksum out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha384(), nullptr);
  return out;
}

// Writes two lowercase digits per byte, high half first: 0x2f gives index 2, then 15, so "2f". A
// 48-byte digest becomes 96 characters.
std::string to_hex(const Checksum& digest) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  s.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

Migration make_migration(std::int64_t version, std::string description, std::string sql) {
  Migration m;
  m.version = version;
  m.description = std::move(description);
  // The digest must be taken before the next statement moves the text out of sql.
  m.checksum = sha384(sql);
  m.sql = std::move(sql);
  return m;
}

const std::vector<Migration>& embedded_migrations() {
  // Built on the first call and shared by later ones; C++ runs this initialization once even when
  // threads race to it. The size leaves out the terminator, so the digest covers just the file's
  // bytes.
  static const std::vector<Migration> list = [] {
    std::vector<Migration> v;
    for (const auto& f : embedded_migration_files()) {
      v.push_back(make_migration(f.version, f.description,
                                 std::string(reinterpret_cast<const char*>(f.sql), f.size)));
    }
    return v;
  }();
  return list;
}

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ");";

struct Applied {
  std::vector<unsigned char> checksum;
};

// With in_transaction set, the script and its record share one transaction, so both are kept or
// neither is: an early return destroys tx uncommitted, which rolls back. Otherwise tx stays empty
// and the commit is skipped.
Result<void, std::string> apply_one(Connection& conn, const Migration& m) {
  auto started = std::chrono::steady_clock::now();
  {
    std::optional<Transaction> tx;
    if (m.in_transaction) {
      auto t = conn.begin();
      if (!t)
        return Err(fmt::format("while running migration {}: {}", m.version, t.error().text()));
      tx.emplace(std::move(*t));
    }
    if (auto r = conn.execute_script(m.sql); !r) {
      return Err(fmt::format("while running migration {}: {}", m.version, r.error().text()));
    }
    auto ins = conn.prepare(
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?1, ?2, TRUE, ?3, -1)");
    if (!ins)
      return Err(fmt::format("while recording migration {}: {}", m.version, ins.error().text()));
    ins->bind(1, m.version).bind(2, m.description).bind_blob(3, m.checksum);
    if (auto r = ins->run(); !r) {
      return Err(fmt::format("while recording migration {}: {}", m.version, r.error().text()));
    }
    if (tx) {
      if (auto r = tx->commit(); !r) {
        return Err(fmt::format("while committing migration {}: {}", m.version, r.error().text()));
      }
    }
  }
  // The span includes the commit, so it is written afterwards over the -1 placeholder; 2.5 ms is
  // stored as 2500000. If this update fails, the run reports an error but the migration stays
  // applied.
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  if (auto r = conn.execute("UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2",
                            static_cast<std::int64_t>(elapsed), m.version);
      !r) {
    return Err(fmt::format("while timing migration {}: {}", m.version, r.error().text()));
  }
  return {};
}

}  // namespace

Result<void, std::string> run_migrations(Connection& conn,
                                         const std::vector<Migration>& migrations) {
  if (auto r = conn.execute_script(kCreateTable); !r) {
    return Err(fmt::format("while creating the migrations table: {}", r.error().text()));
  }

  auto dirty = conn.query_int64(
      "SELECT version FROM schema_migrations WHERE success = FALSE ORDER BY version LIMIT 1");
  if (!dirty)
    return Err(fmt::format("while reading the migrations table: {}", dirty.error().text()));
  if (*dirty) {
    return Err(fmt::format("migration {} is partly applied (its record is not marked successful)",
                           **dirty));
  }

  std::map<std::int64_t, Applied> applied;
  {
    auto st = conn.prepare("SELECT version, checksum FROM schema_migrations ORDER BY version");
    if (!st) return Err(fmt::format("while reading the migrations table: {}", st.error().text()));
    for (;;) {
      auto row = st->step();
      if (!row)
        return Err(fmt::format("while reading the migrations table: {}", row.error().text()));
      if (!*row) break;
      applied[st->int64(0)] = Applied{st->blob(1)};
    }
  }

  // Checked before any migration runs, so a database written by a newer program is refused with
  // its schema untouched. The map is ordered, so the lowest unknown version is the one reported.
  for (const auto& [version, _] : applied) {
    bool known = false;
    for (const auto& m : migrations) known = known || m.version == version;
    if (!known) {
      return Err(
          fmt::format("migration {} was applied but this program does not know it", version));
    }
  }

  for (const auto& m : migrations) {
    auto it = applied.find(m.version);
    if (it != applied.end()) {
      const auto& stored = it->second.checksum;
      // The lengths are compared first because the stored blob may have any length, and std::equal
      // reads as many bytes of m.checksum as stored has.
      if (stored.size() != m.checksum.size() ||
          !std::equal(stored.begin(), stored.end(), m.checksum.begin())) {
        return Err(fmt::format("migration {} was applied with a different checksum", m.version));
      }
      continue;
    }
    // Gaps are filled: with 1, 2, 3 listed and 1 and 3 recorded, this runs 2 before 3 is checked,
    // so 2 stays applied even if 3 then fails its checksum.
    auto r = apply_one(conn, m);
    if (!r) return r;
  }
  return {};
}

}  // namespace kv::db
