// A run-time scope of admitted files: the local-file (asset) scheme serves only
// files admitted during this run, by their canonical path, exactly.
//
//   PathScope scope;
//   scope.admit("/home/u/a.wav");            // canonicalised when admitted
//   scope.resolve("/home/u/./a.wav");        // refused: only exact admitted paths
//
// Thread-safe: admissions come from command handlers, checks from the web view.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::app {

class PathScope {
 public:
  // Admits one existing regular file; error when it cannot be canonicalised.
  Status admit(const std::filesystem::path& file);
  // The same, answering the canonical path that was admitted (the only form
  // resolve() serves).
  Result<std::filesystem::path> admit_file(const std::filesystem::path& file);
  // The canonical admitted path that `raw` names. Refused: a NUL, a ".." or "."
  // component, a relative path, a path whose canonical form differs from it
  // (symlinks), and any path not admitted.
  Result<std::filesystem::path> resolve(std::string_view raw) const;
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> admitted_;
};

// The path that an "asset://localhost/<percent-encoded path>" URL names, before
// any scope check; refused when it spells a NUL or holds "..".
Result<std::string> asset_url_path(std::string_view url);

}  // namespace kv::app
