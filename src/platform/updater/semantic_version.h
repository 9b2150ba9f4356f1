// Semantic versions (major.minor.patch, an optional pre-release after "-" and
// build metadata after "+") and their precedence: numbers compared as numbers,
// a pre-release below its release, pre-release identifiers compared one by one
// (numeric ones as numbers and below alphanumeric ones), build metadata ignored.
//
//   auto v = kv::updater::parse_semantic_version("0.6.0-rc.1");
//   if (v && compare_versions(*v, *running) > 0) offer(*v);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::updater {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // identifiers between "-" and "+"
  std::string build;                     // after "+", not part of precedence
};

// None unless `text` is a whole semantic version (no leading "v", no blanks,
// no leading zeros in numbers).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Negative, zero or positive as `a` is below, equal to or above `b`.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace kv::updater
