// The error of the JSON readers (the strict reader and the bounded parser).
#pragma once

#include <string>

namespace kv {

struct JsonError {
  std::string message{};  // names the problem and its line and column
  // The bounded parser only: the key of the top-level object's member that was
  // being read when reading failed, empty when the failure was outside one.
  std::string member{};
};

}  // namespace kv
