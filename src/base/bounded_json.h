// JSON texts that come from outside the process (a page's calls, files we read,
// HTTP bodies) are parsed with a nesting limit checked while reading. nlohmann's
// parser itself does not recurse, but copying, dumping or comparing a value
// recurses once per level, so a few kilobytes of "[[[[..." parsed without a
// limit would overflow the stack later, wherever the value is first copied.
//
//   auto v = kv::parse_json_bounded(body);           // Result<nlohmann::json, JsonError>
//   if (!v) return bad_request(v.error().message);    // "recursion limit exceeded at line 1 column
//   513"
//
// Messages read like the strict reader's: "<problem> at line L column C".
// Duplicate keys keep the last one and a UTF-8 byte-order mark is skipped, as
// nlohmann does; readers that must refuse those use parse_strict_json.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/json_error.h"
#include "base/result.h"

namespace kv {

// Deep enough for every form the program reads or writes; an array or object
// opened at a deeper level is refused.
inline constexpr std::size_t kJsonDepthLimit = 512;

Result<nlohmann::json, JsonError> parse_json_bounded(std::string_view text,
                                                     std::size_t max_depth = kJsonDepthLimit);
Result<nlohmann::ordered_json, JsonError> parse_ordered_json_bounded(
    std::string_view text, std::size_t max_depth = kJsonDepthLimit);

}  // namespace kv
