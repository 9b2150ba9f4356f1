// The database layer's error: SQLite's extended result code and a text naming
// what failed. Callers convert it into their module's CodedError.
#pragma once

#include <string>

#include "base/result.h"

namespace kv::db {

struct DbError {
  int code = 0;         // SQLite extended result code; 0 for the layer's own failures
  std::string message;  // "(code: 2067) UNIQUE constraint failed: ..." or the layer's text

  const std::string& text() const { return message; }
};

template <class T = void>
using DbResult = Result<T, DbError>;

// An error from a SQLite result code and its message.
DbError sqlite_error(int code, std::string_view what);
// An error of the layer itself (pool timeout, closed pool, ...).
DbError layer_error(std::string message);

}  // namespace kv::db
