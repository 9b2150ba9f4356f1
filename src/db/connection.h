// One SQLite connection, its statement cache and savepoint-based nested
// transactions. A Connection belongs to one thread at a time: the pool runs all
// work of a connection on that connection's own worker thread.
//
//   auto st = conn.prepare("SELECT count FROM usage_stats WHERE source = ?1");
//   st->bind(1, "file");
//   while (auto row = st->step()) { if (!*row) break; use(st->int64(0)); }
//
// Every value reaches SQL through a bound parameter; no SQL text is built from
// input.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "db/db_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kv::db {

struct ConnectionOptions {
  std::filesystem::path path;
  bool create_if_missing = true;
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache_capacity = 100;
};

struct Null {};
inline constexpr Null null_value{};

class Connection;

// A prepared statement borrowed from its connection's cache; returned (reset,
// bindings cleared) when destroyed. Must not outlive its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1. A failed bind is reported by the next step().
  Statement& bind(int index, Null);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
           !std::is_same_v<I, std::int64_t>) Statement& bind(int index, I value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, Null{});
  }
  Statement& bind_blob(int index, std::span<const unsigned char> bytes);

  // Binds the values to parameters 1, 2, ... in order.
  template <class... A>
  Statement& bind_all(const A&... values) {
    int i = 0;
    (bind(++i, values), ...);
    return *this;
  }

  // Advances one row: true when a row is ready, false when done.
  DbResult<bool> step();
  // Steps to the end; returns the number of rows changed.
  DbResult<std::int64_t> run();

  int column_count() const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::vector<unsigned char> blob(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::optional<std::string> opt_text(int col) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, std::string sql);
  void note_bind(int rc);

  Connection* conn_;
  sqlite3_stmt* stmt_;
  std::string sql_;
  std::optional<DbError> bind_error_;
};

class Transaction;

class Connection {
 public:
  // Opens (and creates, when allowed) the file, turns foreign keys on and sets
  // the busy timeout. Call on the thread that will use the connection.
  static DbResult<std::unique_ptr<Connection>> open(const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL statements that take no values (migrations, fixed pragmas).
  DbResult<> execute_script(std::string_view sql);
  DbResult<Statement> prepare(std::string_view sql);

  // Prepares, binds `args` to ?1, ?2, ... and runs to the end; returns the changes.
  template <class... A>
  DbResult<std::int64_t> execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::move(st).error();
    st->bind_all(args...);
    return st->run();
  }
  // The first column of the first row, or none when there is no row.
  template <class... A>
  DbResult<std::optional<std::int64_t>> query_int64(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::move(st).error();
    st->bind_all(args...);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::int64_t>{};
    return st->opt_int64(0);
  }

  // Starts a transaction, or a savepoint inside the current one.
  DbResult<Transaction> begin();
  int transaction_depth() const { return depth_; }
  // True while SQLite holds a transaction open on this connection.
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  // Rolls back whatever a caller left open; used before handing the connection out again.
  void reset_state();

  sqlite3* handle() { return db_; }
  std::size_t cached_statements() const { return cache_.size(); }

 private:
  friend class Statement;
  friend class Transaction;
  explicit Connection(sqlite3* db, std::size_t cache_capacity);
  void give_back(std::string sql, sqlite3_stmt* stmt);
  DbError last_error(int rc, std::string_view what) const;

  sqlite3* db_;
  std::size_t cache_capacity_;
  // Most recently returned first.
  std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
  std::unordered_multimap<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator>
      cache_;
  int depth_ = 0;
};

// A transaction (depth 0) or savepoint (deeper). Rolls back when destroyed
// uncommitted. Nested transactions must end before the outer one.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  DbResult<> commit();
  DbResult<> rollback();
  int depth() const { return depth_; }
  bool open() const { return conn_ != nullptr; }

 private:
  friend class Connection;
  Transaction(Connection* conn, int depth) : conn_(conn), depth_(depth) {}
  Connection* conn_;
  int depth_;
};

}  // namespace kv::db
