// The debug forms that the recognition engines print in messages and records:
// a path as a quoted debug text, and a list
// in square brackets with ", " between the items.
//
//   quoted_path("/m/model.onnx")      -> "\"/m/model.onnx\""
//   debug_list(std::vector{5, 0, 17}) -> "[5, 0, 17]"
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/debug_quoted.h"

namespace kv::asr {

inline std::string quoted_path(const std::filesystem::path& path) {
  return debug_quoted(path.string());
}

template <class Range>
std::string debug_list(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// ["a", "b"]: each name quoted.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace kv::asr
