/*
 * Wraps an SQLite handle so that prepared statements are reused and transactions can nest.
 * prepare() takes a statement out of the connection's cache or compiles it; the caller binds,
 * steps and reads columns, and the Statement's destructor hands it back. begin() opens a real
 * transaction at depth 0 and a savepoint further down, and a Transaction left unfinished is rolled
 * back on destruction. Both kinds of object hold a plain pointer to their connection, so it must
 * outlive them.
 */
#include "db/connection.h"

#include <fmt/core.h>
#include <sqlite3.h>

namespace kv::db {

DbError sqlite_error(int code, std::string_view what) {
  return DbError{code, fmt::format("(code: {}) {}", code, what)};
}

// Code 0 is SQLITE_OK, which sets errors raised by this layer apart from SQLite's own.
DbError layer_error(std::string message) { return DbError{0, std::move(message)}; }

// --- Statement ---------------------------------------------------------------

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, std::string sql)
    : conn_(conn), stmt_(stmt), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(other.stmt_),
      sql_(std::move(other.sql_)),
      bind_error_(std::move(other.bind_error_)) {
  // The emptied source skips its destructor's work; otherwise the same handle would be given back
  // twice.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  // The reset ends a half-read query, and since it keeps bound values, these are cleared
  // separately: the next user of the cached statement starts with NULL parameters.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  conn_->give_back(std::move(sql_), stmt_);
}

void Statement::note_bind(int rc) {
  // Only the first failure is kept, so bind calls can be chained and the error surfaces at step().
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = conn_->last_error(rc, "bind");
}

Statement& Statement::bind(int index, Null) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before step().
  note_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind_blob(int index, std::span<const unsigned char> bytes) {
  // A zero-length blob still binds a blob, not NULL.
  static const unsigned char kEmpty = 0;
  note_bind(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                                SQLITE_TRANSIENT));
  return *this;
}

DbResult<bool> Statement::step() {
  if (bind_error_) return *bind_error_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->last_error(rc, "step");
}

// Steps to the end and discards any rows. The count is that of the connection's latest INSERT,
// UPDATE or DELETE, so it is meaningful only after such a statement.
DbResult<std::int64_t> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::move(r).error();
    if (!*r) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(conn_->db_));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked for after the text call, which may convert the value and change its size. Using the
  // length keeps embedded NUL bytes.
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
std::vector<unsigned char> Statement::blob(int col) const {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL; both give an empty
  // vector, and is_null() tells them apart.
  return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}
std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

// --- Connection --------------------------------------------------------------

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db), cache_capacity_(cache_capacity) {}

Connection::~Connection() {
  // Cached statements must be finalized before the close, as they keep the database handle in use.
  for (auto& [sql, stmt] : lru_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

DbError Connection::last_error(int rc, std::string_view what) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // Prefers the extended code, for example 2067 (unique constraint) over plain 19, and falls back
  // to rc if the handle has recorded no error.
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  if (code == SQLITE_OK) code = rc;
  return sqlite_error(code, msg ? msg : what);
}

DbResult<std::unique_ptr<Connection>> Connection::open(const ConnectionOptions& options) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection lock, so two threads must not use one connection at the
  // same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(options.path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = sqlite_error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A failed open can still leave a handle to release; the message is copied out of it first.
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  // From here on the unique_ptr owns the handle, so the early returns below close it.
  std::unique_ptr<Connection> conn(new Connection(db, options.statement_cache_capacity));
  rc = sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  if (rc != SQLITE_OK) return conn->last_error(rc, "busy_timeout");
  if (options.foreign_keys) {
    auto r = conn->execute_script("PRAGMA foreign_keys = ON;");
    if (!r) return std::move(r).error();
  }
  return conn;
}

DbResult<> Connection::execute_script(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    int code = sqlite3_extended_errcode(db_);
    return sqlite_error(code == SQLITE_OK ? rc : code, msg);
  }
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) {
    sqlite3_stmt* stmt = it->second->second;
    // A statement in use leaves the cache, so preparing the same SQL again meanwhile compiles a
    // second, independent one.
    lru_.erase(it->second);
    cache_.erase(it);
    return Statement(this, stmt, std::move(key));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return last_error(rc, "prepare");
  // SQLite reports success with a null statement for empty or comment-only text.
  if (!stmt) return layer_error("the SQL text holds no statement");
  return Statement(this, stmt, std::move(key));
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
  if (cache_capacity_ == 0) {
    sqlite3_finalize(stmt);
    return;
  }
  // The newest goes to the front and the overflow leaves from the back: with capacity 2, returning
  // A, B, then C finalizes A.
  lru_.emplace_front(std::move(sql), stmt);
  cache_.emplace(lru_.front().first, lru_.begin());
  while (lru_.size() > cache_capacity_) {
    auto last = std::prev(lru_.end());
    auto range = cache_.equal_range(last->first);
    for (auto it = range.first; it != range.second; ++it) {
      // The same SQL can be cached more than once, so the entry is matched by its list position,
      // not by its text alone.
      if (it->second == last) {
        cache_.erase(it);
        break;
      }
    }
    sqlite3_finalize(last->second);
    lru_.erase(last);
  }
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void Connection::reset_state() {
  // SQLite leaves autocommit mode while a transaction is open; one ROLLBACK ends it together with
  // all its savepoints.
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  depth_ = 0;
}

DbResult<Transaction> Connection::begin() {
  // Savepoint names come from the depth only, never from input.
  std::string sql = depth_ == 0 ? std::string("BEGIN") : fmt::format("SAVEPOINT kv_sp_{}", depth_);
  auto r = execute_script(sql);
  if (!r) return std::move(r).error();
  ++depth_;
  // The object carries the depth before the increment: the outermost gets 0, and the next one gets
  // 1 with savepoint kv_sp_1.
  return Transaction(this, depth_ - 1);
}

// --- Transaction -------------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), depth_(other.depth_) {
  other.conn_ = nullptr;
}

Transaction::~Transaction() {
  if (conn_) (void)rollback();
}

DbResult<> Transaction::commit() {
  if (!conn_) return layer_error("transaction already finished");
  // Only the innermost level may commit: with two levels open the connection's depth is 2, so the
  // outer one (0 + 1) is refused and stays open.
  if (conn_->depth_ != depth_ + 1) return layer_error("an inner transaction is still open");
  std::string sql =
      depth_ == 0 ? std::string("COMMIT") : fmt::format("RELEASE SAVEPOINT kv_sp_{}", depth_);
  auto r = conn_->execute_script(sql);
  if (!r) return r;  // still open: the destructor rolls back
  --conn_->depth_;
  conn_ = nullptr;
  return {};
}

// ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack, so a RELEASE follows
// to remove it.
DbResult<> Transaction::rollback() {
  if (!conn_) return layer_error("transaction already finished");
  std::string sql =
      depth_ == 0
          ? std::string("ROLLBACK")
          : fmt::format("ROLLBACK TO SAVEPOINT kv_sp_{0}; RELEASE SAVEPOINT kv_sp_{0}", depth_);
  auto r = conn_->execute_script(sql);
  // The depth is set rather than decremented, which also drops any levels opened inside this one.
  conn_->depth_ = depth_;
  conn_ = nullptr;
  return r;
}

}  // namespace kv::db
